#!/usr/bin/env bash
# A throwaway Patroni cluster for the failover suites: one etcd member and
# three PostgreSQL nodes, each under its own Patroni, n1 on 127.0.0.1, n2 on
# 127.0.0.2, n3 on 127.0.0.3, one port number on all three.
#
#   patroni-cluster.sh start DIR        bootstrap it in DIR, write DIR/env.sh
#   patroni-cluster.sh stop DIR         stop every Patroni, PostgreSQL and
#                                       etcd; safe to call again
#   patroni-cluster.sh leader DIR       prints the leader's name and address
#   patroni-cluster.sh switchover DIR   a planned switchover to the
#                                       synchronous standby
#   patroni-cluster.sh kill DIR         the leader's Patroni and postmaster
#                                       killed with SIGKILL (after the cluster
#                                       has recorded a synchronous standby)
#   patroni-cluster.sh rejoin DIR NAME  NAME's Patroni started again; waits
#                                       until it streams from the leader
#   patroni-cluster.sh heal DIR         every node running, a leader and its
#                                       synchronous standby, all streaming
#   patroni-cluster.sh psql DIR leader|NAME ARGS...
#                                       psql as superuser on database kesto
#
# switchover and kill wait for the new leader and print, as "name=ms" and
# "name_at=epoch ms", when the action began and when Patroni's REST API first
# named a new leader that takes writes. Every node trusts loopback
# connections: the cluster lives for one test run and holds nothing worth
# protecting. KESTO_PG_BINDIR as for pg-throwaway.sh.
set -euo pipefail

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$SELF")/common.sh"
command_script patroni-cluster 26
pg_server_user

NODES=(n1 n2 n3)
addr_of() { echo "127.0.0.${1#n}"; }

for tool in patroni patronictl etcd curl jq; do
  command -v "$tool" >/dev/null || die "no $tool (run tools/install-deps.sh)"
done

# The cluster as Patroni's REST API of any running node sees it, as JSON.
cluster_json() {
  local dir="$1" n
  for n in "${NODES[@]}"; do
    curl -fsS --max-time 1 "http://$(addr_of "$n"):$(cat "$dir/rest_port")/cluster" 2>/dev/null && return 0
  done
  return 1
}

# The leader's name, when one is running; empty otherwise.
leader_name() {
  cluster_json "$1" | jq -r '.members[] | select(.role == "leader" and .state == "running") | .name' 2>/dev/null | head -n 1
}

sync_name() {
  cluster_json "$1" | jq -r '.members[] | select(.role == "sync_standby" and (.state == "running" or .state == "streaming")) | .name' 2>/dev/null | head -n 1
}

# Members that replay the leader's timeline (or are the leader).
members_on_timeline() {
  cluster_json "$1" | jq -r '
    (.members[] | select(.role == "leader") | .timeline) as $t
    | [.members[] | select((.state == "running" or .state == "streaming") and (.role == "leader" or .timeline == $t))] | length' 2>/dev/null
}

node_psql() {
  local dir="$1" n="$2"; shift 2
  PGCONNECT_TIMEOUT=3 "$BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/$n/sock" \
    -p "$(cat "$dir/port")" -U postgres "$@"
}

# The leader takes writes: Patroni names it before its server has left
# recovery.
writable() {
  [ "$(node_psql "$1" "$2" -d postgres -Atc 'SELECT NOT pg_is_in_recovery()' 2>/dev/null || true)" = t ]
}

has_leader() { [ -n "$(leader_name "$1")" ] && writable "$1" "$(leader_name "$1")"; }
has_sync() { [ -n "$(sync_name "$1")" ]; }
new_leader() {
  local l
  l="$(leader_name "$1")"
  [ -n "$l" ] && [ "$l" != "$2" ] && writable "$1" "$l"
}
all_streaming() { [ "$(members_on_timeline "$1")" = 3 ]; }

patroni_pid() { pid_in "$1/$2/patroni.pid"; }

postmaster_pid() {
  local pid
  pid="$(head -n 1 "$1/$2/data/postmaster.pid" 2>/dev/null || true)"
  [ -n "$pid" ] && alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = postgres ] && echo "$pid"
}

# Patroni in its own session (a Ctrl-C at the terminal is for the caller,
# whose exit trap stops the cluster), its pid recorded by the shell that
# becomes it.
launch_patroni() {
  local dir="$1" n="$2"
  patroni_pid "$dir" "$n" >/dev/null && return 0
  as_pg setsid sh -c 'echo $$ >"$1/patroni.pid"; exec patroni "$1/patroni.yml" >>"$1/patroni.out" 2>&1' \
    sh "$dir/$n" </dev/null >/dev/null 2>&1 &
  wait_until 10 "Patroni of $n started" patroni_pid "$dir" "$n" >/dev/null
}

