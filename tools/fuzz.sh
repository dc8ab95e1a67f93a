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
failed=0
for t in "${TARGETS[@]}"; do
  name="${t#fuzz_}"
  seeds="$ROOT/tests/fuzz/corpus/$name"
  corpus="$work/$name"
  crashes="$BUILD/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  # Crashes found earlier are seeds of their own: they must keep passing.
  if ! "$BUILD/bin/$t" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=0 \
      -artifact_prefix="$crashes/" "$corpus" "$seeds" >"$work/$t.log" 2>&1; then
    echo "fuzz: $t FAILED (inputs in $crashes)"; tail -30 "$work/$t.log"; failed=1
  else
    echo "fuzz: $t ok ($(grep -c . <(ls "$corpus")) corpus entries after ${SECONDS_PER_TARGET}s)"
  fi
done
exit "$failed"
