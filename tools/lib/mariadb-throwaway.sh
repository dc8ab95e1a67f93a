#!/usr/bin/env bash
# A throwaway MariaDB server for the test suites.
#
#   mariadb-throwaway.sh start DIR     create DIR/data, start a server on a
#                                      free loopback port, write DIR/env.sh
#   mariadb-throwaway.sh stop DIR      stop it (shutdown, then kill); safe to
#                                      call again or on a DIR that never started
#   mariadb-throwaway.sh ctl DIR VERB  what the fault suites do to it, on the
#                                      same port and data: start (waits until it
#                                      accepts connections), stop (clean
#                                      shutdown), kill (SIGKILL, a crash),
#                                      restart (stop, then start), status
#   mariadb-throwaway.sh status DIR    exit 0 when the server runs
#
# The server's root account has no password and the server listens on
# 127.0.0.1 and its own socket only: it lives for one test run and holds
# nothing worth protecting. The suites log in as kesto/kesto.
# KESTO_MARIADB_PORT tries that port first. KESTO_DURABLE=1 keeps InnoDB's
# default durability (a flushed log at every commit, the doublewrite buffer).
set -euo pipefail

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$SELF")/common.sh"
command_script mariadb-throwaway 17
# shellcheck source-path=SCRIPTDIR source=mariadb-common.sh
. "$(dirname "$SELF")/mariadb-common.sh"

cmd_start() {
  local dir port tries
  [ $# -eq 1 ] || usage
  dir="$(abs_dir "$1")"
  is_running "$dir" && die "a server already runs in $dir (stop it first)"
  [ -e "$dir/data" ] && die "$dir/data exists; give an empty or new DIR"
  # A Unix socket path holds at most 107 bytes.
  [ ${#dir} -le 80 ] || die "$dir is too long for the server's socket path; choose a shorter DIR"
  [ -z "$SERVER_USER" ] || make_reachable "$SERVER_USER" "$dir"
  as_server mkdir -p "$dir/data" "$dir/sock" "$dir/tmp"

  port="${KESTO_MARIADB_PORT:-$(free_port)}"
  write_cnf "$dir" "$port"
  # root without a password (the socket and loopback only, see above), no
  # test database and its anonymous accounts, which would otherwise match a
  # login before kesto@localhost does.
  (cd / && mariadb-install-db --defaults-file="$(cnf "$dir")" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve) \
    >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; die "mariadb-install-db failed"; }

  for tries in 1 2 3 4 5 6 7 8; do
    # A fixed port asked for is tried once as it is; a port taken between
    # the check and the bind ends the server, and the next try takes another.
    [ "$tries" -eq 1 ] || { port="$(free_port)"; write_cnf "$dir" "$port"; }
    if launch "$dir"; then
      break
    fi
    note "start on port $port failed (try $tries), see $dir/mariadb.log"
    halt "$dir" || true
    port=""
  done
  [ -n "$port" ] || { tail -n 30 "$dir/mariadb.log" >&2 || true; die "server did not start"; }

  # The accounts of the machine's host name are ignored with
  # skip-name-resolve, with a warning at every start; they go. kesto owns
  # every database but administers nothing (like the PostgreSQL role), so
  # a suite may make a second database as a table prefix.
  sql_root "$dir" <<'EOF' || { halt "$dir"; die "creating user/database kesto failed"; }
DELETE FROM mysql.global_priv WHERE Host NOT IN ('localhost', '127.0.0.1', '::1');
DELETE FROM mysql.proxies_priv WHERE Host NOT IN ('localhost', '127.0.0.1', '::1');
FLUSH PRIVILEGES;
CREATE USER 'kesto'@'localhost' IDENTIFIED BY 'kesto';
CREATE USER 'kesto'@'127.0.0.1' IDENTIFIED BY 'kesto';
GRANT ALL PRIVILEGES ON `%`.* TO 'kesto'@'localhost';
GRANT ALL PRIVILEGES ON `%`.* TO 'kesto'@'127.0.0.1';
CREATE DATABASE kesto CHARACTER SET utf8mb4;
EOF

  # Command prefixes are stored as plain strings that the tests split on
  # spaces, so they must not contain spaces themselves.
  case "$dir$SELF" in
    *[[:space:]]*) note "warning: a path contains spaces; KESTO_TEST_MARIADB_CTL/_CLIENT will not split right" ;;
  esac
  {
    echo "# written by mariadb-throwaway.sh start; source it"
    printf 'export KESTO_TEST_MARIADB_HOST=%q\n' 127.0.0.1
    printf 'export KESTO_TEST_MARIADB_PORT=%q\n' "$port"
    printf 'export KESTO_TEST_MARIADB_DB=%q\n' kesto
    printf 'export KESTO_TEST_MARIADB_USER=%q\n' kesto
    printf 'export KESTO_TEST_MARIADB_PASSWORD=%q\n' kesto
    printf 'export KESTO_TEST_MARIADB_DATA=%q\n' "$dir/data"
    printf 'export KESTO_TEST_MARIADB_SOCKET=%q\n' "$dir/sock/mariadb.sock"
    printf 'export KESTO_TEST_MARIADB_PIDFILE=%q\n' "$dir/mariadbd.pid"
    printf 'export KESTO_TEST_MARIADB_CTL=%q\n' "$SELF ctl $dir"
    printf 'export KESTO_TEST_MARIADB_CLIENT=%q\n' "mariadb --defaults-file=$(cnf "$dir") --database=kesto"
  } >"$dir/env.sh"
  note "server up on 127.0.0.1:$port ($("$MARIADBD" --version | cut -d' ' -f4)), env in $dir/env.sh"
}

cmd_stop() {
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 0
  halt "$(cd "$1" && pwd)"
}

cmd_ctl() {
  local dir
  [ $# -eq 2 ] || usage
  dir="$(cd "$1" && pwd)"
  if [ ! -f "$(cnf "$dir")" ] || [ ! -d "$dir/data/mysql" ]; then
    die "no server data in $dir"
  fi
  case "$2" in
    start)
      is_running "$dir" && return 0
      launch "$dir" || { tail -n 20 "$dir/mariadb.log" >&2 || true; die "server did not start"; } ;;
    stop) halt "$dir" ;;
    kill)
      local pid
      pid="$(server_pid "$dir")" || return 0
      kill -KILL "$pid"
      while alive "$pid"; do sleep 0.05; done ;;
    restart)
      halt "$dir"
      launch "$dir" || { tail -n 20 "$dir/mariadb.log" >&2 || true; die "server did not start"; } ;;
    status) is_running "$dir" ;;
    *) usage ;;
  esac
}

cmd_status() {
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 1
  is_running "$(cd "$1" && pwd)"
}

[ $# -ge 1 ] || usage
sub="$1"; shift
case "$sub" in
  start)  cmd_start "$@" ;;
  stop)   cmd_stop "$@" ;;
  ctl)    cmd_ctl "$@" ;;
  status) cmd_status "$@" ;;
  -h|--help|help) usage ;;
  *) usage ;;
esac
