#!/usr/bin/env bash
# The project's test command.
#
#   tools/test.sh [--quick] [--no-install] [-L REGEX] [-- CTEST_ARGS...]
#
# Installs what is missing (tools/install-deps.sh), builds three trees
# (build/ first, then build-asan/ and build-tsan/ at low priority while
# build/'s suites run), starts throwaway PostgreSQL and MariaDB servers and
# a private unixODBC configuration in a temp dir (tools/lib/services.sh),
# and runs the suites of each tree with ctest against them. Prints one summary line per tree and, last,
# "N passed, N failed" over all ctest runs. Exits non-zero when any stage
# failed.
#
#   --quick       only build/ (no sanitizer trees)
#   --no-install  skip tools/install-deps.sh
#   -L REGEX      run only tests whose labels match REGEX as well
#   -- ARGS       more arguments for every ctest run (e.g. -R NAME)
#
# KESTO_SOURCE_DIR  source tree to build (default: this repository)
# KESTO_KEEP_TMP=1  keep the temp dir (server logs, ODBC files) after a green
#                   run; it is always kept after a failed one
set -euo pipefail

TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$(cd "${KESTO_SOURCE_DIR:-$TOOLS/..}" && pwd)"
JOBS="$(nproc)"
# The suites spend most of their time waiting (for servers, time-outs,
# reconnects, a cluster's election): run two at a time on a 2-core machine,
# they kept its cores 10 to 30 % busy. Four at a time at the least.
CTEST_JOBS="$JOBS"
[ "$CTEST_JOBS" -ge 4 ] || CTEST_JOBS=4

usage() {
  sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

quick=0
install=1
user_labels=""
ctest_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --no-install) install=0 ;;
    -L|--label-regex)
      [ $# -ge 2 ] || usage
      user_labels="$2"; shift ;;
    -L*) user_labels="${1#-L}" ;;
    --label-regex=*) user_labels="${1#*=}" ;;
    --) shift; ctest_extra=("$@"); break ;;
    -h|--help) usage ;;
    *) echo "test.sh: unknown argument: $1" >&2; usage ;;
  esac
  shift
done

# --- the trees --------------------------------------------------------------
# Each tree: its cmake options, the labels its ctest run selects, the labels
# that must have at least one test there, and labels that may be empty.
TREES=(build)
[ "$quick" -eq 1 ] || TREES+=(build-asan build-tsan)

declare -A CMAKE_ARGS RUN_LABELS MUST_LABELS MAY_LABELS SKIP_LABELS
CMAKE_ARGS[build]="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_WERROR=ON -DKESTO_WITH_BENCH=ON"
RUN_LABELS[build]="unit|sqlite|pg|mariadb|gui|e2e|fault|ha"
MUST_LABELS[build]="unit sqlite pg mariadb gui e2e ha"
MAY_LABELS[build]="fault"

# Sanitizer trees leave out the GUI and the benchmarks: they add build time
# on a 2-core machine and nothing the sanitizers need to look at.
CMAKE_ARGS[build-asan]="-DCMAKE_BUILD_TYPE=Debug -DKESTO_WERROR=ON -DKESTO_SANITIZE=address,undefined -DKESTO_WITH_BENCH=OFF"
RUN_LABELS[build-asan]="unit|sqlite|pg|mariadb|fault"
MUST_LABELS[build-asan]="unit sqlite pg mariadb"
MAY_LABELS[build-asan]=""
# Suites that spend minutes waiting on the wall clock (outages, hung
# servers) run in build/ only: the sanitizers would see the same code paths
# that the shorter fault suites already take them through.
SKIP_LABELS[build-asan]="slow"

CMAKE_ARGS[build-tsan]="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_WERROR=ON -DKESTO_SANITIZE=thread -DKESTO_WITH_BENCH=OFF"
RUN_LABELS[build-tsan]="tsan"
MUST_LABELS[build-tsan]="tsan"
MAY_LABELS[build-tsan]=""

# With -L only the labels it matches are expected; a tree none of whose
# labels it matches is not even built.
wanted() {
  [ -z "$user_labels" ] || [[ "$1" =~ $user_labels ]]
}

