# shellcheck shell=bash
# Sourced by the throwaway-server scripts and the ODBC set-up: ports on
# loopback and a server user's way into its directory.
#
# The sourcing script defines die() (its own message prefix), or calls
# command_script, before using anything else here.

# command_script NAME LAST: for a script run as a command, its own path in
# SELF: die and note put NAME before their words, and usage prints the
# script's head comment (lines 2 to LAST) and exits 2.
# shellcheck disable=SC2317  # what it defines is called by the script
command_script() {
  SCRIPT_NAME="$1"
  USAGE_LAST="$2"
  die() { echo "$SCRIPT_NAME: $*" >&2; exit 1; }
  note() { echo "$SCRIPT_NAME: $*" >&2; }
  usage() {
    sed -n "2,${USAGE_LAST}p" "$SELF" | sed 's/^# \{0,1\}//'
    exit 2
  }
}

# Something listens on 127.0.0.1:$1? A plain bash /dev/tcp connect tells,
# without needing any extra tool.
port_busy() {
  busy_on 127.0.0.1 "$1"
}

# busy_on ADDRESS PORT: the same on another loopback address.
busy_on() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# Below the kernel's ephemeral range: the suites stop and start the servers,
# and while one is down a client socket of any process may be given its port
# as a local port, which would keep it from listening there again.
random_port() {
  local low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 11000 ] || low=32768
  shuf -i 10000-$((low - 1)) -n 1
}

free_port() {
  local p i
  for i in $(seq 1 200); do
    p="$(random_port)"
    if ! port_busy "$p"; then
      echo "$p"
      return 0
    fi
    : "$i"
  done
  die "found no free loopback port below the ephemeral range"
}

# free_port_on ADDRESS...: one port that nothing uses on any of them, so
# that the nodes of a cluster, each on its own address, share one port
# number (psqlODBC keeps only nine characters of a data source's Port).
free_port_on() {
  local p i a taken
  for i in $(seq 1 200); do
    p="$(random_port)"
    taken=0
    for a in "$@"; do
      busy_on "$a" "$p" && taken=1
    done
    if [ "$taken" -eq 0 ]; then
      echo "$p"
      return 0
    fi
    : "$i"
  done
  die "found no port free on $*"
}

ms_now() { echo $(($(date +%s%N) / 1000000)); }

# A process that has ended but was not reaped yet (its parent may be an
# init that never reaps) counts as gone.
alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

# Linux routes all of 127.0.0.0/8 to the loopback device; elsewhere the
# further addresses of a cluster may need an alias on it first.
require_loopback() {
  local a
  command -v ip >/dev/null || return 0
  for a in "$@"; do
    ip -o route get "$a" 2>/dev/null | grep -q ' dev lo' \
      || die "$a is not on the loopback device here (add it: ip addr add $a/8 dev lo)"
  done
}

# The PostgreSQL binaries are not on PATH on Debian (postgresql-common wraps
# them), so look for the versioned directory; prefer 15, which the project
# targets, otherwise take the newest one installed. KESTO_PG_BINDIR wins.
pg_find_bindir() {
  if [ -n "${KESTO_PG_BINDIR:-}" ]; then
    [ -x "$KESTO_PG_BINDIR/pg_ctl" ] || die "no pg_ctl in KESTO_PG_BINDIR=$KESTO_PG_BINDIR"
    echo "$KESTO_PG_BINDIR"
    return
  fi
  if [ -x /usr/lib/postgresql/15/bin/pg_ctl ]; then
    echo /usr/lib/postgresql/15/bin
    return
  fi
  local d best=""
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/pg_ctl" ] || continue
    best="$(printf '%s\n%s\n' "$best" "$d" | sed '/^$/d' | sort -V | tail -n 1)"
  done
  [ -n "$best" ] || die "no PostgreSQL server binaries under /usr/lib/postgresql (run tools/install-deps.sh)"
  echo "$best"
}

