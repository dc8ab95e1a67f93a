#!/usr/bin/env bash
# Writes a private unixODBC configuration for the test suites:
#
#   odbc-ini.sh DIR SQLITE_DB_FILE
#
# DIR/odbcinst.ini  drivers "KESTO SQLite", "KESTO PostgreSQL" (ANSI) and
#                   "KESTO MariaDB"
# DIR/odbc.ini      DSNs kesto_sqlite, kesto_pg, kesto_pg_down, kesto_mariadb
#                   and kesto_mariadb_down
# DIR/odbc-env.sh   the export lines, also printed on stdout, so that
#                   eval "$(tools/lib/odbc-ini.sh DIR FILE)" sets them up
#
# With the KESTO_TEST_HA_* variables of pg-ha.sh set, a DSN kesto_ha names
# both servers of the HA pair; with those of patroni-cluster.sh and
# galera-cluster.sh, kesto_patroni and kesto_galera.
#
# kesto_pg takes host, port, database, user and password from the
# KESTO_TEST_PG_* variables that pg-throwaway.sh writes, kesto_mariadb from
# the KESTO_TEST_MARIADB_* ones of mariadb-throwaway.sh. The _down DSNs point
# at a loopback port where nothing listens, for the unreachable-database
# tests. Private files (ODBCSYSINI/ODBCINI) keep the machine's own
# /etc/odbc*.ini out of the tests and the tests out of it.
set -euo pipefail

die() { echo "odbc-ini: $*" >&2; exit 1; }