# --- bookkeeping ------------------------------------------------------------
declare -A RESULT   # "tree/stage" -> ok | FAILED | skipped | text
declare -A LATER_PID  # tree -> pid of its background stages, until waited for
FAILED_STAGES=()
TOTAL_PASSED=0
TOTAL_FAILED=0

log() { printf '\n==> %s\n' "$*"; }

# run_stage KEY CMD...: runs CMD, records ok/FAILED and the time it took.
# Never stops the script: every stage's result goes into the summary.
run_stage() {
  local key="$1" t0=$SECONDS
  shift
  log "$key: $*"
  if "$@"; then
    RESULT[$key]="ok ($((SECONDS - t0))s)"
  else
    RESULT[$key]="FAILED ($((SECONDS - t0))s)"
    FAILED_STAGES+=("$key")
  fi
}

failed() {
  case "${RESULT[$1]:-}" in FAILED*) return 0 ;; *) return 1 ;; esac
}

# --- temp dir, servers, ODBC ------------------------------------------------
# shellcheck source-path=SCRIPTDIR source=lib/services.sh
. "$TOOLS/lib/services.sh"
TMP=""

# kill_tree PID: that process and everything it started, children first
# stopped from starting more.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
  kill -CONT "$1" 2>/dev/null || true
}

# Whatever happens (a failed stage, set -e, Ctrl-C, a kill), the servers go
# down with us. Signals are turned into exits so that the EXIT trap runs.
on_exit() {
  # The background ctest of the cluster suites first, by its pid.
  [ -z "${CLUSTER_CTEST:-}" ] || kill "$CLUSTER_CTEST" 2>/dev/null || true
  local pid
  for pid in "${LATER_PID[@]}"; do kill_tree "$pid"; done
  services_stop
  if [ -n "$TMP" ] && [ "${REMOVE_TMP:-0}" -eq 1 ]; then
    rm -rf "$TMP"
  fi
}
trap on_exit EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- per tree ---------------------------------------------------------------
configure_tree() {
  local tree="$1" args
  read -r -a args <<<"${CMAKE_ARGS[$tree]}"
  (cd "$SRC" && cmake -S . -B "$tree" -G Ninja "${args[@]}")
}

# The programs that a tree's labels run, as build targets: the sanitizer
# trees build only these, the plug-in they load and the host they start. On a
# 2-core machine the rest (windowed host suites, tools) costs minutes and
# holds nothing their labels look at.
tree_targets() {
  local tree="$1" sel=(-L "${RUN_LABELS[$1]}")
  [ -z "$user_labels" ] || sel+=(-L "$user_labels")
  [ -z "${SKIP_LABELS[$tree]:-}" ] || sel+=(-LE "${SKIP_LABELS[$tree]}")
  # ctest selects by label; before the first build it knows no test's
  # program, which the generated test files name.
  ctest --test-dir "$SRC/$tree" --show-only=json-v1 "${sel[@]}" | python3 -c '
import glob, json, os, re, sys
tree, bindir = sys.argv[1], sys.argv[2]
program = {}
for path in glob.glob(os.path.join(tree, "**", "CTestTestfile.cmake"), recursive=True):
    with open(path) as f:
        for name, command in re.findall(r"add_test\(\[=\[(.+?)\]=\] \"([^\"]+)\"", f.read()):
            program[name] = command
names = {"ZUREXTDB_KESTO", "zurhost"}
for test in json.load(sys.stdin).get("tests", []):
    command = program.get(test["name"], "")
    if os.path.dirname(command) == bindir:
        names.add(os.path.basename(command))
print(" ".join(sorted(names)))' "$SRC/$tree" "$SRC/$tree/bin"
}