# The settings every node takes from etcd when the cluster is made; see
# docs for what each is for. The faults here stop server processes, never
# the machine: fsync is off, as on the single test server.
write_config() {
  local dir="$1" n="$2" a
  a="$(addr_of "$n")"
  as_pg tee "$dir/$n/patroni.yml" >/dev/null <<EOF
scope: kesto
namespace: /kesto-test/
name: $n
log:
  dir: $dir/$n
  level: INFO
restapi:
  listen: $a:$(cat "$dir/rest_port")
  connect_address: $a:$(cat "$dir/rest_port")
etcd3:
  host: 127.0.0.1:$(cat "$dir/etcd_port")
bootstrap:
  dcs:
    ttl: 20
    loop_wait: 1
    retry_timeout: 3
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        wal_level: replica
        hot_standby: 'on'
        wal_log_hints: 'on'
        max_wal_senders: 10
        max_replication_slots: 10
        wal_keep_size: 1GB
        track_commit_timestamp: 'on'
        max_connections: 200
        fsync: 'off'
  initdb:
  - encoding: UTF8
  - locale: C
  pg_hba:
  - local all all trust
  - host all all 127.0.0.0/8 trust
  - host replication all 127.0.0.0/8 trust
postgresql:
  listen: $a:$(cat "$dir/port")
  connect_address: $a:$(cat "$dir/port")
  data_dir: $dir/$n/data
  bin_dir: $BINDIR
  pgpass: $dir/$n/pgpass
  basebackup:
  - checkpoint: fast
  authentication:
    superuser: {username: postgres, password: postgres}
    replication: {username: postgres, password: postgres}
    rewind: {username: postgres, password: postgres}
  parameters:
    unix_socket_directories: $dir/$n/sock
    log_line_prefix: '%m [%p] %d %u '
EOF
}

etcd_pid() { pid_in "$1/etcd/etcd.pid"; }

etcd_healthy() {
  curl -fsS --max-time 1 "http://127.0.0.1:$(cat "$1/etcd_port")/health" 2>/dev/null | grep -q '"true"'
}

