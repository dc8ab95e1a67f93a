#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on
# its seed corpus; a crash leaves its input in the crash folder and fails.
#   tools/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET="${1:-30}"
BUILD="$ROOT/build-fuzz"
TARGETS=(fuzz_profile fuzz_protect fuzz_nameid fuzz_datetime fuzz_csv)

mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTO_FUZZ=ON \
  -DKESTO_WITH_BENCH=OFF >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGETS[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/xdg"
# fuzz_one TARGET: one target for its time; its verdict in $work/TARGET.result.
fuzz_one() {
  local t="$1" name="${1#fuzz_}"
  local seeds="$ROOT/tests/fuzz/corpus/$name" corpus="$work/$name" crashes="$BUILD/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  # Crashes found earlier are seeds of their own: they must keep passing.
  if ! "$BUILD/bin/$t" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=0 \
      -artifact_prefix="$crashes/" "$corpus" "$seeds" >"$work/$t.log" 2>&1; then
    { echo "fuzz: $t FAILED (inputs in $crashes)"; tail -30 "$work/$t.log"; } >"$work/$t.result"
    return 1
  fi
  echo "fuzz: $t ok ($(grep -c . <(ls "$corpus")) corpus entries after ${SECONDS_PER_TARGET}s)" \
    >"$work/$t.result"
}

# A target keeps one core busy: as many at a time as there are cores.
failed=0
running=0
for t in "${TARGETS[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for t in "${TARGETS[@]}"; do cat "$work/$t.result"; done
exit "$failed"
