#!/usr/bin/env bash
# A throwaway PostgreSQL primary and streaming standby, and the steps of a
# failover manager on them.
#
#   pg-ha.sh start DIR     node 1 on 127.0.0.1 (primary) and node 2 on
#                          127.0.0.2 (standby from pg_basebackup -R), one
#                          port on both, synchronous replication; writes
#                          DIR/env.sh
#   pg-ha.sh failover DIR [DETECT_MS]
#                          the primary stopped with -m immediate, after
#                          DETECT_MS (the manager noticing, default 0) the
#                          standby promoted, synchronous_standby_names
#                          dropped on it
#   pg-ha.sh rejoin DIR    the old primary back as the new standby (pg_rewind,
#                          else a new base backup), synchronous replication
#                          restored
#   pg-ha.sh standby DIR stop|start
#                          the standby stopped (-m fast) or started again:
#                          while it is away every commit on the primary waits
#   pg-ha.sh heal DIR      whatever a test left: both nodes running, one the
#                          synchronous standby of the other
#   pg-ha.sh primary DIR   prints the address of the node that is primary now
#   pg-ha.sh psql DIR primary|standby ARGS...
#                          psql as superuser on database kesto of that node
#   pg-ha.sh stop DIR      stops both nodes; safe to call again
#
# Each step prints what it did and how long each part took ("name=ms").
# Both nodes trust every connection from 127.0.0.1 and 127.0.0.2, like the
# single throwaway server. KESTO_PG_BINDIR as for pg-throwaway.sh.
set -euo pipefail

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$SELF")/common.sh"
command_script pg-ha 29
pg_server_user

addr_of() { echo "127.0.0.$1"; }
other() { [ "$1" = 1 ] && echo 2 || echo 1; }

# What differs between the nodes goes on the command line, which outranks
# every configuration file: pg_basebackup and pg_rewind copy those files from
# the other node.
node_ctl() {
  local dir="$1" n="$2"; shift 2
  as_pg "$BINDIR/pg_ctl" -D "$dir/n$n/data" -l "$dir/n$n/pg.log" \
    -o "-c listen_addresses=$(addr_of "$n") -c port=$(cat "$dir/port") -c unix_socket_directories=$dir/n$n/sock -c cluster_name=n$n" \
    "$@"
}

node_running() {
  [ -f "$1/n$2/data/PG_VERSION" ] || return 1
  as_pg "$BINDIR/pg_ctl" -D "$1/n$2/data" status >/dev/null 2>&1
}

# psql as superuser over the node's own socket; extra arguments follow.
node_psql() {
  local dir="$1" n="$2"; shift 2
  PGCONNECT_TIMEOUT=3 "$BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/n$n/sock" \
    -p "$(cat "$dir/port")" -U postgres "$@"
}

primary_of() {
  cat "$1/primary" 2>/dev/null || die "no HA pair in $1"
}

# Polls a query on a node until it prints "t"; LIMIT polls of 50 ms.
poll_true() {
  local dir="$1" n="$2" sql="$3" limit="$4" i
  for i in $(seq 1 "$limit"); do
    if [ "$(node_psql "$dir" "$n" -d postgres -Atc "$sql" 2>/dev/null || true)" = t ]; then
      return 0
    fi
    : "$i"
    sleep 0.05
  done
  return 1
}

wait_true() {
  local dir="$1" n="$2" sql="$3" what="$4" i
  for i in $(seq 1 600); do
    if [ "$(node_psql "$dir" "$n" -d postgres -Atc "$sql" 2>/dev/null || true)" = t ]; then
      return 0
    fi
    : "$i"
    sleep 0.05
  done
  die "$what: not within 30 s (see $dir/n$n/pg.log)"
}

# Whether node O replays what node P writes: a walsender that shows
# "streaming" can belong to a standby that retries a timeline it cannot
# follow. The mark is committed without waiting for any standby.
follows() {
  local dir="$1" p="$2" o="$3" limit="$4" mark
  mark="$(date +%s%N)"
  node_psql "$dir" "$p" -d postgres -c "SET synchronous_commit = local" \
    -c "SET client_min_messages = warning" -c "CREATE TABLE IF NOT EXISTS ha_probe (mark text)" \
    -c "INSERT INTO ha_probe VALUES ('$mark')" >/dev/null || return 1
  poll_true "$dir" "$o" "SELECT EXISTS (SELECT 1 FROM ha_probe WHERE mark = '$mark')" "$limit"
}

