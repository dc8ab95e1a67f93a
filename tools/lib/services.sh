# shellcheck shell=bash
# Sourced by tools/test.sh, tools/bench.sh and tools/perf-report.sh (and by
# hand, see tools/README-commands.md): the throwaway PostgreSQL and MariaDB
# servers and the private unixODBC configuration in one temp dir, with the
# environment variables that the suites and benchmarks read.
#
#   services_start DIR  starts the servers in DIR/pg and DIR/mariadb, writes
#                       DIR/odbc and exports KESTO_TEST_*, ODBCINI, ODBCSYSINI;
#                       with SERVICES_WANT_HA=1 also the PostgreSQL primary
#                       and standby of pg-ha.sh in DIR/ha (DSN kesto_ha)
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
    t0="$(date +%s%N)"
    SERVICES_HA=1
    "$SERVICES_LIB/pg-ha.sh" start "$dir/ha" || return 1
    # shellcheck source=/dev/null
    . "$dir/ha/env.sh" || return 1
    echo "$(services_who): PostgreSQL primary and standby made and started in $(services_ms_since "$t0") ms"
  fi
  odbc_env="$("$SERVICES_LIB/odbc-ini.sh" "$dir/odbc" "$dir/kesto.sqlite")" || return 1
  eval "$odbc_env"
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
  fi
  echo 'SELECT 1' | isql -b "$KESTO_TEST_SQLITE_DSN" >/dev/null \
    || { echo "$who: isql cannot connect to $KESTO_TEST_SQLITE_DSN" >&2; ok=1; }
  rm -f "$KESTO_TEST_SQLITE_DB" "$KESTO_TEST_SQLITE_DB-wal" "$KESTO_TEST_SQLITE_DB-shm" "$KESTO_TEST_SQLITE_DB-journal"
  return "$ok"
}

services_stop() {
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
