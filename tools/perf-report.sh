#!/usr/bin/env bash
# The performance report.
#
#   tools/perf-report.sh [--no-install] [--build DIR] [--only PROGRAM] [--out FILE] [-- ARGS...]
#
# Installs what is missing (tools/install-deps.sh), builds the benchmark
# programs of bench/ in DIR (default build/, configured as tools/test.sh
# configures it), starts throwaway PostgreSQL and MariaDB servers and a
# private unixODBC configuration in a temp dir (tools/lib/services.sh), runs
# every program against them one after the other, and the clusters' failover
# suite (tests/ha/test_ha_clusters) on the Patroni and Galera clusters that it
# starts beside them (SERVICES_WANT_HA=1), and writes
# docs/PERFORMANCE.md (tools/lib/perf_report.py): each figure beside its
# reference, the ratio, its bound where there is one, the machine, the date
# and the command that reproduces it.
#
# DIR/bench-results/NAME.json  Google Benchmark's JSON output of bench_NAME
# DIR/bench-results/NAME.log   its console output
# DIR/bench-results/durable/   the same for the programs run a second time
#                              on servers with their default durability
# DIR/bench-results/clusters.log  the clusters' failover suite's output
# DIR/bench-results/durations.txt the seconds each stage took, from which
#                              the next run's duration is estimated and
#                              printed before it starts
# docs/*-plot.png              the report's figures as pictures
#
# The programs whose figures depend on how the servers commit (DURABLE_PROGRAMS
# below) run twice: on the throwaway servers of the test command (fsync and
# synchronous_commit off, InnoDB's log flushed once a second) and on servers
# with the default durability (KESTO_DURABLE=1, which is what a plant runs).
# With --only, KESTO_DURABLE=1 runs that program on durable servers alone.
# The failover pair and the clusters run only while the programs that need
# them (HA_PROGRAMS) and the clusters' suite run, first; a whole run takes
# some 25 minutes here.
#
#   --no-install    skip tools/install-deps.sh
#   --build DIR     the build tree to use
#   --only PROGRAM  build and run only that program (e.g. bench_forward) and
#                   print its figures; the report file is left as it is
#   --out FILE      write the report there instead of docs/PERFORMANCE.md
#   --durable-only  run only the pass on durable servers and keep the
#                   throwaway servers' results of the last run in DIR (the
#                   report says when they were measured)
#   -- ARGS         more arguments for the programs (e.g. --benchmark_filter=...)
#
# The report is written even when a figure misses its bound; the exit status
# is non-zero then, and when a build or a program failed. The servers are
# stopped whatever happens.
#
# KESTO_SOURCE_DIR  source tree to build (default: this repository)
# KESTO_KEEP_TMP=1  keep the temp dir (server logs, ODBC files) afterwards
set -euo pipefail

TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$(cd "${KESTO_SOURCE_DIR:-$TOOLS/..}" && pwd)"

usage() {
  sed -n '2,51p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

install=1
durable_only=0
BUILD="$SRC/build"
ONLY=""
OUT="$SRC/docs/PERFORMANCE.md"
bench_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --build) [ $# -ge 2 ] || usage; BUILD="$2"; shift ;;
    --only) [ $# -ge 2 ] || usage; ONLY="$2"; shift ;;
    --out) [ $# -ge 2 ] || usage; OUT="$2"; shift ;;
    --durable-only) durable_only=1 ;;
    --) shift; bench_extra=("$@"); break ;;
    -h|--help) usage ;;
    *) echo "perf-report.sh: unknown argument: $1" >&2; usage ;;
  esac
  shift
done
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"
RESULTS="$BUILD/bench-results"
T_START=$SECONDS
# Their figures are about the database's commits: measured on durable
# servers as well.
DURABLE_PROGRAMS=" bench_batchwrite bench_pgshapes bench_report_copy bench_report_batch bench_report_tables bench_hosts "
# They need the failover pair or the clusters: they run first in the
# throwaway pass, with the clusters' failover suite, and the pair and the
# clusters are stopped before the other programs.
HA_PROGRAMS=" bench_failover bench_galera "


log() { printf '\n==> %s\n' "$*"; }

