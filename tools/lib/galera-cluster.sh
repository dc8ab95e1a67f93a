#!/usr/bin/env bash
# A throwaway three-node Galera cluster behind HAProxy for the failover
# suites: g1 on 127.0.0.1, g2 on 127.0.0.2, g3 on 127.0.0.3, one port number
# on all three; HAProxy on 127.0.0.1 sends every connection to one active
# node (g1 while it is synced, else the first synced backup).
#
#   galera-cluster.sh start DIR          bootstrap it in DIR, write DIR/env.sh
#   galera-cluster.sh stop DIR           stop HAProxy and every node; safe to
#                                        call again
#   galera-cluster.sh active DIR         prints the node HAProxy sends to now
#   galera-cluster.sh kill DIR           the active node killed with SIGKILL
#   galera-cluster.sh shutdown DIR       the active node shut down cleanly
#   galera-cluster.sh rejoin DIR NAME    NAME started again; waits until it
#                                        is synced (IST) and HAProxy has it up
#   galera-cluster.sh heal DIR           every node running and synced
#   galera-cluster.sh sql DIR NAME ARGS  the mariadb client as root on NAME,
#                                        database kesto
#
# kill and shutdown wait for the cluster to recover and print, as "name=ms"
# and "name_at=epoch ms", when the action began, when the survivors formed a
# primary component without the node (wsrep_cluster_status, _size) and when
# HAProxy marked another node up as the active one.
set -euo pipefail

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$SELF")/common.sh"
command_script galera-cluster 23
# shellcheck source-path=SCRIPTDIR source=mariadb-common.sh
. "$(dirname "$SELF")/mariadb-common.sh"

NODES=(g1 g2 g3)
addr_of() { echo "127.0.0.${1#g}"; }

PROVIDER=/usr/lib/galera/libgalera_smm.so
[ -e "$PROVIDER" ] || PROVIDER=/usr/lib/libgalera_smm.so
[ -e "$PROVIDER" ] || die "no Galera provider (run tools/install-deps.sh)"
for tool in haproxy socat rsync; do
  command -v "$tool" >/dev/null || die "no $tool (run tools/install-deps.sh)"
done

status_of() {
  sql_root "$1/$2" -e "SHOW GLOBAL STATUS LIKE '$3'" 2>/dev/null | cut -f2
}

synced() {
  is_running "$1/$2" && [ "$(status_of "$1" "$2" wsrep_local_state)" = 4 ] \
    && [ "$(status_of "$1" "$2" wsrep_cluster_status)" = Primary ]
}

# The node's option file: the base server's, and what makes it a Galera
# node. The provider's ports and the state transfer listen on the node's own
# address.
node_cnf() {
  local dir="$1" n="$2" a g
  a="$(addr_of "$n")" g="$(cat "$dir/galera_port")"
  MARIADB_EXTRA_CNF="wsrep_on=ON
wsrep_provider=$PROVIDER
wsrep_cluster_name=kesto
wsrep_cluster_address=gcomm://127.0.0.1:$g,127.0.0.2:$g,127.0.0.3:$g
wsrep_node_name=$n
wsrep_node_address=$a:$g
wsrep_provider_options=\"gmcast.listen_addr=tcp://$a:$g;ist.recv_addr=$a:$(cat "$dir/ist_port");gcache.size=256M\"
wsrep_sst_method=rsync
wsrep_sst_receive_address=$a:$(cat "$dir/sst_port")
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
log_bin_trust_function_creators=1" write_cnf "$dir/$n" "$(cat "$dir/port")" "$a"
}

haproxy_pid() { pid_in "$1/haproxy.pid"; }

# HAProxy's view: the first server it has UP is where a new connection goes
# (backups are used one at a time, in order, only while g1 is down).
active_node() {
  echo "show stat" | socat -t 2 stdio "unix-connect:$1/haproxy.sock" 2>/dev/null \
    | awk -F, '$1 == "galera" && $2 ~ /^g[123]$/ && $18 == "UP" { print $2; exit }'
}

# The node that holds the sessions now: after a failover a client stays on
# the backup it was sent to, while new connections go back to g1 once it is
# synced again. The first node up when none holds any.
session_node() {
  echo "show stat" | socat -t 2 stdio "unix-connect:$1/haproxy.sock" 2>/dev/null \
    | awk -F, '$1 == "galera" && $2 ~ /^g[123]$/ && $18 == "UP" {
        if (first == "") first = $2
        if ($5 + 0 > best) { best = $5 + 0; node = $2 }
      } END { print (node != "" ? node : first) }'
}

haproxy_up() {
  local a
  a="$(active_node "$1")"
  [ -n "$a" ] && { [ -z "${2:-}" ] || [ "$a" = "$2" ]; }
}

