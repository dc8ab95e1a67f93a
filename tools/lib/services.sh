# shellcheck shell=bash
# Sourced by tools/test.sh, tools/bench.sh and tools/perf-report.sh (and by
# hand, see tools/README-commands.md): the throwaway PostgreSQL and MariaDB
# servers and the private unixODBC configuration in one temp dir, with the
# environment variables that the suites and benchmarks read.
#
#   services_start DIR  starts the servers in DIR/pg and DIR/mariadb, writes
#                       DIR/odbc and exports KESTO_TEST_*, ODBCINI, ODBCSYSINI;
#                       with SERVICES_WANT_HA=1 also the PostgreSQL primary
#                       and standby of pg-ha.sh in DIR/ha (DSN kesto_ha), the
#                       Patroni cluster in DIR/patroni (DSN kesto_patroni)
#                       and the Galera cluster behind HAProxy in DIR/galera
#                       (DSN kesto_galera), the clusters started side by side
#   services_check      connects to every DSN with isql, then removes the
#                       SQLite file again (the suites start from none, as a
#                       new installation does)
#   services_stop       stops whatever services_start started; safe to call
#                       again, and from an exit trap
#
# Each returns non-zero on failure instead of exiting, so that a caller that
# records stages can go on; failures are explained on stderr.

SERVICES_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SERVICES_DIR=""
SERVICES_PG=0
SERVICES_MARIADB=0
SERVICES_HA=0
SERVICES_CLUSTERS=0

services_who() { basename "$0"; }
services_ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

services_start() {
  local dir="$1" odbc_env t0
  SERVICES_DIR="$dir"
  # As root the servers run as the postgres and mysql users, which must
  # enter the dir.
  chmod 0755 "$dir" || return 1
  # Marked started before the start, so that a start that fails half way
  # is still stopped.
  t0="$(date +%s%N)"
  SERVICES_PG=1
  "$SERVICES_LIB/pg-throwaway.sh" start "$dir/pg" || return 1
  # shellcheck source=/dev/null
  . "$dir/pg/env.sh" || return 1
  echo "$(services_who): PostgreSQL server made and started in $(services_ms_since "$t0") ms"
  t0="$(date +%s%N)"
  SERVICES_MARIADB=1
  "$SERVICES_LIB/mariadb-throwaway.sh" start "$dir/mariadb" || return 1
  # shellcheck source=/dev/null
  . "$dir/mariadb/env.sh" || return 1
  echo "$(services_who): MariaDB server made and started in $(services_ms_since "$t0") ms"
  if [ "${SERVICES_WANT_HA:-0}" = 1 ]; then
    services_start_clusters "$dir"
    t0="$(date +%s%N)"
    SERVICES_HA=1
    "$SERVICES_LIB/pg-ha.sh" start "$dir/ha" || return 1
    # shellcheck source=/dev/null
    . "$dir/ha/env.sh" || return 1
    echo "$(services_who): PostgreSQL primary and standby made and started in $(services_ms_since "$t0") ms"
    services_wait_clusters "$dir" || return 1
  fi
  odbc_env="$("$SERVICES_LIB/odbc-ini.sh" "$dir/odbc" "$dir/kesto.sqlite")" || return 1
  eval "$odbc_env"
}

# The two clusters start in the background: most of their start is waiting
# (leader election, state transfers), which the other servers' starts fill.
services_start_clusters() {
  local dir="$1" c
  SERVICES_CLUSTERS=1
  for c in patroni galera; do
    (
      t0="$(date +%s%N)"
      "$SERVICES_LIB/$c-cluster.sh" start "$dir/$c" >"$dir/$c-start.log" 2>&1 \
        && services_ms_since "$t0" >"$dir/$c-start.ms"
    ) &
    echo $! >"$dir/$c-start.pid"
  done
}