# --- servers: down with us whatever happens ----------------------------------
# shellcheck source-path=SCRIPTDIR source=lib/services.sh
. "$TOOLS/lib/services.sh"
TMP=""
RUNNING=""
on_exit() {
  if [ -n "$RUNNING" ]; then
    kill "$RUNNING" 2>/dev/null || true
    wait "$RUNNING" 2>/dev/null || true
  fi
  services_stop
  if [ -n "$TMP" ] && [ "${KESTO_KEEP_TMP:-0}" != 1 ]; then
    rm -rf "$TMP"
  elif [ -n "$TMP" ]; then
    echo "temp dir kept: $TMP"
  fi
}
trap on_exit EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the report, from the JSON of every program ------------------------------
# Reads REPORT_* from the environment; prints Markdown.
# Debian's own interpreter: matplotlib comes from its package
# (python3-matplotlib), which another python3 on PATH does not see.
write_report() {
  local py=python3
  [ ! -x /usr/bin/python3 ] || py=/usr/bin/python3
  "$py" "$TOOLS/lib/perf_report.py"
}

# The machine's steadiness: one fixed piece of CPU work timed ten times. On a
# machine shared with other work it varies, and every figure with it.
cpu_spread() {
  python3 -c '
import time
times = []
for _ in range(10):
    t0, s = time.perf_counter(), 0
    for k in range(1000000):
        s += k * k
    times.append(time.perf_counter() - t0)
print("{:.0f} to {:.0f} ms".format(min(times) * 1e3, max(times) * 1e3))'
}

# Busy and total CPU time of the whole machine so far, in clock ticks: over a
# program's run, how much else was going on besides it.
cpu_ticks() {
  awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat
}
cores_busy() {
  awk -v b0="$1" -v t0="$2" -v b1="$3" -v t1="$4" -v n="$(nproc)" \
    'BEGIN {printf "%.1f of %d cores busy", (t1 > t0 ? (b1 - b0) / (t1 - t0) * n : 0), n}'
}

# --- build --------------------------------------------------------------------
if [ "$install" -eq 1 ]; then
  log "install-deps"
  bash "$TOOLS/install-deps.sh"
fi
log "configure $BUILD"
(cd "$SRC" && cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_WERROR=ON -DKESTO_WITH_BENCH=ON) >"$BUILD/perf-report-configure.log" \
  || { cat "$BUILD/perf-report-configure.log"; exit 1; }
if [ -n "$ONLY" ]; then
  TARGETS=("$ONLY")