write_haproxy() {
  local dir="$1" port
  port="$(cat "$dir/port")"
  cp "$(dirname "$SELF")/galera-synced.sh" "$dir/galera-synced.sh"
  chmod 0755 "$dir/galera-synced.sh"
  {
    echo "# written by galera-cluster.sh"
    echo "global"
    echo "  external-check"
    echo "  insecure-fork-wanted"
    echo "  stats socket $dir/haproxy.sock mode 600 level admin"
    [ -z "$SERVER_USER" ] || echo "  user $SERVER_USER"
    echo "defaults"
    echo "  mode tcp"
    echo "  timeout connect 2s"
    echo "  timeout client 1h"
    echo "  timeout server 1h"
    echo "  timeout check 2s"
    echo "listen galera"
    echo "  bind 127.0.0.1:$(cat "$dir/haproxy_port")"
    echo "  option external-check"
    echo "  external-check path \"/usr/bin:/bin\""
    echo "  external-check command $dir/galera-synced.sh"
    echo "  default-server inter 500ms fastinter 250ms downinter 500ms rise 2 fall 2 on-marked-down shutdown-sessions"
    echo "  server g1 127.0.0.1:$port check"
    echo "  server g2 127.0.0.2:$port check backup"
    echo "  server g3 127.0.0.3:$port check backup"
  } >"$dir/haproxy.cfg"
}

cmd_start() {
  local dir t0 n p i
  cluster_start_dir g1 70 "$@"
  dir="$START_DIR"
  t0="$(ms_now)"
  [ -z "$SERVER_USER" ] || make_reachable "$SERVER_USER" "$dir"
  for p in port galera_port ist_port sst_port; do
    free_port_on 127.0.0.1 127.0.0.2 127.0.0.3 >"$dir/$p"
  done
  free_port >"$dir/haproxy_port"
  for n in "${NODES[@]}"; do
    mkdir -p "$dir/$n"
    [ -z "$SERVER_USER" ] || chown "$SERVER_USER:" "$dir/$n"
    as_server mkdir -p "$dir/$n/data" "$dir/$n/sock" "$dir/$n/tmp"
    node_cnf "$dir" "$n"
  done

  # g1 makes the cluster (a new primary component) with the accounts; g2 and
  # g3 copy its data (rsync state transfer) when they join.
  (cd / && mariadb-install-db --defaults-file="$(cnf "$dir/g1")" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve) \
    >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; die "mariadb-install-db failed"; }
  launch "$dir/g1" --wsrep-new-cluster || { tail -n 30 "$dir/g1/mariadb.log" >&2; die "g1 did not start"; }
  # The health check's account may log in from any loopback address and
  # read the server's status, nothing else.
  sql_root "$dir/g1" <<'EOF' || { cmd_stop "$dir"; die "creating the accounts failed"; }
DELETE FROM mysql.global_priv WHERE Host NOT IN ('localhost', '127.0.0.1', '::1');
FLUSH PRIVILEGES;
CREATE USER 'kesto'@'localhost' IDENTIFIED BY 'kesto';
CREATE USER 'kesto'@'127.0.0.%' IDENTIFIED BY 'kesto';
GRANT ALL PRIVILEGES ON `%`.* TO 'kesto'@'localhost';
GRANT ALL PRIVILEGES ON `%`.* TO 'kesto'@'127.0.0.%';
CREATE USER 'kesto_check'@'127.0.0.%';
CREATE DATABASE kesto CHARACTER SET utf8mb4;
EOF
  # A state transfer that breaks off (rsync ends with an error now and then
  # on a busy machine) ends the joiner; it is simply tried again.
  for n in g2 g3; do
    for i in 1 2 3; do
      launch "$dir/$n" && break
      note "$n did not join (try $i), see $dir/$n/mariadb.log"
      halt "$dir/$n" || true
      [ "$i" -lt 3 ] || { tail -n 30 "$dir/$n/mariadb.log" >&2; cmd_stop "$dir"; die "$n did not join"; }
    done
  done
  for n in "${NODES[@]}"; do
    wait_until 60 "$n synced" synced "$dir" "$n"
  done

  write_haproxy "$dir"
  haproxy -f "$dir/haproxy.cfg" -D -p "$dir/haproxy.pid" >>"$dir/haproxy.log" 2>&1 \
    || { cmd_stop "$dir"; die "haproxy did not start (see $dir/haproxy.log)"; }
  wait_until 20 "HAProxy sending to g1" haproxy_up "$dir" g1

  cluster_write_env "$dir" KESTO_TEST_GALERA HOST=127.0.0.1 PORT="$(cat "$dir/haproxy_port")" \
    DB=kesto USER=kesto PASSWORD=kesto
  note "g1, g2, g3 synced on port $(cat "$dir/port"), HAProxy on 127.0.0.1:$(cat "$dir/haproxy_port"), in $(($(ms_now) - t0)) ms; env in $dir/env.sh"
}

# The survivors' primary component without the node: two members, Primary.
view_without() {
  local dir="$1" gone="$2" n
  for n in "${NODES[@]}"; do
    [ "$n" != "$gone" ] || continue
    is_running "$dir/$n" || continue
    [ "$(status_of "$dir" "$n" wsrep_cluster_size)" = 2 ] \
      && [ "$(status_of "$dir" "$n" wsrep_cluster_status)" = Primary ] && return 0
  done
  return 1
}

other_active() {
  local a
  a="$(active_node "$1")"
  [ -n "$a" ] && [ "$a" != "$2" ]
}

