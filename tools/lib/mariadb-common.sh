# shellcheck shell=bash
# Sourced by mariadb-throwaway.sh and galera-cluster.sh: a MariaDB server in
# a directory of its own (its option file, data, socket, pid file and logs),
# started, waited for and stopped. The sourcing script defines die() and
# note() first.

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

MARIADBD=/usr/sbin/mariadbd
[ -x "$MARIADBD" ] || MARIADBD="$(command -v mariadbd || true)"
for tool in "$MARIADBD" mariadb-install-db mariadb-admin mariadb; do
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
    die "no MariaDB server binaries (run tools/install-deps.sh)"
  fi
done

# The server will not run as root: then it runs as the mysql system user
# that the Debian package creates (mariadbd switches to it itself); otherwise
# as ourselves.
SERVER_USER=""
if [ "$(id -u)" -eq 0 ]; then
  getent passwd mysql >/dev/null || die "running as root but there is no mysql user (install the mariadb-server package)"
  SERVER_USER=mysql
fi

as_server() {
  if [ -n "$SERVER_USER" ]; then
    (cd / && runuser -u "$SERVER_USER" -- "$@")
  else
    (cd / && "$@")
  fi
}

# Every program reads this one file and nothing else (--defaults-file), so
# the machine's /etc/mysql cannot change the server or point a client at the
# machine's own server.
cnf() { echo "$1/my.cnf"; }
admin() { mariadb-admin --defaults-file="$(cnf "$1")" --connect-timeout=2 "${@:2}"; }

server_pid() {
  local pid
  pid="$(head -n 1 "$1/mariadbd.pid" 2>/dev/null || true)"
  [ -n "$pid" ] && alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = mariadbd ] || return 1
  echo "$pid"
}

is_running() {
  server_pid "$1" >/dev/null
}

# Port is written into the file on each try; everything else stays.
# Durability is traded for speed as on the PostgreSQL server: commits are
# written but not flushed, no doublewrite, no binary log.
# A Galera node adds its lines in MARIADB_EXTRA_CNF and listens on an
# address of its own (third argument).
write_cnf() {
  local dir="$1" port="$2" address="${3:-127.0.0.1}"
  {
    echo "# written by mariadb-throwaway.sh"
    echo "[mysqld]"
    echo "datadir=$dir/data"
    echo "socket=$dir/sock/mariadb.sock"
    echo "pid-file=$dir/mariadbd.pid"
    echo "log-error=$dir/mariadb.log"
    echo "tmpdir=$dir/tmp"
    echo "port=$port"
    echo "bind-address=$address"
    echo "skip-name-resolve"
    echo "skip-log-bin"
    echo "character-set-server=utf8mb4"
    if [ "${KESTO_DURABLE:-0}" = 1 ]; then
      echo "innodb_flush_log_at_trx_commit=1"
    else
      echo "innodb_flush_log_at_trx_commit=2"
      echo "innodb_doublewrite=0"
    fi
    echo "max_connections=200"
    [ -z "$SERVER_USER" ] || echo "user=$SERVER_USER"
    [ -z "${MARIADB_EXTRA_CNF:-}" ] || echo "$MARIADB_EXTRA_CNF"
    echo "[client]"
    echo "socket=$dir/sock/mariadb.sock"
    echo "user=root"
  } >"$(cnf "$dir")"
  # The server ignores an option file that others may write.
  chmod 0644 "$(cnf "$dir")"
}

# launch DIR [SERVER_ARGS...]: starts the server on the data and file as
# they are; 0 once it accepts
# connections, 1 when it ended or did not answer within 60 s.
launch() {
  local dir="$1" pid i
  shift
  # setsid: a Ctrl-C at the terminal is for the script, whose exit trap
  # shuts the server down; no descriptor of ours stays open in it, so no
  # caller waits on a pipe for the server to end.
  (cd / && exec setsid "$MARIADBD" --defaults-file="$(cnf "$dir")" "$@") \
    </dev/null >>"$dir/mariadbd.out" 2>&1 &
  pid=$!
  for i in $(seq 1 600); do
    if admin "$dir" ping >/dev/null 2>&1; then
      return 0
    fi
    alive "$pid" || return 1
    sleep 0.1
    : "$i"
  done
  return 1
}

# Clean shutdown, then SIGTERM, then SIGKILL, each only to the process that
# the pid file names and only while it is a mariadbd.
halt() {
  local dir="$1" pid sig i
  pid="$(server_pid "$dir")" || return 0
  admin "$dir" shutdown >/dev/null 2>&1 || true
  for sig in TERM KILL; do
    for i in $(seq 1 300); do
      alive "$pid" || return 0
      sleep 0.1
      : "$i"
    done
    note "shutdown of $pid did not end, sending SIG$sig"
    kill -"$sig" "$pid" 2>/dev/null || true
  done
  sleep 0.5
  ! alive "$pid" || die "could not stop the server in $dir"
}

sql_root() {
  mariadb --defaults-file="$(cnf "$1")" --batch --skip-column-names "${@:2}"
}
