#!/usr/bin/env bash
# Runs after the fault suites, whatever became of them (a crash or a time-out
# skips their own guards): every process of the test server is resumed and the
# server runs and accepts connections.
set -u
data="${KESTO_TEST_PG_DATA:?not set: run through tools/test.sh}"
postmaster="$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)"
if [ -n "$postmaster" ] && [ -d "/proc/$postmaster" ]; then
  kill -CONT "$postmaster" 2>/dev/null || true
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ _ ppid _ <"$stat" 2>/dev/null || continue
    [ "$ppid" = "$postmaster" ] && kill -CONT "$pid" 2>/dev/null
  done
fi
$KESTO_TEST_PG_CTL status >/dev/null 2>&1 || $KESTO_TEST_PG_CTL -w start >/dev/null
for _ in $(seq 1 100); do
  PGCONNECT_TIMEOUT=3 $KESTO_TEST_PSQL -Atc 'SELECT 1' >/dev/null 2>&1 && exit 0
  sleep 0.2
done
echo "restore_server: the test server does not accept connections" >&2
exit 1
