# shellcheck shell=bash
# Sourced by the throwaway-server scripts and the ODBC set-up: ports on
# loopback and a server user's way into its directory.
#
# The sourcing script defines die() (its own message prefix) before using
# anything here.

# Something listens on 127.0.0.1:$1? A plain bash /dev/tcp connect tells,
# without needing any extra tool.
port_busy() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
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

abs_dir() {
  mkdir -p "$1"
  (cd "$1" && pwd)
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
