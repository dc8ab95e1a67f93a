#!/usr/bin/env bash
# A throwaway PostgreSQL server for the test suites.
#
#   pg-throwaway.sh start DIR     create DIR/data, start a server on a free
#                                 loopback port, write DIR/env.sh
#   pg-throwaway.sh stop DIR      stop it (fast, then immediate); safe to
#                                 call again or on a DIR that never started
#   pg-throwaway.sh ctl DIR ARGS  run pg_ctl ARGS against DIR/data with the
#                                 right user (restart -m fast, stop -m
#                                 immediate, start, status, ...)
#   pg-throwaway.sh status DIR    exit 0 when the server runs
#
# The server trusts every local and 127.0.0.1 connection: it lives for one
# test run, listens on loopback only and holds nothing worth protecting.
# Set KESTO_PG_BINDIR to use other server binaries than /usr/lib/postgresql/15
# (or the newest installed version), KESTO_PG_PORT to try that port first.
# KESTO_DURABLE=1 keeps the server's default durability (fsync,
# synchronous_commit and full_page_writes on), as a plant runs it.
set -euo pipefail

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$SELF")/common.sh"
command_script pg-throwaway 12
pg_server_user

pg_ctl_cmd() {
  local dir="$1"; shift
  as_pg "$BINDIR/pg_ctl" -D "$dir/data" -l "$dir/pg.log" "$@"
}

is_running() {
  local dir="$1"
  [ -f "$dir/data/PG_VERSION" ] || return 1
  pg_ctl_cmd "$dir" status >/dev/null 2>&1
}

cmd_start() {
  local dir port tries
  [ $# -eq 1 ] || usage
  dir="$(abs_dir "$1")"
  if is_running "$dir"; then
    die "a server already runs in $dir (stop it first)"
  fi
  [ -e "$dir/data" ] && die "$dir/data exists; give an empty or new DIR"
  [ ${#AS_PG[@]} -eq 0 ] || make_reachable postgres "$dir"
  as_pg mkdir -p "$dir/sock"

  # Superuser "postgres" whatever the OS user is, so the psql prefix below
  # is the same for root and for a normal user. Locale C and UTF8: results
  # must not depend on the machine's locale.
  as_pg "$BINDIR/initdb" -D "$dir/data" -U postgres --auth=trust \
    --encoding=UTF8 --locale=C --no-instructions >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; die "initdb failed"; }

  # Only the two ways in that the tests use; both trusted.
  as_pg tee "$dir/data/pg_hba.conf" >/dev/null <<'EOF'
# throwaway test server: trust local socket and IPv4 loopback only
local all all              trust
host  all all 127.0.0.1/32 trust
EOF

  # Settings go into an included file so that the port can be rewritten on
  # each retry without touching the generated postgresql.conf again.
  # fsync and friends are off: nothing here has to survive a machine crash,
  # and the suites create and drop a lot.
  echo "include 'kesto-test.conf'" | as_pg tee -a "$dir/data/postgresql.conf" >/dev/null

  durability_settings() {
    [ "${KESTO_DURABLE:-0}" = 1 ] || printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off'
  }
  for tries in 1 2 3 4 5 6 7 8; do
    # A fixed port asked for is tried once as it is: if it is taken the
    # start fails and the next tries pick free random ones.
    if [ "$tries" -eq 1 ] && [ -n "${KESTO_PG_PORT:-}" ]; then
      port="$KESTO_PG_PORT"
    else
      port="$(free_port)"
    fi
    as_pg tee "$dir/data/kesto-test.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/sock'
$(durability_settings)
max_connections = 200
log_line_prefix = '%m [%p] %d %u '
EOF
    # -w waits until the server accepts connections; a port taken between
    # our check and the bind makes the start fail, and we try another one.
    if pg_ctl_cmd "$dir" -w -t 60 start >>"$dir/pg_ctl.log" 2>&1; then
      break
    fi
    note "start on port $port failed (try $tries), see $dir/pg.log"
    pg_ctl_cmd "$dir" -m immediate stop >/dev/null 2>&1 || true
    port=""
  done
  [ -n "$port" ] || { tail -n 30 "$dir/pg.log" >&2 || true; die "server did not start"; }

  local psql=("$BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres)
  "${psql[@]}" -d postgres \
    -c "CREATE ROLE kesto LOGIN PASSWORD 'kesto'" \
    -c "CREATE DATABASE kesto OWNER kesto ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0" \
    || { cmd_stop "$dir"; die "creating role/database kesto failed"; }

  # Command prefixes are stored as plain strings that the tests split on
  # spaces, so they must not contain spaces themselves.
  case "$dir$SELF$BINDIR" in
    *[[:space:]]*) note "warning: a path contains spaces; KESTO_TEST_PG_CTL/KESTO_TEST_PSQL will not split right" ;;
  esac
  {
    echo "# written by pg-throwaway.sh start; source it"
    printf 'export KESTO_TEST_PG_HOST=%q\n' 127.0.0.1
    printf 'export KESTO_TEST_PG_PORT=%q\n' "$port"
    printf 'export KESTO_TEST_PG_DB=%q\n' kesto
    printf 'export KESTO_TEST_PG_USER=%q\n' kesto
    printf 'export KESTO_TEST_PG_PASSWORD=%q\n' kesto
    printf 'export KESTO_TEST_PG_DATA=%q\n' "$dir/data"
    printf 'export KESTO_TEST_PG_CTL=%q\n' "$SELF ctl $dir"
    printf 'export KESTO_TEST_PSQL=%q\n' "${psql[*]} -d kesto"
  } >"$dir/env.sh"
  note "server up on 127.0.0.1:$port ($BINDIR), env in $dir/env.sh"
}

cmd_stop() {
  local dir pid
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 0
  dir="$(cd "$1" && pwd)"
  is_running "$dir" || return 0
  if pg_ctl_cmd "$dir" -m fast -t 30 stop >/dev/null 2>&1; then
    return 0
  fi
  note "fast stop failed, stopping immediately"
  if pg_ctl_cmd "$dir" -m immediate -t 30 stop >/dev/null 2>&1; then
    return 0
  fi
  # Last resort: the postmaster we started, by the pid it recorded, and only
  # if that pid still is a postgres process.
  pid="$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null || true)"
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = postgres ]; then
    note "killing postmaster $pid"
    kill -KILL "$pid" || true
  fi
  is_running "$dir" && die "could not stop the server in $dir"
  return 0
}

cmd_ctl() {
  local dir
  [ $# -ge 2 ] || usage
  dir="$(cd "$1" && pwd)"; shift
  [ -f "$dir/data/PG_VERSION" ] || die "no server data in $dir"
  pg_ctl_cmd "$dir" "$@"
}

cmd_status() {
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 1
  is_running "$(cd "$1" && pwd)"
}

[ $# -ge 1 ] || usage
BINDIR="$(pg_find_bindir)"
sub="$1"; shift
case "$sub" in
  start)  cmd_start "$@" ;;
  stop)   cmd_stop "$@" ;;
  ctl)    cmd_ctl "$@" ;;
  status) cmd_status "$@" ;;
  -h|--help|help) usage ;;
  *) usage ;;
esac