cmd_start() {
  local dir t0 n ep pp
  cluster_start_dir n1 80 "$@"
  dir="$START_DIR"
  t0="$(ms_now)"
  [ ${#AS_PG[@]} -eq 0 ] || make_reachable postgres "$dir"
  as_pg mkdir -p "$dir/etcd" "$dir/n1/sock" "$dir/n2/sock" "$dir/n3/sock"
  free_port_on 127.0.0.1 127.0.0.2 127.0.0.3 | as_pg tee "$dir/port" >/dev/null
  free_port_on 127.0.0.1 127.0.0.2 127.0.0.3 | as_pg tee "$dir/rest_port" >/dev/null
  ep="$(free_port)" pp="$(free_port)"
  echo "$ep" | as_pg tee "$dir/etcd_port" >/dev/null

  # One member is no quorum against a failure of etcd itself; these tests
  # fail PostgreSQL nodes, not the configuration store.
  as_pg setsid sh -c 'echo $$ >"$1/etcd.pid"; exec etcd --name e1 --data-dir "$1/data" \
      --listen-client-urls "http://127.0.0.1:$2" --advertise-client-urls "http://127.0.0.1:$2" \
      --listen-peer-urls "http://127.0.0.1:$3" --initial-advertise-peer-urls "http://127.0.0.1:$3" \
      --initial-cluster "e1=http://127.0.0.1:$3" >>"$1/etcd.log" 2>&1' \
    sh "$dir/etcd" "$ep" "$pp" </dev/null >/dev/null 2>&1 &
  wait_until 20 "etcd answering on 127.0.0.1:$ep" etcd_healthy "$dir"

  for n in "${NODES[@]}"; do
    write_config "$dir" "$n"
  done
  # n1 makes the cluster; the others copy it once it leads.
  launch_patroni "$dir" n1
  wait_until 60 "n1 leading" has_leader "$dir"
  node_psql "$dir" n1 -d postgres \
    -c "CREATE ROLE kesto LOGIN PASSWORD 'kesto'" \
    -c "CREATE DATABASE kesto OWNER kesto ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0" \
    || { cmd_stop "$dir"; die "creating role/database kesto failed"; }
  launch_patroni "$dir" n2
  launch_patroni "$dir" n3
  wait_until 90 "n2 and n3 streaming" all_streaming "$dir"
  wait_until 30 "a synchronous standby" has_sync "$dir"

  cluster_write_env "$dir" KESTO_TEST_PATRONI HOSTS=127.0.0.1,127.0.0.2,127.0.0.3 \
    PORT="$(cat "$dir/port")" REST_PORT="$(cat "$dir/rest_port")" DB=kesto USER=kesto PASSWORD=kesto
  note "leader n1, replicas n2 and n3 on port $(cat "$dir/port") (REST $(cat "$dir/rest_port"), etcd $ep), in $(($(ms_now) - t0)) ms; env in $dir/env.sh"
}

kill_node() {
  local dir="$1" n="$2" pid
  for pid in "$(patroni_pid "$dir" "$n" || true)" "$(postmaster_pid "$dir" "$n" || true)"; do
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "$(patroni_pid "$dir" "$n" || true)" "$(postmaster_pid "$dir" "$n" || true)"; do
    while [ -n "$pid" ] && alive "$pid"; do sleep 0.02; done
  done
}

# The new leader: when the REST API first named one other than OLD whose
# server takes writes.
report_leader() {
  local dir="$1" old="$2" what="$3" t0="$4" t1 l
  wait_until 90 "a new leader after the $what of $old" new_leader "$dir" "$old"
  t1="$(ms_now)"
  l="$(leader_name "$dir")"
  echo "$what: $old -> $l ($(addr_of "$l")) action_at=$t0 leader_at=$t1 leader_ms=$((t1 - t0))"
}

cmd_switchover() {
  local dir old cand t0
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  DIR_FOR_LOGS="$dir"
  wait_until 60 "a synchronous standby" has_sync "$dir"
  old="$(leader_name "$dir")" cand="$(sync_name "$dir")"
  t0="$(ms_now)"
  patronictl -c "$dir/$old/patroni.yml" switchover --leader "$old" --candidate "$cand" --force \
    >>"$dir/patronictl.log" 2>&1 || die "switchover $old -> $cand refused (see $dir/patronictl.log)"
  report_leader "$dir" "$old" switchover "$t0"
}

cmd_kill() {
  local dir old t0
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  DIR_FOR_LOGS="$dir"
  # Patroni promotes only a node that it has recorded as synchronous; right
  # after a switchover none is yet, and a kill then leaves no leader at all.
  wait_until 60 "a synchronous standby" has_sync "$dir"
  old="$(leader_name "$dir")"
  [ -n "$old" ] || die "no leader to kill"
  t0="$(ms_now)"
  kill_node "$dir" "$old"
  report_leader "$dir" "$old" kill "$t0"
}

node_streams() {
  local dir="$1" n="$2"
  cluster_json "$dir" | jq -e --arg n "$n" '
    (.members[] | select(.role == "leader") | .timeline) as $t
    | .members[] | select(.name == $n and (.state == "running" or .state == "streaming") and .timeline == $t)' \
    >/dev/null 2>&1
}

cmd_rejoin() {
  local dir n t0
  [ $# -eq 2 ] || usage
  dir="$(cd "$1" && pwd)" n="$2"
  DIR_FOR_LOGS="$dir"
  t0="$(ms_now)"
  launch_patroni "$dir" "$n"
  wait_until 120 "$n back on the leader's timeline" node_streams "$dir" "$n"
  wait_until 60 "a synchronous standby" has_sync "$dir"
  echo "rejoin: $n streams from $(leader_name "$dir") rejoin_ms=$(($(ms_now) - t0))"
}

cmd_heal() {
  local dir n
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  DIR_FOR_LOGS="$dir"
  for n in "${NODES[@]}"; do
    launch_patroni "$dir" "$n"
  done
  wait_until 90 "a leader" has_leader "$dir"
  wait_until 120 "every node streaming" all_streaming "$dir"
  wait_until 60 "a synchronous standby" has_sync "$dir"
  echo "heal: leader $(leader_name "$dir"), synchronous standby $(sync_name "$dir")"
}

cmd_leader() {
  local dir l
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  l="$(leader_name "$dir")"
  [ -n "$l" ] || die "no leader now"
  echo "$l $(addr_of "$l")"
}

cmd_psql() {
  local dir n
  [ $# -ge 2 ] || usage
  dir="$(cd "$1" && pwd)" n="$2"
  shift 2
  [ "$n" != leader ] || n="$(leader_name "$dir")"
  [ -n "$n" ] || die "no leader now"
  node_psql "$dir" "$n" -d kesto "$@"
}

cmd_stop() {
  local dir n pid i
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 0
  dir="$(cd "$1" && pwd)"
  # Patroni stops its server on SIGTERM; replicas first, so that the leader
  # does not hand over on its way down.
  for n in n3 n2 n1; do
    pid="$(patroni_pid "$dir" "$n" || true)"
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
  done
  for n in "${NODES[@]}"; do
    for i in $(seq 1 300); do
      patroni_pid "$dir" "$n" >/dev/null || postmaster_pid "$dir" "$n" >/dev/null || break
      sleep 0.1
      : "$i"
    done
    kill_node "$dir" "$n"
  done
  pid="$(etcd_pid "$dir" || true)"
  [ -z "$pid" ] || end_pid "$pid"
  return 0
}

[ $# -ge 1 ] || usage
BINDIR="$(pg_find_bindir)"
DIR_FOR_LOGS=.
sub="$1"; shift
case "$sub" in
  start)      cmd_start "$@" ;;
  stop)       cmd_stop "$@" ;;
  leader)     cmd_leader "$@" ;;
  switchover) cmd_switchover "$@" ;;
  kill)       cmd_kill "$@" ;;
  rejoin)     cmd_rejoin "$@" ;;
  heal)       cmd_heal "$@" ;;
  psql)       cmd_psql "$@" ;;
  -h|--help|help) usage ;;
  *) usage ;;
esac
