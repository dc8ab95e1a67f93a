#!/usr/bin/env bash
# The project's main command: builds the host and the plug-in and runs the
# demo.
#
#   tools/run.sh [ARGS...]
#
# Installs what is missing (tools/install-deps.sh; skipped with
# KESTO_NO_INSTALL=1), configures and builds build-run/ (Release, with the
# GUI, without benchmarks; only the targets zurhost and ZUREXTDB_KESTO), then
# runs "zurhost demo --workdir DIR ARGS...". DIR is $KESTO_WORKDIR, by
# default ./kesto-work in the current directory.
set -euo pipefail

TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$(cd "${KESTO_SOURCE_DIR:-$TOOLS/..}" && pwd)"
# Resolved before any cd, so a relative KESTO_WORKDIR means the caller's dir.
WORKDIR="${KESTO_WORKDIR:-$PWD/kesto-work}"

if [ "${KESTO_NO_INSTALL:-0}" != 1 ]; then
  bash "$TOOLS/install-deps.sh"
fi

cd "$SRC"
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTO_WITH_BENCH=OFF
# Only what the demo runs: the tests and benchmarks would double the build
# time on a small machine.
cmake --build build-run -j"$(nproc)" --target zurhost ZUREXTDB_KESTO

# The top-level CMakeLists gathers every executable in bin/.
HOST=build-run/bin/zurhost
[ -x "$HOST" ] || { echo "run.sh: no zurhost executable in build-run" >&2; exit 1; }

exec "$HOST" demo --workdir "$WORKDIR" "$@"