[ $# -eq 2 ] || { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/common.sh"

mkdir -p "$1"
DIR="$(cd "$1" && pwd)"
# The database file need not exist yet (the driver creates it), but its path
# must be absolute: the tests run from other working directories.
case "$2" in
  /*) SQLITE_DB="$2" ;;
  *)  SQLITE_DB="$PWD/$2" ;;
esac

: "${KESTO_TEST_PG_HOST:?not set: start the server with tools/pg-throwaway.sh and source its env.sh}"
: "${KESTO_TEST_PG_PORT:?not set}"
: "${KESTO_TEST_PG_DB:?not set}"
: "${KESTO_TEST_PG_USER:?not set}"
: "${KESTO_TEST_PG_PASSWORD:?not set}"
: "${KESTO_TEST_MARIADB_HOST:?not set: start the server with tools/lib/mariadb-throwaway.sh and source its env.sh}"
: "${KESTO_TEST_MARIADB_PORT:?not set}"
: "${KESTO_TEST_MARIADB_DB:?not set}"
: "${KESTO_TEST_MARIADB_USER:?not set}"
: "${KESTO_TEST_MARIADB_PASSWORD:?not set}"

# Driver libraries: the multiarch odbc directory is where Debian puts them;
# ask dpkg where the package put the file when that guess misses (another
# architecture, no gcc).
find_driver() {
  local file="$1" pkg="$2" arch="" path
  arch="$(gcc -print-multiarch 2>/dev/null || true)"
  if [ -n "$arch" ] && [ -e "/usr/lib/$arch/odbc/$file" ]; then
    echo "/usr/lib/$arch/odbc/$file"
    return
  fi
  path="$(dpkg -L "$pkg" 2>/dev/null | grep "/$file\$" | head -n 1 || true)"
  if [ -z "$path" ] || [ ! -e "$path" ]; then
    die "$file not found (is $pkg installed? run tools/install-deps.sh)"
  fi
  echo "$path"
}

SQLITE_DRIVER="$(find_driver libsqlite3odbc.so libsqliteodbc)"
PG_DRIVER="$(find_driver psqlodbca.so odbc-postgresql)"
MARIADB_DRIVER="$(find_driver libmaodbc.so odbc-mariadb)"

# A port that refuses connections right now; a connect to it fails at once
# with "connection refused", which is what "database down" looks like.
DOWN_PORT=""
for _ in $(seq 1 200); do
  p="$(shuf -i 20000-60000 -n 1)"
  if [ "$p" != "$KESTO_TEST_PG_PORT" ] && [ "$p" != "$KESTO_TEST_MARIADB_PORT" ] && ! port_busy "$p"; then
    DOWN_PORT="$p"
    break
  fi
done
[ -n "$DOWN_PORT" ] || die "found no closed loopback port"

# DontDLClose keeps a driver mapped after its last connection: unloading it
# turns what the driver still holds into unreachable memory, which the leak
# checker would then blame on whoever loaded it.
cat >"$DIR/odbcinst.ini" <<EOF
; written by tools/odbc-ini.sh for the test suites
[KESTO SQLite]
Description = SQLite 3 ODBC driver
Driver      = $SQLITE_DRIVER
Setup       = $SQLITE_DRIVER
UsageCount  = 1
DontDLClose = 1

[KESTO PostgreSQL]
Description = PostgreSQL ODBC driver (ANSI)
Driver      = $PG_DRIVER
Setup       = $PG_DRIVER
UsageCount  = 1
DontDLClose = 1

[KESTO MariaDB]
Description = MariaDB Connector/ODBC
Driver      = $MARIADB_DRIVER
Setup       = $MARIADB_DRIVER
UsageCount  = 1
DontDLClose = 1
EOF

# psqlODBC keeps its defaults except: ConnSettings empty (no session SQL at
# connect) and server-side prepared statements, as in production.
# MariaDB Connector/ODBC keeps all of its defaults (no OPTION flags): an
# installation's DSN names server, port and database and nothing else, so
# that is what the suites must hold up against. CHARSET only makes the
# connection's character set the one the schema's tables use.
cat >"$DIR/odbc.ini" <<EOF
; written by tools/odbc-ini.sh for the test suites
[kesto_sqlite]
Description = kesto test database (SQLite)
Driver      = KESTO SQLite
Database    = $SQLITE_DB
JournalMode = WAL
SyncPragma  = NORMAL
Timeout     = 10000

[kesto_pg]
Description          = kesto test database (PostgreSQL)
Driver               = KESTO PostgreSQL
Servername           = $KESTO_TEST_PG_HOST
Port                 = $KESTO_TEST_PG_PORT
Database             = $KESTO_TEST_PG_DB
Username             = $KESTO_TEST_PG_USER
Password             = $KESTO_TEST_PG_PASSWORD
ConnSettings         =
UseServerSidePrepare = 1

[kesto_pg_down]
Description          = PostgreSQL DSN on a port where nothing listens
Driver               = KESTO PostgreSQL
Servername           = $KESTO_TEST_PG_HOST
Port                 = $DOWN_PORT
Database             = $KESTO_TEST_PG_DB
Username             = $KESTO_TEST_PG_USER
Password             = $KESTO_TEST_PG_PASSWORD
ConnSettings         =
UseServerSidePrepare = 1

[kesto_mariadb]
Description = kesto test database (MariaDB)
Driver      = KESTO MariaDB
SERVER      = $KESTO_TEST_MARIADB_HOST
PORT        = $KESTO_TEST_MARIADB_PORT
DATABASE    = $KESTO_TEST_MARIADB_DB
UID         = $KESTO_TEST_MARIADB_USER
PWD         = $KESTO_TEST_MARIADB_PASSWORD
CHARSET     = utf8mb4

[kesto_mariadb_down]
Description = MariaDB DSN on a port where nothing listens
Driver      = KESTO MariaDB
SERVER      = $KESTO_TEST_MARIADB_HOST
PORT        = $DOWN_PORT
DATABASE    = $KESTO_TEST_MARIADB_DB
UID         = $KESTO_TEST_MARIADB_USER
PWD         = $KESTO_TEST_MARIADB_PASSWORD
CHARSET     = utf8mb4
EOF

# libpq's multi-host form, through psqlODBC: the hosts are tried in turn and
# only one that takes writes is kept, so a standby that answers first is
# passed over (the pair's standby, the Patroni cluster's replicas). One Port
# for all: the driver keeps nine characters of it.
# multi_host_dsn NAME DESCRIPTION PREFIX: from the PREFIX_HOSTS, _PORT, ...
# variables.
multi_host_dsn() {
  local hosts="${3}_HOSTS" port="${3}_PORT" db="${3}_DB" user="${3}_USER" pw="${3}_PASSWORD"
  [ -n "${!port:-}" ] || return 0
  cat >>"$DIR/odbc.ini" <<EOF

[$1]
Description          = $2
Driver               = KESTO PostgreSQL
Servername           = ${!hosts}
Port                 = ${!port}
Database             = ${!db}
Username             = ${!user}
Password             = ${!pw}
ConnSettings         =
UseServerSidePrepare = 1
Pqopt                = target_session_attrs=read-write
EOF
}
multi_host_dsn kesto_ha "kesto test database (PostgreSQL primary and standby)" KESTO_TEST_HA
multi_host_dsn kesto_patroni "kesto test database (Patroni cluster)" KESTO_TEST_PATRONI

# The Galera cluster through HAProxy's one address, which sends every
# connection to the node it has as active.
if [ -n "${KESTO_TEST_GALERA_PORT:-}" ]; then
  cat >>"$DIR/odbc.ini" <<EOF

[kesto_galera]
Description = kesto test database (Galera cluster behind HAProxy)
Driver      = KESTO MariaDB
SERVER      = $KESTO_TEST_GALERA_HOST
PORT        = $KESTO_TEST_GALERA_PORT
DATABASE    = $KESTO_TEST_GALERA_DB
UID         = $KESTO_TEST_GALERA_USER
PWD         = $KESTO_TEST_GALERA_PASSWORD
CHARSET     = utf8mb4
EOF
fi

{
  printf 'export ODBCINI=%q\n' "$DIR/odbc.ini"
  printf 'export ODBCSYSINI=%q\n' "$DIR"
  printf 'export KESTO_TEST_SQLITE_DSN=%q\n' kesto_sqlite
  printf 'export KESTO_TEST_SQLITE_DB=%q\n' "$SQLITE_DB"
  printf 'export KESTO_TEST_PG_DSN=%q\n' kesto_pg
  printf 'export KESTO_TEST_PG_DOWN_DSN=%q\n' kesto_pg_down
  printf 'export KESTO_TEST_MARIADB_DSN=%q\n' kesto_mariadb
  printf 'export KESTO_TEST_MARIADB_DOWN_DSN=%q\n' kesto_mariadb_down
  [ -z "${KESTO_TEST_HA_PORT:-}" ] || printf 'export KESTO_TEST_HA_DSN=%q\n' kesto_ha
  [ -z "${KESTO_TEST_PATRONI_PORT:-}" ] || printf 'export KESTO_TEST_PATRONI_DSN=%q\n' kesto_patroni
  [ -z "${KESTO_TEST_GALERA_PORT:-}" ] || printf 'export KESTO_TEST_GALERA_DSN=%q\n' kesto_galera
} | tee "$DIR/odbc-env.sh"