wait_sync_standby() {
  wait_true "$1" "$2" \
    "SELECT count(*) > 0 FROM pg_stat_replication WHERE state = 'streaming' AND sync_state = 'sync'" \
    "node $2 got no synchronous standby"
}

standby_conninfo() {
  echo "host=$(addr_of "$2") port=$(cat "$1/port") user=postgres application_name=n$3"
}

cmd_start() {
  local dir port t0 tries
  [ $# -eq 1 ] || usage
  dir="$(abs_dir "$1")"
  [ -e "$dir/n1/data" ] && die "$dir/n1/data exists; give an empty or new DIR"
  require_loopback 127.0.0.2
  t0="$(ms_now)"
  [ ${#AS_PG[@]} -eq 0 ] || make_reachable postgres "$dir"
  as_pg mkdir -p "$dir/n1/sock" "$dir/n2/sock"
  echo 1 >"$dir/primary"

  # Commit times tell when a write became visible, on either node.
  # pg_rewind needs hint bits in the WAL (wal_log_hints) and full page writes.
  # fsync is off as on the single test server: the faults here stop server
  # processes, never the machine, and the kernel keeps what they wrote.
  # synchronous_standby_names is in the file that the standby copies, as an
  # installation has it: on promotion it names a standby that is not there.
  as_pg "$BINDIR/initdb" -D "$dir/n1/data" -U postgres --auth=trust \
    --encoding=UTF8 --locale=C --no-instructions >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  as_pg tee "$dir/n1/data/pg_hba.conf" >/dev/null <<'EOF'
# throwaway HA pair: trust the local socket and both loopback addresses
local all         all              trust
host  all         all 127.0.0.1/32 trust
host  all         all 127.0.0.2/32 trust
host  replication all 127.0.0.1/32 trust
host  replication all 127.0.0.2/32 trust
EOF
  echo "include 'kesto-ha.conf'" | as_pg tee -a "$dir/n1/data/postgresql.conf" >/dev/null
  as_pg tee "$dir/n1/data/kesto-ha.conf" >/dev/null <<'EOF'
wal_level = replica
max_wal_senders = 10
max_replication_slots = 10
wal_keep_size = '1GB'
hot_standby = on
track_commit_timestamp = on
wal_log_hints = on
full_page_writes = on
fsync = off
synchronous_commit = on
synchronous_standby_names = '*'
max_connections = 200
log_line_prefix = '%m [%p] %d %u '
EOF

  port=""
  for tries in 1 2 3 4 5 6 7 8; do
    free_port_on 127.0.0.1 127.0.0.2 >"$dir/port"
    if node_ctl "$dir" 1 -w -t 60 start >>"$dir/pg_ctl.log" 2>&1; then
      port="$(cat "$dir/port")"
      break
    fi
    note "start on port $(cat "$dir/port") failed (try $tries), see $dir/n1/pg.log"
    node_ctl "$dir" 1 -m immediate stop >/dev/null 2>&1 || true
  done
  [ -n "$port" ] || { tail -n 30 "$dir/n1/pg.log" >&2 || true; die "node 1 did not start"; }

  # No standby yet: these commits must not wait for one.
  node_psql "$dir" 1 -d postgres \
    -c "SET synchronous_commit = local" \
    -c "CREATE ROLE kesto LOGIN PASSWORD 'kesto'" \
    -c "ALTER ROLE kesto SET synchronous_commit = on" \
    -c "CREATE DATABASE kesto OWNER kesto ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0" \
    || { cmd_stop "$dir"; die "creating role/database kesto failed"; }

  as_pg "$BINDIR/pg_basebackup" -h 127.0.0.1 -p "$port" -U postgres -D "$dir/n2/data" \
    -R -X stream -c fast -d "$(standby_conninfo "$dir" 1 2)" >>"$dir/pg_ctl.log" 2>&1 \
    || { cmd_stop "$dir"; die "pg_basebackup of node 2 failed (see $dir/pg_ctl.log)"; }
  node_ctl "$dir" 2 -w -t 60 start >>"$dir/pg_ctl.log" 2>&1 \
    || { cmd_stop "$dir"; die "node 2 did not start (see $dir/n2/pg.log)"; }
  wait_sync_standby "$dir" 1
  follows "$dir" 1 2 600 || die "node 2 does not follow node 1 (see $dir/n2/pg.log)"

  {
    echo "# written by pg-ha.sh start; source it"
    printf 'export KESTO_TEST_HA_HOSTS=%q\n' 127.0.0.1,127.0.0.2
    printf 'export KESTO_TEST_HA_PORT=%q\n' "$port"
    printf 'export KESTO_TEST_HA_DB=%q\n' kesto
    printf 'export KESTO_TEST_HA_USER=%q\n' kesto
    printf 'export KESTO_TEST_HA_PASSWORD=%q\n' kesto
    printf 'export KESTO_TEST_HA_DIR=%q\n' "$dir"
    printf 'export KESTO_TEST_HA_SCRIPT=%q\n' "$SELF"
  } >"$dir/env.sh"
  note "primary 127.0.0.1:$port, synchronous standby 127.0.0.2:$port, in $(($(ms_now) - t0)) ms; env in $dir/env.sh"
}

cmd_failover() {
  local dir p s t0 ts t1 t2 t3 detect="${2:-0}"
  if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
  dir="$(cd "$1" && pwd)"
  p="$(primary_of "$dir")" s="$(other "$p")"
  node_running "$dir" "$s" || die "node $s (standby) does not run: nothing to fail over to"
  t0="$(ms_now)"
  node_ctl "$dir" "$p" -m immediate -t 30 stop >>"$dir/pg_ctl.log" 2>&1 \
    || die "stopping node $p failed"
  ts="$(ms_now)"
  [ "$detect" -eq 0 ] || sleep "$(printf '%d.%03d' $((detect / 1000)) $((detect % 1000)))"
  t1="$(ms_now)"
  node_ctl "$dir" "$s" -w -t 60 promote >>"$dir/pg_ctl.log" 2>&1 \
    || die "promoting node $s failed (see $dir/n$s/pg.log)"
  echo "$s" >"$dir/primary"
  t2="$(ms_now)"
  # Alone, the promoted node would hold every commit until a standby that
  # it still names confirms it.
  node_psql "$dir" "$s" -d postgres \
    -c "ALTER SYSTEM SET synchronous_standby_names = ''" -c "SELECT pg_reload_conf()" >/dev/null
  wait_true "$dir" "$s" "SELECT current_setting('synchronous_standby_names') = ''" \
    "node $s kept synchronous_standby_names"
  t3="$(ms_now)"
  echo "failover: node $p stopped (stop_ms=$((ts - t0))), noticed (detect_ms=$((t1 - ts))), node $s ($(addr_of "$s")) promoted (promote_ms=$((t2 - t1))), synchronous replication off (sync_off_ms=$((t3 - t2))), total_ms=$((t3 - t0))"
}

cmd_rejoin() {
  local dir p o t0 t1 t2 t3 how
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  p="$(primary_of "$dir")" o="$(other "$p")"
  node_running "$dir" "$o" && die "node $o runs: rejoin follows a failover"
  t0="$(ms_now)"
  # pg_rewind recovers the crashed node first, then takes from the new
  # primary what changed since their histories parted; -R makes it a standby
  # of it. The new primary's control file names its new timeline only after a
  # checkpoint, which promotion no longer waits for: without one, pg_rewind
  # finds both on the same timeline and changes nothing. Whatever keeps the
  # node from streaming after that, a whole new copy does.
  how=pg_rewind
  node_psql "$dir" "$p" -d postgres -c CHECKPOINT >/dev/null
  if as_pg "$BINDIR/pg_rewind" -D "$dir/n$o/data" -R \
      --source-server="$(standby_conninfo "$dir" "$p" "$o") dbname=postgres" \
      >>"$dir/rewind.log" 2>&1; then
    [ -f "$dir/n$o/data/standby.signal" ] || as_pg touch "$dir/n$o/data/standby.signal"
    t1="$(ms_now)"
    node_ctl "$dir" "$o" -w -t 60 start >>"$dir/pg_ctl.log" 2>&1 || how=""
  else
    how=""
  fi
  if [ -z "$how" ] || ! follows "$dir" "$p" "$o" 300; then
    note "node $o does not follow node $p after pg_rewind (see $dir/rewind.log, $dir/n$o/pg.log); taking a new base backup"
    how=pg_basebackup
    node_running "$dir" "$o" && node_ctl "$dir" "$o" -m immediate -t 30 stop >/dev/null 2>&1
    as_pg rm -rf "$dir/n$o/data"
    as_pg "$BINDIR/pg_basebackup" -h "$(addr_of "$p")" -p "$(cat "$dir/port")" -U postgres \
      -D "$dir/n$o/data" -R -X stream -c fast -d "$(standby_conninfo "$dir" "$p" "$o")" \
      >>"$dir/rewind.log" 2>&1 || die "pg_basebackup of node $o failed (see $dir/rewind.log)"
    t1="$(ms_now)"
    node_ctl "$dir" "$o" -w -t 60 start >>"$dir/pg_ctl.log" 2>&1 \
      || die "node $o did not start as a standby (see $dir/n$o/pg.log)"
    follows "$dir" "$p" "$o" 600 || die "node $o does not follow node $p (see $dir/n$o/pg.log)"
  fi
  t2="$(ms_now)"
  node_psql "$dir" "$p" -d postgres \
    -c "ALTER SYSTEM RESET synchronous_standby_names" -c "SELECT pg_reload_conf()" >/dev/null
  wait_sync_standby "$dir" "$p"
  t3="$(ms_now)"
  echo "rejoin: node $o ($(addr_of "$o")) rebuilt by $how (rebuild_ms=$((t1 - t0))), streaming (start_ms=$((t2 - t1))), synchronous replication on (sync_on_ms=$((t3 - t2))), total_ms=$((t3 - t0))"
}

cmd_standby() {
  local dir s
  [ $# -eq 2 ] || usage
  dir="$(cd "$1" && pwd)"
  s="$(other "$(primary_of "$dir")")"
  case "$2" in
    stop) node_ctl "$dir" "$s" -m fast -t 30 stop >>"$dir/pg_ctl.log" 2>&1 || die "stopping node $s failed" ;;
    start)
      node_ctl "$dir" "$s" -w -t 60 start >>"$dir/pg_ctl.log" 2>&1 || die "node $s did not start (see $dir/n$s/pg.log)"
      wait_sync_standby "$dir" "$(primary_of "$dir")" ;;
    *) usage ;;
  esac
  echo "standby: node $s ($(addr_of "$s")) $2"
}

cmd_heal() {
  local dir p s
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  p="$(primary_of "$dir")" s="$(other "$p")"
  if ! node_running "$dir" "$p"; then
    if node_running "$dir" "$s"; then
      cmd_failover "$dir"
      p="$s" s="$(other "$s")"
    else
      node_ctl "$dir" "$p" -w -t 60 start >>"$dir/pg_ctl.log" 2>&1 || die "node $p did not start"
    fi
  fi
  if ! node_running "$dir" "$s" && [ -f "$dir/n$s/data/standby.signal" ]; then
    node_ctl "$dir" "$s" -w -t 60 start >>"$dir/pg_ctl.log" 2>&1 || die "node $s did not start"
  fi
  if node_running "$dir" "$s" && ! follows "$dir" "$p" "$s" 200; then
    note "node $s does not follow node $p: rebuilding it"
    node_ctl "$dir" "$s" -m immediate -t 30 stop >/dev/null 2>&1 || die "stopping node $s failed"
  fi
  node_running "$dir" "$s" || cmd_rejoin "$dir"
  node_psql "$dir" "$p" -d postgres \
    -c "ALTER SYSTEM RESET synchronous_standby_names" -c "SELECT pg_reload_conf()" >/dev/null
  wait_sync_standby "$dir" "$p"
  echo "heal: node $p ($(addr_of "$p")) primary, node $s its synchronous standby"
}

cmd_primary() {
  [ $# -eq 1 ] || usage
  addr_of "$(primary_of "$(cd "$1" && pwd)")"
}

cmd_psql() {
  local dir p
  [ $# -ge 2 ] || usage
  dir="$(cd "$1" && pwd)"
  p="$(primary_of "$dir")"
  case "$2" in
    primary) ;;
    standby) p="$(other "$p")" ;;
    *) usage ;;
  esac
  shift 2
  node_psql "$dir" "$p" -d kesto "$@"
}

cmd_stop() {
  local dir n
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 0
  dir="$(cd "$1" && pwd)"
  [ -f "$dir/port" ] || return 0
  for n in 1 2; do
    node_running "$dir" "$n" || continue
    node_ctl "$dir" "$n" -m fast -t 30 stop >/dev/null 2>&1 \
      || node_ctl "$dir" "$n" -m immediate -t 30 stop >/dev/null 2>&1 \
      || note "could not stop node $n in $dir"
  done
  return 0
}

[ $# -ge 1 ] || usage
BINDIR="$(pg_find_bindir)"
sub="$1"; shift
case "$sub" in
  start)    cmd_start "$@" ;;
  failover) cmd_failover "$@" ;;
  rejoin)   cmd_rejoin "$@" ;;
  standby)  cmd_standby "$@" ;;
  heal)     cmd_heal "$@" ;;
  primary)  cmd_primary "$@" ;;
  psql)     cmd_psql "$@" ;;
  stop)     cmd_stop "$@" ;;
  -h|--help|help) usage ;;
  *) usage ;;
esac