fail_active() {
  local dir="$1" how="$2" old t0 t1 t2 pid
  DIR_FOR_LOGS="$dir"
  old="$(session_node "$dir")"
  [ -n "$old" ] || die "HAProxy has no node up"
  t0="$(ms_now)"
  case "$how" in
    kill)
      pid="$(server_pid "$dir/$old")" || die "$old does not run"
      kill -KILL "$pid"
      while alive "$pid"; do sleep 0.02; done ;;
    shutdown) halt "$dir/$old" ;;
  esac
  wait_until 60 "a primary component without $old" view_without "$dir" "$old"
  t1="$(ms_now)"
  wait_until 30 "HAProxy sending elsewhere than $old" other_active "$dir" "$old"
  t2="$(ms_now)"
  echo "$how: $old -> $(active_node "$dir") action_at=$t0 view_at=$t1 view_ms=$((t1 - t0)) haproxy_at=$t2 haproxy_ms=$((t2 - t0))"
}

# A node that crashed recorded no position in grastate.dat (seqno -1): the
# server reads the last one it committed from its storage engine
# (--wsrep-recover), and started from there it catches up by an incremental
# transfer from the others' cache instead of a whole copy.
recovered_position() {
  local dir="$1" n="$2" pos
  grep -q '^seqno: *-1' "$dir/$n/data/grastate.dat" 2>/dev/null || return 0
  as_server "$MARIADBD" --defaults-file="$(cnf "$dir/$n")" --wsrep-recover \
    --log-error="$dir/$n/recover.log" >/dev/null 2>&1 || return 0
  pos="$(sed -n 's/.*WSREP: Recovered position: *//p' "$dir/$n/recover.log" | tail -n 1)"
  [ -z "$pos" ] || echo "--wsrep-start-position=$pos"
}

cmd_rejoin() {
  local dir n t0
  [ $# -eq 2 ] || usage
  dir="$(cd "$1" && pwd)" n="$2"
  DIR_FOR_LOGS="$dir"
  t0="$(ms_now)"
  if ! is_running "$dir/$n"; then
    launch "$dir/$n" $(recovered_position "$dir" "$n") \
      || { tail -n 30 "$dir/$n/mariadb.log" >&2; die "$n did not start"; }
  fi
  wait_until 120 "$n synced" synced "$dir" "$n"
  # A backup that served while g1 was away keeps its sessions; new ones go
  # to the first node in order that the check finds synced again.
  wait_until 20 "HAProxy seeing $n up" server_up "$dir" "$n"
  echo "rejoin: $n synced ($(grep -c 'IST received' "$dir/$n/mariadb.log" || true) IST received in its log) rejoin_ms=$(($(ms_now) - t0)); HAProxy sends to $(active_node "$dir")"
}

server_up() {
  echo "show stat" | socat -t 2 stdio "unix-connect:$1/haproxy.sock" 2>/dev/null \
    | awk -F, -v s="$2" '$1 == "galera" && $2 == s && $18 == "UP" { found = 1 } END { exit !found }'
}

cmd_heal() {
  local dir n
  [ $# -eq 1 ] || usage
  dir="$(cd "$1" && pwd)"
  DIR_FOR_LOGS="$dir"
  for n in "${NODES[@]}"; do
    is_running "$dir/$n" || launch "$dir/$n" || die "$n did not start"
  done
  for n in "${NODES[@]}"; do
    wait_until 120 "$n synced" synced "$dir" "$n"
    wait_until 20 "HAProxy seeing $n up" server_up "$dir" "$n"
  done
  echo "heal: every node synced; HAProxy sends to $(active_node "$dir")"
}

cmd_sql() {
  local dir n
  [ $# -ge 2 ] || usage
  dir="$(cd "$1" && pwd)" n="$2"
  shift 2
  [ "$n" != active ] || n="$(active_node "$dir")"
  sql_root "$dir/$n" --database=kesto "$@"
}

cmd_stop() {
  local dir pid n
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 0
  dir="$(cd "$1" && pwd)"
  pid="$(haproxy_pid "$dir" || true)"
  [ -z "$pid" ] || end_pid "$pid" 50
  for n in g3 g2 g1; do
    [ -f "$(cnf "$dir/$n")" ] || continue
    halt "$dir/$n" || note "could not stop $n"
  done
  return 0
}

[ $# -ge 1 ] || usage
DIR_FOR_LOGS=.
sub="$1"; shift
case "$sub" in
  start)    cmd_start "$@" ;;
  stop)     cmd_stop "$@" ;;
  active)   [ $# -eq 1 ] || usage; active_node "$(cd "$1" && pwd)" ;;
  kill)     [ $# -eq 1 ] || usage; fail_active "$(cd "$1" && pwd)" kill ;;
  shutdown) [ $# -eq 1 ] || usage; fail_active "$(cd "$1" && pwd)" shutdown ;;
  rejoin)   cmd_rejoin "$@" ;;
  heal)     cmd_heal "$@" ;;
  sql)      cmd_sql "$@" ;;
  -h|--help|help) usage ;;
  *) usage ;;
esac