# initdb, pg_ctl and Patroni refuse to run as root. Then they run as the
# postgres system user that the Debian package creates; otherwise as
# ourselves. as_pg runs a command so, from / (the caller's working
# directory may be one the postgres user cannot enter).
AS_PG=()
pg_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    getent passwd postgres >/dev/null || die "running as root but there is no postgres user (install the postgresql package)"
    AS_PG=(runuser -u postgres --)
  fi
}
as_pg() {
  (cd / && "${AS_PG[@]}" "$@")
}

# pid_in FILE: the pid the file names, when that process is alive.
pid_in() {
  local pid
  pid="$(cat "$1" 2>/dev/null || true)"
  [ -n "$pid" ] && alive "$pid" && echo "$pid"
}

# end_pid PID [TENTHS]: SIGTERM, then SIGKILL after TENTHS tenths of a
# second (default 100) if it has not ended.
end_pid() {
  local pid="$1" i
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 "${2:-100}"); do alive "$pid" || return 0; sleep 0.1; : "$i"; done
  kill -KILL "$pid" 2>/dev/null || true
}

# wait_until SECONDS WHAT CMD...: polls CMD every 100 ms; dies naming WHAT
# (and where the logs are: DIR_FOR_LOGS) when it has not held by then.
wait_until() {
  local limit="$1" what="$2" i
  shift 2
  for i in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    : "$i"
    sleep 0.1
  done
  die "$what: not within $limit s (logs in ${DIR_FOR_LOGS:-.})"
}

abs_dir() {
  mkdir -p "$1"
  (cd "$1" && pwd)
}

# cluster_start_dir FIRST_NODE MAX_LENGTH ARGS...: the checks every cluster's
# start makes before it touches anything: one DIR argument, not a cluster
# made before (FIRST_NODE's data there), short enough for the servers' Unix
# sockets below it (a socket path holds at most 107 bytes), and the further
# loopback addresses the nodes listen on. Sets START_DIR (absolute) and
# DIR_FOR_LOGS.
cluster_start_dir() {
  local first="$1" max="$2"
  shift 2
  [ $# -eq 1 ] || usage
  START_DIR="$(abs_dir "$1")"
  DIR_FOR_LOGS="$START_DIR"
  [ ! -e "$START_DIR/$first/data" ] || die "$START_DIR/$first/data exists; give an empty or new DIR"
  [ ${#START_DIR} -le "$max" ] || die "$START_DIR is too long for the servers' socket paths; choose a shorter DIR"
  require_loopback 127.0.0.2 127.0.0.3
}

# cluster_write_env DIR PREFIX NAME=VALUE...: the env.sh a cluster's start
# leaves in DIR for the suites to source, each NAME exported as PREFIX_NAME,
# with DIR and SELF (the script the suites call for each step) added. The
# suites split the script's variable on spaces, hence the warning.
cluster_write_env() {
  local dir="$1" prefix="$2" kv
  shift 2
  case "$dir$SELF" in
    *[[:space:]]*) note "warning: a path contains spaces; ${prefix}_SCRIPT will not split right" ;;
  esac
  {
    echo "# written by $(basename "$SELF") start; source it"
    for kv in "$@" DIR="$dir" SCRIPT="$SELF"; do
      printf 'export %s_%s=%q\n' "$prefix" "${kv%%=*}" "${kv#*=}"
    done
  } >"$dir/env.sh"
}

# make_reachable USER DIR: a server that runs as USER (we are root) must
# reach DIR: USER owns DIR and can search every directory above it.
# Directories above that we own get the search bit for others (not read:
# nobody can list them); anything else that blocks the way is reported
# instead of changed.
make_reachable() {
  local user="$1" dir="$2" d
  chown "$user:" "$dir"
  chmod 0755 "$dir"
  d="$(dirname "$dir")"
  while [ "$d" != "/" ]; do
    if ! (cd / && runuser -u "$user" -- test -x "$d"); then
      if [ "$(stat -c %u "$d")" -eq "$(id -u)" ]; then
        chmod o+x "$d"
      else
        die "the $user user cannot enter $d; choose a DIR elsewhere"
      fi
    fi
    d="$(dirname "$d")"
  done
}