build_tree() {
  local tree="$1" targets=()
  if [ "$tree" = build ]; then
    (cd "$SRC" && cmake --build "$tree" -j"$JOBS")
    return
  fi
  read -r -a targets <<<"$(tree_targets "$tree")"
  [ ${#targets[@]} -gt 2 ] || { echo "test.sh: no test programs for $tree" >&2; return 1; }
  (cd "$SRC" && cmake --build "$tree" -j"$JOBS" --target "${targets[@]}")
}

# ThreadSanitizer cannot map its shadow memory when the kernel randomises
# mmap with more bits than it expects (newer kernels); without address space
# randomisation it always can, so its run goes through setarch -R.
no_aslr() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

# The cluster suites spend nearly all their time waiting for a cluster to
# elect a leader or form a component: they run in a ctest of their own, in the
# background from the start of build/'s run, instead of holding two of its
# job slots for minutes.
CLUSTER_SUITES='^ha_(patroni|galera)$'

# count_ctest OUT: "passed failed" from a ctest log ("100% tests passed, 0
# tests failed out of 7"; "0 0" when no test ran).
count_ctest() {
  local line
  line="$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' <<<"$line" | awk '{print $1 - $2, $2}'
  else
    echo 0 0
  fi
}

test_tree() {
  local tree="$1" out="$TMP/ctest-$1.log" rc=0 crc=0 passed failed_n cp=0 cf=0 cpid=""
  local sel=(-L "${RUN_LABELS[$tree]}")
  # ctest requires a test to match every -L given.
  [ -z "$user_labels" ] || sel+=(-L "$user_labels")
  [ -z "${SKIP_LABELS[$tree]:-}" ] || sel+=(-LE "${SKIP_LABELS[$tree]}")
  local base=(ctest --test-dir "$SRC/$tree" --output-on-failure --timeout 900 "${sel[@]}")
  local cmd=("${base[@]}" -j"$CTEST_JOBS" "${ctest_extra[@]}")
  if [ "$tree" = build ] && [ "$SERVICES_WANT_HA" = 1 ]; then
    echo "${base[*]} -R '$CLUSTER_SUITES' (in the background)"
    "${base[@]}" -j2 -R "$CLUSTER_SUITES" "${ctest_extra[@]}" >"$TMP/ctest-clusters.log" 2>&1 &
    cpid=$!
    CLUSTER_CTEST=$cpid
    cmd+=(-E "$CLUSTER_SUITES")
  fi
  [ "$tree" != build-tsan ] || cmd=(no_aslr "${cmd[@]}")
  echo "${cmd[*]}"
  "${cmd[@]}" 2>&1 | tee "$out" || rc=$?
  read -r passed failed_n < <(count_ctest "$out")
  if [ -n "$cpid" ]; then
    wait "$cpid" || crc=$?
    CLUSTER_CTEST=""
    cat "$TMP/ctest-clusters.log"
    read -r cp cf < <(count_ctest "$TMP/ctest-clusters.log")
    passed=$((passed + cp)) failed_n=$((failed_n + cf))
    [ "$crc" -eq 0 ] || rc="$crc"
  fi
  TOTAL_PASSED=$((TOTAL_PASSED + passed))
  TOTAL_FAILED=$((TOTAL_FAILED + failed_n))
  RESULT[$tree/count]="$passed passed, $failed_n failed"
  [ "$rc" -eq 0 ] && [ "$failed_n" -eq 0 ]
}

count_label() {
  ctest --test-dir "$SRC/$1" -N -L "^$2\$" 2>/dev/null \
    | sed -n 's/^Total Tests: \([0-9][0-9]*\).*/\1/p' | tail -n 1
}

# A suite that silently stopped being registered (a typo in a label, a
# disabled option) must not pass as "0 failed".
check_labels() {
  local tree="$1" l n ok=0 report=""
  for l in ${MUST_LABELS[$tree]}; do
    wanted "$l" || continue
    n="$(count_label "$tree" "$l")"
    n="${n:-0}"
    report+=" $l=$n"
    if [ "$n" -eq 0 ]; then
      echo "test.sh: ERROR: no test with label '$l' in $tree" >&2
      ok=1
    fi
  done
  for l in ${MAY_LABELS[$tree]}; do
    wanted "$l" || continue
    n="$(count_label "$tree" "$l")"
    n="${n:-0}"
    report+=" $l=$n"
    [ "$n" -gt 0 ] || echo "test.sh: warning: no test with label '$l' in $tree" >&2
  done
  RESULT[$tree/labelcounts]="${report# }"
  return "$ok"
}

tree_wanted() {
  local l
  for l in ${MUST_LABELS[$1]} ${MAY_LABELS[$1]}; do
    wanted "$l" && return 0
  done
  return 1
}

# --- main -------------------------------------------------------------------
echo "test.sh: source $SRC, $JOBS jobs, trees: ${TREES[*]}${user_labels:+, labels ~ $user_labels}"

if [ "$install" -eq 1 ]; then
  run_stage setup/install-deps bash "$TOOLS/install-deps.sh"
else
  RESULT[setup/install-deps]=skipped
fi

TMP="$(mktemp -d "${TMPDIR:-/tmp}/kesto-test.XXXXXX")"

RUN_TREES=()
for tree in "${TREES[@]}"; do
  if ! tree_wanted "$tree"; then
    RESULT[$tree/skip]="skipped: no label of it matches -L $user_labels"
    continue
  fi
  RUN_TREES+=("$tree")
done

# build/ is built first. The sanitizer trees are built behind it at the
# lowest priority while build/'s suites run, which mostly wait on servers and
# time-outs and leave the cores idle. The database suites of one tree run one
# at a time (they share its servers), so build-asan's run at once on servers
# of their own (DIR/apart-build-asan) beside build/'s instead of queueing
# behind them; build-tsan's, which keep the cores busy, follow build/'s on
# the common servers.
APART_TREES=" build-asan "

# later_tree TREE: its configure and build stages, their results in
# DIR/build-TREE.STAGE; for a tree apart, then its suites on its own servers,
# their result in DIR/tests-TREE.
later_tree() {
  local tree="$1" stage t0 dir rc
  for stage in configure build; do
    t0=$SECONDS
    if ( renice -n 19 -p "$BASHPID" >/dev/null && "${stage}_tree" "$tree" ) >>"$TMP/build-$tree.log" 2>&1; then
      echo "ok ($((SECONDS - t0))s, beside build/'s suites)" >"$TMP/build-$tree.$stage"
    else
      echo "FAILED ($((SECONDS - t0))s)" >"$TMP/build-$tree.$stage"
      return 1
    fi
  done
  case "$APART_TREES" in *" $tree "*) ;; *) return 0 ;; esac
  dir="$TMP/apart-$tree"
  mkdir -p "$dir/xdg"
  t0=$SECONDS
  rc=0
  (
    trap services_stop EXIT
    trap 'exit 143' TERM HUP INT
    # Nothing of the common servers carries over: not their variables, not
    # the record of what to stop.
    # shellcheck disable=SC2046
    unset $(compgen -v KESTO_TEST_) ODBCINI ODBCSYSINI
    SERVICES_WANT_HA=0 SERVICES_PG=0 SERVICES_MARIADB=0 SERVICES_HA=0 SERVICES_CLUSTERS=0
    services_start "$dir" && services_check || exit 3
    # shellcheck disable=SC2030 # for this tree's suites alone
    export KESTO_TEST_TMPDIR="$dir" XDG_CONFIG_HOME="$dir/xdg"
    TOTAL_PASSED=0 TOTAL_FAILED=0
    test_tree "$tree" || rc=$?
    echo "$rc ${TOTAL_PASSED} ${TOTAL_FAILED}" >"$dir/result"
    exit "$rc"
  ) >"$TMP/tests-$tree.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - t0))" >"$TMP/tests-$tree"
}