services_wait_clusters() {
  local dir="$1" c ok=0
  for c in patroni galera; do
    wait "$(cat "$dir/$c-start.pid")" 2>/dev/null || true
    if [ -f "$dir/$c-start.ms" ]; then
      echo "$(services_who): $c cluster made and started in $(cat "$dir/$c-start.ms") ms"
      # shellcheck source=/dev/null
      . "$dir/$c/env.sh" || ok=1
    else
      echo "$(services_who): the $c cluster did not start:" >&2
      tail -n 20 "$dir/$c-start.log" >&2 || true
      ok=1
    fi
  done
  return "$ok"
}

# Every DSN connects through unixODBC before any suite relies on it, so a
# broken setup shows as one clear failure instead of every database suite
# failing its own way.
# shellcheck disable=SC2153 # set by the env.sh files that services_start sources
services_check() {
  local ok=0 who
  who="$(services_who)"
  echo 'SELECT 1' | isql -b "$KESTO_TEST_PG_DSN" "$KESTO_TEST_PG_USER" "$KESTO_TEST_PG_PASSWORD" >/dev/null \
    || { echo "$who: isql cannot connect to $KESTO_TEST_PG_DSN" >&2; ok=1; }
  echo 'SELECT 1' | isql -b "$KESTO_TEST_MARIADB_DSN" "$KESTO_TEST_MARIADB_USER" "$KESTO_TEST_MARIADB_PASSWORD" >/dev/null \
    || { echo "$who: isql cannot connect to $KESTO_TEST_MARIADB_DSN" >&2; ok=1; }
  if [ -n "${KESTO_TEST_HA_DSN:-}" ]; then
    echo 'SELECT 1' | isql -b "$KESTO_TEST_HA_DSN" "$KESTO_TEST_HA_USER" "$KESTO_TEST_HA_PASSWORD" >/dev/null \
      || { echo "$who: isql cannot connect to $KESTO_TEST_HA_DSN" >&2; ok=1; }
    echo 'SELECT 1' | isql -b "$KESTO_TEST_PATRONI_DSN" "$KESTO_TEST_PATRONI_USER" "$KESTO_TEST_PATRONI_PASSWORD" >/dev/null \
      || { echo "$who: isql cannot connect to $KESTO_TEST_PATRONI_DSN" >&2; ok=1; }
    echo 'SELECT 1' | isql -b "$KESTO_TEST_GALERA_DSN" "$KESTO_TEST_GALERA_USER" "$KESTO_TEST_GALERA_PASSWORD" >/dev/null \
      || { echo "$who: isql cannot connect to $KESTO_TEST_GALERA_DSN" >&2; ok=1; }
  fi
  echo 'SELECT 1' | isql -b "$KESTO_TEST_SQLITE_DSN" >/dev/null \
    || { echo "$who: isql cannot connect to $KESTO_TEST_SQLITE_DSN" >&2; ok=1; }
  rm -f "$KESTO_TEST_SQLITE_DB" "$KESTO_TEST_SQLITE_DB-wal" "$KESTO_TEST_SQLITE_DB-shm" "$KESTO_TEST_SQLITE_DB-journal"
  return "$ok"
}

services_stop() {
  local c
  if [ "$SERVICES_CLUSTERS" -eq 1 ]; then
    for c in patroni galera; do
      # A start still running is ended first, by the pid of its subshell.
      [ ! -f "$SERVICES_DIR/$c-start.pid" ] || kill "$(cat "$SERVICES_DIR/$c-start.pid")" 2>/dev/null || true
      "$SERVICES_LIB/$c-cluster.sh" stop "$SERVICES_DIR/$c" || true
    done
    SERVICES_CLUSTERS=0
  fi
  if [ "$SERVICES_HA" -eq 1 ]; then
    "$SERVICES_LIB/pg-ha.sh" stop "$SERVICES_DIR/ha" || true
    SERVICES_HA=0
  fi
  if [ "$SERVICES_MARIADB" -eq 1 ]; then
    "$SERVICES_LIB/mariadb-throwaway.sh" stop "$SERVICES_DIR/mariadb" || true
    SERVICES_MARIADB=0
  fi
  if [ "$SERVICES_PG" -eq 1 ]; then
    "$SERVICES_LIB/pg-throwaway.sh" stop "$SERVICES_DIR/pg" || true
    SERVICES_PG=0
  fi
}