else
  mapfile -t TARGETS < <(cmake --build "$BUILD" --target help \
    | sed -n 's/^\(bench_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
fi
[ ${#TARGETS[@]} -gt 0 ] || { echo "perf-report.sh: no benchmark program in bench/" >&2; exit 1; }
log "build ${TARGETS[*]}"
# Each program on its own: one that does not build is reported, the others run.
BUILT=()
declare -A STATUS
for target in "${TARGETS[@]}"; do
  if cmake --build "$BUILD" -j"$(nproc)" --target "$target"; then
    BUILT+=("$target")
  else
    STATUS[$target]="build failed"
  fi
done
# The clusters' failover figures come from their suite, which measures them
# while it checks that nothing was lost (tools/lib/perf_failover.py): a whole
# run has it run on the clusters that the throwaway pass starts.
CLUSTERS=0
if [ -z "$ONLY" ] && [ "$durable_only" -eq 0 ]; then
  if cmake --build "$BUILD" -j"$(nproc)" --target test_ha_clusters ZUREXTDB_KESTO; then
    CLUSTERS=1
  else
    STATUS[test_ha_clusters]="build failed"
  fi
fi
T_BUILT=$SECONDS

# --- run ----------------------------------------------------------------------
TMP="$(mktemp -d "${TMPDIR:-/tmp}/kesto-perf.XXXXXX")"
# As root the servers run as the postgres and mysql users: the Galera
# cluster's HAProxy health check, run as mysql, fails under a dir that only
# lets them pass through (mktemp's 0700 with o+x), and the cluster never
# comes up.
chmod 0755 "$TMP"
mkdir -p "$TMP/xdg" "$RESULTS/durable"
# No figure of an earlier run may pass for one of this run.
if [ -n "$ONLY" ]; then
  rm -f "$RESULTS/${ONLY#bench_}.json" "$RESULTS/durable/${ONLY#bench_}.json"
elif [ "$durable_only" -eq 1 ]; then
  rm -f "$RESULTS"/durable/*.json
  REPORT_EARLIER="$(ls -t "$RESULTS"/*.json 2>/dev/null | tail -n 1)"
  [ -n "$REPORT_EARLIER" ] || { echo "perf-report.sh: no earlier results in $RESULTS" >&2; exit 1; }
  export REPORT_EARLIER="the throwaway servers' figures are those of the run that ended at $(date -u -r "$(ls -t "$RESULTS"/*.json | head -n 1)" '+%Y-%m-%d %H:%M UTC') (first program done $(date -u -r "$REPORT_EARLIER" '+%H:%M UTC')), in the same build tree; this run measured the durable servers'"
else
  rm -f "$RESULTS"/*.json "$RESULTS"/durable/*.json
fi
export XDG_CONFIG_HOME="$TMP/xdg"
export QT_QPA_PLATFORM=offscreen

# Seconds of each stage of the last runs, by stage, in DIR: this run's
# duration is estimated from them before it starts.
DURATIONS="$RESULTS/durations.txt"
declare -A LAST_TOOK TOOK
if [ -f "$DURATIONS" ]; then
  while read -r secs stage; do LAST_TOOK[$stage]=$secs; done <"$DURATIONS"
fi
# When a stage was never timed here: what it takes on a 15-core machine.
guess() {
  case "$1" in
    clusters) echo 600 ;;
    "servers "*) echo 30 ;;
    *) echo 120 ;;
  esac
}
took() { TOOK[$1]=$2; }

# pass_start DIR LABEL: servers in DIR, with the pair and the clusters when
# SERVICES_WANT_HA=1.
pass_start() {
  local dir="$1" label="$2" t0=$SECONDS
  mkdir -p "$dir"
  log "servers and ODBC configuration in $dir ($label)"
  HA_UP=$SERVICES_WANT_HA
  if ! services_start "$dir"; then
    # Without the pair or a cluster the other programs can still be
    # measured: the servers once more without them, the rest marked.
    [ "$SERVICES_WANT_HA" = 1 ] || exit 1
    echo "perf-report.sh: going on without the failover pair and the clusters" >&2
    services_stop
    unset "${!KESTO_TEST_HA_@}" "${!KESTO_TEST_PATRONI_@}" "${!KESTO_TEST_GALERA_@}"
    rm -rf "$dir" && mkdir -p "$dir"
    SERVICES_WANT_HA=0 services_start "$dir" || exit 1
    HA_UP=0
  fi
  services_check || exit 1
  export KESTO_TEST_TMPDIR="$dir" KESTO_BENCH_TMPDIR="$dir"
  [ -n "$PG_VERSION" ] || PG_VERSION="$($KESTO_TEST_PSQL -At -c 'SHOW server_version')"
  took "servers $label" $((SECONDS - t0))
}

# run_programs DIR OUT LABEL PROGRAMS...: each program's results in OUT, its
# status under LABEL, on the servers that pass_start started in DIR.
run_programs() {
  local dir="$1" out="$2" label="$3" target name t0 rc busy0 total0 busy1 total1
  shift 3
  mkdir -p "$out"
  for target in "$@"; do
    name="${target#bench_}"
    log "$target ($label)"
    t0=$SECONDS rc=0
    read -r busy0 total0 < <(cpu_ticks)
    # In the background, so that a signal is acted on at once (bash runs traps
    # only between commands) and the exit trap can end the program first.
    (cd "$dir" && exec "$BUILD/bin/$target" --benchmark_out="$out/$name.json" \
      --benchmark_out_format=json --benchmark_color=false "${bench_extra[@]}") \
      > >(tee "$out/$name.log") 2>&1 &
    RUNNING=$!
    wait "$RUNNING" || rc=$?
    RUNNING=""
    read -r busy1 total1 < <(cpu_ticks)
    STATUS[$label $target]="exit $rc after $((SECONDS - t0)) s, the machine $(cores_busy "$busy0" "$total0" "$busy1" "$total1") on average"
    # A program run on a part of its cases tells nothing of its whole run.
    [ ${#bench_extra[@]} -gt 0 ] || took "$label $target" $((SECONDS - t0))
  done
}

run_clusters() {
  local dir="$1" t0=$SECONDS
  log "test_ha_clusters"
  (cd "$dir" && KESTO_BUILD_DIR="$BUILD" KESTO_SOURCE_DIR="$SRC" exec "$BUILD/bin/test_ha_clusters") \
    > >(tee "$RESULTS/clusters.log") 2>&1 &
  RUNNING=$!
  wait "$RUNNING" || STATUS[test_ha_clusters]="exit $? (the clusters' failover suite failed)"
  RUNNING=""
  took clusters $((SECONDS - t0))
}

PG_VERSION="" HA_UP=0
THROWAWAY_HA=() THROWAWAY=() DURABLE=()
for target in "${BUILT[@]}"; do
  if [ -n "$ONLY" ] && [ "${KESTO_DURABLE:-0}" = 1 ]; then
    DURABLE+=("$target")
    continue
  fi
  if [ "$durable_only" -eq 0 ]; then
    case "$HA_PROGRAMS" in
      *" $target "*) THROWAWAY_HA+=("$target") ;;
      *) THROWAWAY+=("$target") ;;
    esac
  fi
  [ -n "$ONLY" ] || case "$DURABLE_PROGRAMS" in *" $target "*) DURABLE+=("$target") ;; esac
done

# The estimate: every stage this run has, at what it took last time.
STAGES=()
want_ha=0
[ ${#THROWAWAY_HA[@]} -eq 0 ] && [ "$CLUSTERS" -eq 0 ] || want_ha=1
[ $((${#THROWAWAY_HA[@]} + ${#THROWAWAY[@]} + CLUSTERS)) -eq 0 ] || STAGES+=("servers throwaway")
[ "$CLUSTERS" -eq 0 ] || STAGES+=(clusters)
for target in "${THROWAWAY_HA[@]}" "${THROWAWAY[@]}"; do STAGES+=("throwaway $target"); done
[ ${#DURABLE[@]} -eq 0 ] || STAGES+=("servers durable")
for target in "${DURABLE[@]}"; do STAGES+=("durable $target"); done
estimate=0 untimed=0
for stage in "${STAGES[@]}"; do
  if [ -n "${LAST_TOOK[$stage]:-}" ]; then
    estimate=$((estimate + LAST_TOOK[$stage]))
  else
    estimate=$((estimate + $(guess "$stage"))) untimed=$((untimed + 1))
  fi
done
log "estimated duration: about $(((estimate + 30) / 60)) min for ${#STAGES[@]} stages after the build ($untimed never timed here, guessed), from $DURATIONS"

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)" SPREAD_BEFORE="$(cpu_spread)"
if [ "${#STAGES[@]}" -gt 0 ] && [ "${STAGES[0]}" = "servers throwaway" ]; then
  KESTO_DURABLE=0 SERVICES_WANT_HA=$want_ha pass_start "$TMP/throwaway" throwaway
  if [ "$HA_UP" = 1 ]; then
    [ ${#THROWAWAY_HA[@]} -eq 0 ] || run_programs "$TMP/throwaway" "$RESULTS" throwaway "${THROWAWAY_HA[@]}"
    if [ "$CLUSTERS" -eq 1 ]; then
      rm -f "$RESULTS/clusters.log"
      run_clusters "$TMP/throwaway"
    fi
  else
    for target in "${THROWAWAY_HA[@]}"; do STATUS[throwaway $target]="not run: the pair or a cluster did not start"; done
    [ "$CLUSTERS" -eq 0 ] || STATUS[test_ha_clusters]="not run: a cluster did not start"
  fi
  # The other programs, and the durable pass, without the pair's variables.
  services_stop_ha
  unset "${!KESTO_TEST_HA_@}" "${!KESTO_TEST_PATRONI_@}" "${!KESTO_TEST_GALERA_@}"
  [ ${#THROWAWAY[@]} -eq 0 ] || run_programs "$TMP/throwaway" "$RESULTS" throwaway "${THROWAWAY[@]}"
  services_stop
fi
if [ ${#DURABLE[@]} -gt 0 ]; then
  KESTO_DURABLE=1 SERVICES_WANT_HA=0 pass_start "$TMP/durable" durable
  run_programs "$TMP/durable" "$RESULTS/durable" durable "${DURABLE[@]}"
  services_stop
fi
# This run's times over the last runs', stage by stage.
for stage in "${!TOOK[@]}"; do LAST_TOOK[$stage]=${TOOK[$stage]}; done
for stage in "${!LAST_TOOK[@]}"; do echo "${LAST_TOOK[$stage]} $stage"; done | sort -k2 >"$DURATIONS"
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)" SPREAD_AFTER="$(cpu_spread)"

# --- report -------------------------------------------------------------------
status_lines=""
for target in "${TARGETS[@]}"; do
  for label in throwaway durable; do
    [ -z "${STATUS[$label $target]:-}" ] || status_lines+="$target ($label servers): ${STATUS[$label $target]}"$'\n'
  done
  [ -z "${STATUS[$target]:-}" ] || status_lines+="$target: ${STATUS[$target]}"$'\n'
done
[ -z "${STATUS[test_ha_clusters]:-}" ] || status_lines+="test_ha_clusters: ${STATUS[test_ha_clusters]}"$'\n'
dirty=""
git -C "$SRC" diff --quiet HEAD 2>/dev/null || dirty=" with uncommitted changes"
export REPORT_RESULTS="$RESULTS" REPORT_RESULTS_SHOWN="${RESULTS#"$SRC"/}" REPORT_DOCS="$(dirname "$OUT")"
export REPORT_PLOTS="$(dirname "$OUT")" REPORT_DURABLE_ONLY="$([ -n "$ONLY" ] && echo "${KESTO_DURABLE:-0}" || echo 0)"
export REPORT_ONLY="${ONLY#bench_}" REPORT_STATUS="$status_lines"
export REPORT_MACHINE="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(free -g | awk '/^Mem:/ {print $2}') GiB, Linux $(uname -r), Debian $(cat /etc/debian_version 2>/dev/null || echo '?')"
export REPORT_SOFTWARE="PostgreSQL $PG_VERSION (psqlODBC $(dpkg-query -W -f='${Version}' odbc-postgresql 2>/dev/null)), SQLite $(sqlite3 --version | cut -d' ' -f1) (sqliteodbc $(dpkg-query -W -f='${Version}' libsqliteodbc 2>/dev/null)), unixODBC $(dpkg-query -W -f='${Version}' unixodbc 2>/dev/null), $(c++ --version | head -n 1), our code RelWithDebInfo, Google Benchmark from Debian (which calls itself a debug build: that is its own timing loop)"
export REPORT_DATE="$(date -u '+%Y-%m-%d %H:%M UTC')"
export REPORT_COMMIT="$(git -C "$SRC" rev-parse --short HEAD 2>/dev/null || echo unknown)$dirty"
export REPORT_LOAD="load average $LOAD_BEFORE before the programs, $LOAD_AFTER after"
export REPORT_SPREAD="$SPREAD_BEFORE before the programs, $SPREAD_AFTER after"
if [ -z "$ONLY" ] && [ "$durable_only" -eq 0 ]; then
  REPORT_MINUTES="$(((SECONDS - T_START + 30) / 60))"
else
  # A partial run: what a whole one takes, from the stages' last times.
  REPORT_MINUTES="$(awk -v b=$((T_BUILT - T_START)) '{s += $1} END {printf "%d", (s + b + 30) / 60}' "$DURATIONS" 2>/dev/null || echo "?")"
fi
export REPORT_MINUTES
# Exit 0: every bound kept; 10: a bound missed or a figure not measured (the
# report is complete all the same); anything else: no report.
rc=0
if [ -n "$ONLY" ]; then
  write_report || rc=$?
else
  mkdir -p "$(dirname "$OUT")"
  write_report >"$OUT.new" || rc=$?
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 10 ]; then
    mv "$OUT.new" "$OUT"
    echo "report written to $OUT"
  else
    rm -f "$OUT.new"
    echo "perf-report.sh: the report could not be made; $OUT left as it was" >&2
  fi
fi
for key in "${!STATUS[@]}"; do
  case "${STATUS[$key]}" in "exit 0 "*) ;; *) rc=1 ;; esac
done
[ "$rc" -eq 0 ] || echo "perf-report.sh: a program failed or a bound was missed (see above)" >&2
echo "perf-report.sh: took $(((SECONDS - T_START + 30) / 60)) min (estimated: $(((estimate + T_BUILT - T_START + 30) / 60)))"
exit "$rc"