# collect_later TREE: the results of its background stages and their output.
collect_later() {
  local tree="$1" stage rc secs passed failed_n
  for stage in configure build; do
    [ -f "$TMP/build-$tree.$stage" ] || break
    RESULT[$tree/$stage]="$(cat "$TMP/build-$tree.$stage")"
    case "${RESULT[$tree/$stage]}" in FAILED*) FAILED_STAGES+=("$tree/$stage") ;; esac
  done
  log "$tree/configure, $tree/build (in the background)"
  cat "$TMP/build-$tree.log" 2>/dev/null || true
  [ -n "${RESULT[$tree/configure]:-}" ] || RESULT[$tree/configure]="FAILED (did not run)"
  if ! failed "$tree/configure" && [ -z "${RESULT[$tree/build]:-}" ]; then
    RESULT[$tree/build]="FAILED (did not run)"
    FAILED_STAGES+=("$tree/build")
  fi
  [ -f "$TMP/tests-$tree" ] || return 0
  log "$tree/tests (on servers of its own, beside build/'s suites)"
  cat "$TMP/tests-$tree.log"
  read -r rc secs <"$TMP/tests-$tree"
  if [ -f "$TMP/apart-$tree/result" ]; then
    read -r _ passed failed_n <"$TMP/apart-$tree/result"
    TOTAL_PASSED=$((TOTAL_PASSED + passed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed_n))
    RESULT[$tree/count]="$passed passed, $failed_n failed"
  fi
  if [ "$rc" -eq 0 ]; then
    RESULT[$tree/tests]="ok (${secs}s)"
  else
    RESULT[$tree/tests]="FAILED (${secs}s)"
    FAILED_STAGES+=("$tree/tests")
  fi
}

