#!/usr/bin/env bash
# The project's benchmark command.
#
#   tools/bench.sh [--no-install] [--build DIR] [-- BENCHMARK_ARGS...]
#
# Installs what is missing (tools/install-deps.sh), builds the benchmark
# programs of bench/ in DIR (default build/, configured as tools/test.sh
# configures it), starts throwaway PostgreSQL and MariaDB servers and a
# private unixODBC configuration in a temp dir (tools/lib/services.sh), and
# runs every program against them, one after the other (they measure time:
# nothing else of ours runs meanwhile).
#
# DIR/bench-results/NAME.json  Google Benchmark's JSON output of bench_NAME
# DIR/bench-results/NAME.log   its console output
# DIR/bench-results/NAME.txt   the figures it prints after its table
#                              (measured ratios beside their bounds)
#
# The figures are printed at the end as well. Exits non-zero when a build
# failed, a program failed, or a figure missed its bound.
#
#   --no-install  skip tools/install-deps.sh
#   --build DIR   the build tree to use
#   -- ARGS       more arguments for every program (e.g. --benchmark_filter=Push)
#
# KESTO_SOURCE_DIR  source tree to build (default: this repository)
# KESTO_KEEP_TMP=1  keep the temp dir (server logs, ODBC files) afterwards
set -euo pipefail

TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$(cd "${KESTO_SOURCE_DIR:-$TOOLS/..}" && pwd)"

usage() {
  sed -n '2,27p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

install=1
BUILD="$SRC/build"
bench_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --build)
      [ $# -ge 2 ] || usage
      BUILD="$2"; shift ;;
    --) shift; bench_extra=("$@"); break ;;
    -h|--help) usage ;;
    *) echo "bench.sh: unknown argument: $1" >&2; usage ;;
  esac
  shift
done
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"
RESULTS="$BUILD/bench-results"

log() { printf '\n==> %s\n' "$*"; }

# --- temp dir and servers, the way tools/test.sh sets them up ---------------
# shellcheck source-path=SCRIPTDIR source=lib/services.sh
. "$TOOLS/lib/services.sh"
TMP=""

on_exit() {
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

# --- build --------------------------------------------------------------------
if [ "$install" -eq 1 ]; then
  log "install-deps"
  bash "$TOOLS/install-deps.sh"
fi

log "configure $BUILD"
(cd "$SRC" && cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_WERROR=ON -DKESTO_WITH_BENCH=ON)

# Only the benchmark programs: a suite that does not build has no say here.
mapfile -t TARGETS < <(cmake --build "$BUILD" --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
[ ${#TARGETS[@]} -gt 0 ] || { echo "bench.sh: no benchmark program in bench/" >&2; exit 1; }
log "build ${TARGETS[*]}"
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGETS[@]}"

# --- run ----------------------------------------------------------------------
TMP="$(mktemp -d "${TMPDIR:-/tmp}/kesto-bench.XXXXXX")"
mkdir -p "$TMP/xdg" "$RESULTS"
log "servers and ODBC configuration in $TMP"
services_start "$TMP"
services_check

export KESTO_TEST_TMPDIR="$TMP" KESTO_BENCH_TMPDIR="$TMP"
export XDG_CONFIG_HOME="$TMP/xdg"
export QT_QPA_PLATFORM=offscreen

FAILED=()
for target in "${TARGETS[@]}"; do
  name="${target#bench_}"
  log "$target"
  rc=0
  # From the temp dir: whatever a program leaves in its working directory
  # goes with it.
  (cd "$TMP" && "$BUILD/bin/$target" --benchmark_out="$RESULTS/$name.json" \
    --benchmark_out_format=json --benchmark_color=false "${bench_extra[@]}") \
    2>&1 | tee "$RESULTS/$name.log" || rc=$?
  # The figures: a heading that ends in "figures ...:" and the indented lines
  # under it.
  awk '/^[^ ].* figures( |:)/ {on = 1; print; next} on && /^  / {print; next} {on = 0}' \
    "$RESULTS/$name.log" >"$RESULTS/$name.txt"
  [ "$rc" -eq 0 ] || FAILED+=("$target")
done

services_stop

echo
echo "==================== figures ===================="
for target in "${TARGETS[@]}"; do
  name="${target#bench_}"
  if [ -s "$RESULTS/$name.txt" ]; then
    cat "$RESULTS/$name.txt"
  else
    echo "$target: no figures printed"
  fi
done
echo "results in $RESULTS"
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "FAILED or bound missed: ${FAILED[*]}"
  exit 1
fi