for tree in "${RUN_TREES[@]}"; do
  if [ "$tree" = build ]; then
    run_stage "$tree/configure" configure_tree "$tree"
    failed "$tree/configure" || run_stage "$tree/build" build_tree "$tree"
  fi
done

# The primary and standby only when a tree runs the failover suite.
SERVICES_WANT_HA=0
for tree in "${RUN_TREES[@]}"; do
  case " ${MUST_LABELS[$tree]} ${MAY_LABELS[$tree]} " in
    *" ha "*) wanted ha && SERVICES_WANT_HA=1 ;;
  esac
done
export SERVICES_WANT_HA
mkdir -p "$TMP/xdg"
run_stage setup/server services_start "$TMP"
if ! failed setup/server; then
  run_stage setup/odbc services_check
fi

# What every suite gets besides the database variables above.
export KESTO_TEST_TMPDIR="$TMP"
export XDG_CONFIG_HOME="$TMP/xdg"
export QT_QPA_PLATFORM=offscreen
export QTEST_DISABLE_STACK_DUMP=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

for tree in "${RUN_TREES[@]}"; do
  if [ "$tree" != build ]; then
    later_tree "$tree" &
    LATER_PID[$tree]=$!
  fi
done

for tree in "${RUN_TREES[@]}"; do
  if [ -n "${LATER_PID[$tree]:-}" ]; then
    wait "${LATER_PID[$tree]}" || true
    unset "LATER_PID[$tree]"
    collect_later "$tree"
    [ -z "${RESULT[$tree/tests]:-}" ] || { run_stage "$tree/labels" check_labels "$tree"; continue; }
  fi
  if failed "$tree/configure" || failed "$tree/build"; then
    RESULT[$tree/tests]="not run (build failed)"
    continue
  fi
  run_stage "$tree/tests" test_tree "$tree"
  run_stage "$tree/labels" check_labels "$tree"
done

# Fuzzing: each target for a bounded time on its seeds (and earlier crashes).
if [ "$quick" -eq 0 ] && [ -z "$user_labels" ]; then
  run_stage fuzz/run bash "$TOOLS/fuzz.sh" "${KESTO_FUZZ_SECONDS:-30}"
else
  RESULT[fuzz/run]=skipped
fi

services_stop
if [ ${#FAILED_STAGES[@]} -eq 0 ] && [ "${KESTO_KEEP_TMP:-0}" != 1 ]; then
  REMOVE_TMP=1
fi

# --- summary ----------------------------------------------------------------
echo
echo "==================== summary ===================="
echo "setup: install-deps ${RESULT[setup/install-deps]:-not run}, server ${RESULT[setup/server]:-not run}, odbc ${RESULT[setup/odbc]:-not run}"
for tree in "${TREES[@]}"; do
  if [ -n "${RESULT[$tree/skip]:-}" ]; then
    echo "$tree: ${RESULT[$tree/skip]}"
    continue
  fi
  echo "$tree: configure ${RESULT[$tree/configure]:-not run}, build ${RESULT[$tree/build]:-not run}, tests ${RESULT[$tree/tests]:-not run}${RESULT[$tree/count]:+ [${RESULT[$tree/count]}]}, labels ${RESULT[$tree/labels]:-not checked}${RESULT[$tree/labelcounts]:+ [${RESULT[$tree/labelcounts]}]}"
done
if [ "$quick" -eq 1 ]; then
  echo "build-asan, build-tsan: skipped (--quick)"
fi
echo "fuzz: ${RESULT[fuzz/run]:-not run}"
if [ ${#FAILED_STAGES[@]} -gt 0 ]; then
  echo "FAILED stages: ${FAILED_STAGES[*]} (logs and server data kept in $TMP)"
else
  [ "${REMOVE_TMP:-0}" -eq 1 ] || echo "temp dir kept: $TMP"
fi
echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed"
[ ${#FAILED_STAGES[@]} -eq 0 ]
