#!/usr/bin/env bash
# The performance report.
#
#   tools/perf-report.sh [--no-install] [--build DIR] [--only PROGRAM] [--out FILE] [-- ARGS...]
#
# Installs what is missing (tools/install-deps.sh), builds the benchmark
# programs of bench/ in DIR (default build/, configured as tools/test.sh
# configures it), starts a throwaway PostgreSQL server and a private unixODBC
# configuration in a temp dir, runs every program against them one after the
# other, and writes docs/PERFORMANCE.md: each figure beside its reference,
# the ratio, its bound where there is one, the machine, the date and the
# command that reproduces it.
#
# DIR/bench-results/NAME.json  Google Benchmark's JSON output of bench_NAME
# DIR/bench-results/NAME.log   its console output
#
#   --no-install    skip tools/install-deps.sh
#   --build DIR     the build tree to use
#   --only PROGRAM  build and run only that program (e.g. bench_forward) and
#                   print its figures; the report file is left as it is
#   --out FILE      write the report there instead of docs/PERFORMANCE.md
#   -- ARGS         more arguments for the programs (e.g. --benchmark_filter=...)
#
# The report is written even when a figure misses its bound; the exit status
# is non-zero then, and when a build or a program failed. The server is
# stopped whatever happens.
#
# KESTO_SOURCE_DIR  source tree to build (default: this repository)
# KESTO_KEEP_TMP=1  keep the temp dir (server log, ODBC files) afterwards
set -euo pipefail

TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$(cd "${KESTO_SOURCE_DIR:-$TOOLS/..}" && pwd)"

usage() {
  sed -n '2,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

install=1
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

log() { printf '\n==> %s\n' "$*"; }

# --- server: down with us whatever happens -----------------------------------
TMP=""
SERVER_STARTED=0
stop_server() {
  if [ "$SERVER_STARTED" -eq 1 ]; then
    "$TOOLS/pg-throwaway.sh" stop "$TMP/pg" || true
    SERVER_STARTED=0
  fi
}
RUNNING=""
on_exit() {
  if [ -n "$RUNNING" ]; then
    kill "$RUNNING" 2>/dev/null || true
    wait "$RUNNING" 2>/dev/null || true
  fi
  stop_server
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
write_report() {
  python3 - <<'PY'
import json
import os
import sys

RESULTS = os.environ["REPORT_RESULTS"]
ONLY = os.environ.get("REPORT_ONLY", "")
CMD = "tools/perf-report.sh --only bench_{} -- --benchmark_filter='{}'"


def load(program):
    """Runs of one program keyed "function/args": the median of repetitions,
    or the single run; errors keep their message."""
    path = os.path.join(RESULTS, program + ".json")
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        return {}, "no results ({})".format(e.__class__.__name__)
    runs = {}
    for b in data.get("benchmarks", []):
        parts = [p for p in b["run_name"].split("/")
                 if ":" not in p and p not in ("manual_time", "real_time")]
        key = "/".join(parts)
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            runs[key] = {"error": b.get("error_message", "error")}
        elif key not in runs or b.get("run_type") == "aggregate":
            runs[key] = b
    return runs, None


CACHE = {}


def run(program, key):
    if program not in CACHE:
        CACHE[program] = load(program)
    runs, why = CACHE[program]
    if why:
        raise LookupError(why)
    if key not in runs:
        raise LookupError("{} not run".format(key))
    if "error" in runs[key]:
        raise LookupError(runs[key]["error"])
    return runs[key]


def counter(program, key, name):
    r = run(program, key)
    if name not in r:
        raise LookupError("{} has no {}".format(key, name))
    return float(r[name])


def turns(program, key):
    """How many measurements of both sides the figure stands on: the
    repetitions of an aggregate, or the iterations of a single run."""
    r = run(program, key)
    return r.get("repetitions") if r.get("run_type") == "aggregate" else r.get("iterations")


def rate(v):
    return "{:,.0f} /s".format(v)


def ms(v):
    return "{:,.1f} ms".format(v) if v >= 10 else "{:.3f} ms".format(v)


def ns(v):
    return "{:.2f} ns".format(v)


def bytes_(v):
    return "{:.1f} B".format(v)


class Row:
    """One figure: what was measured beside its reference, in one run."""

    def __init__(self, program, label, measure, reference, bound=None, filt="", ratio=None,
                 key=None):
        self.program, self.label, self.bound = program, label, bound
        self.cmd = CMD.format(program, filt)
        try:
            self.value, self.value_text = measure()
            self.ref, self.ref_text = reference()
            self.ratio = ratio() if ratio else self.value / self.ref
            self.turns = turns(program, key) if key else ""
            self.error = None
        except (LookupError, ZeroDivisionError) as e:
            self.error = str(e).strip("'\"")

    def verdict(self):
        if self.error:
            return "NOT MEASURED" if self.bound else "not measured"
        if not self.bound:
            return ""
        op, limit = self.bound
        ok = self.ratio <= limit if op == "<=" else self.ratio >= limit
        return "ok" if ok else "**MISSED**"

    def cells(self, ref):
        bound = "{} {}".format(self.bound[0].replace("<=", "≤").replace(">=", "≥"),
                               self.bound[1]) if self.bound else "—"
        if self.error:
            return [self.label, "not measured: " + self.error, "", "", "", bound,
                    self.verdict(), ref]
        return [self.label, self.value_text, self.ref_text, "{:.3f}".format(self.ratio),
                str(self.turns), bound, self.verdict(), ref]


def fixed(program, key, name, fmt):
    return lambda: (counter(program, key, name), fmt(counter(program, key, name)))


def const(v, text):
    return lambda: (v, text)


def noted(fmt, note):
    return lambda v: fmt(v) + " (" + note + ")"


def pair(program, key, label, value, reference, fmt, note, bound=None, ratio="ratio", filt=None):
    """A figure whose two sides are counters of one benchmark, the ratio a
    third (the median of the turns' ratios) or, without one, their quotient."""
    return Row(program, label, fixed(program, key, value, fmt),
               fixed(program, key, reference, noted(fmt, note)), bound,
               filt or "^{}/".format(key),
               (lambda: counter(program, key, ratio)) if ratio else None, key)


BACKENDS = [(0, "SQLite"), (1, "PostgreSQL")]


def per_sample_ns(key):
    return lambda: (1e9 / counter("forward", key, "items_per_second"),
                    ns(1e9 / counter("forward", key, "items_per_second")))


def bounded_section():
    rows = []
    for n in (1, 100, 1000):
        floor = per_sample_ns("BM_FloorNewCopyAppend/{}".format(n))
        rows.append(Row(
            "forward", "`SaveRTDB` host-thread cost per sample, batches of {}".format(n),
            per_sample_ns("BM_PushBatch/{}".format(n)),
            lambda floor=floor: (floor()[0], floor()[1] + " (new + 48-byte copy + append)"),
            ("<=", 1.0), "^BM_(PushBatch|FloorNewCopyAppend)/{}/".format(n),
            key="BM_PushBatch/{}".format(n)))
    for b, name in BACKENDS:
        rows.append(pair("forward", "BM_ForwardRate/{}".format(b),
                         "forwarding rate into {}, `SaveRTDB` until the rows are in".format(name),
                         "worker_per_s", "plain_per_s", rate, "plain two-statement loop",
                         (">=", 0.9)))
    for n in (1, 100, 1000):
        key = "BM_QueuedMemory/{}".format(n)
        rows.append(Row(
            "forward", "memory held per queued sample, database unreachable, batches of {}"
            .format(n), fixed("forward", key, "bytes_per_sample", bytes_),
            const(80.0, "80 B (the bound; the record itself is 48 B)"),
            ("<=", 1.0), "^{}/".format(key), key=key))
    for n in (10, 40):
        key = "BM_EmptySlices/{}".format(n)
        rows.append(Row(
            "export", "export run of {} empty slices".format(n),
            lambda key=key: (run("export", key)["real_time"],
                             ms(run("export", key)["real_time"])),
            const(n * 50.0, ms(n * 50.0) + " (n x 50 ms)"), ("<=", 1.1), "^{}/".format(key),
            key=key))
    for b, name in BACKENDS:
        rows.append(pair("export", "BM_FullSlices/{}".format(b),
                         "export of full slices into {}, records written".format(name),
                         "export_per_s", "loop_per_s", rate, "plain `SaveRTSQ` loop",
                         (">=", 0.9)))
    return rows


def copy_section():
    return [pair("report_copy", "BM_ForwardVersusCopy/0",
                 "forwarding rate into PostgreSQL, 10,000 samples in batches of 100",
                 "worker_per_s", "copy_per_s", rate, "`COPY ... FROM STDIN` of the same rows"),
            pair("report_copy", "BM_ForwardVersusCopy/1",
                 "`BATCHWRITE=1` forwarding rate into PostgreSQL, the same samples",
                 "worker_per_s", "copy_per_s", rate, "`COPY ... FROM STDIN` of the same rows")]


def batchwrite_section():
    cases = [(0, 20000, "SQLite (WAL)", 5), (1, 10000, "PostgreSQL on loopback", 10),
             (2, 10000, "MariaDB on loopback", 10),
             (3, 3000, "PostgreSQL through a 1 ms round trip", 50)]
    return [pair("batchwrite", "BM_BatchedVersusPerSample/{}/{}".format(b, n),
                 "`BATCHWRITE=1` forwarding into {}, {:,} samples".format(name, n),
                 "batched_per_s", "per_sample_per_s", rate, "per sample, same worker and samples",
                 (">=", bound))
            for b, n, name, bound in cases]


def batch_section():
    rows = []
    for b, name in BACKENDS:
        key = "BM_ForwardBatchSize/{}".format(b)
        for n in (1, 10, 100, 1000):
            rows.append(pair("report_batch", key,
                             "forwarding into {}, batches of {}".format(name, n),
                             "worker_per_s_b{}".format(n), "plain_per_s_b{}".format(n), rate,
                             "plain loop",
                             (">=", 0.9), "ratio_b{}".format(n)))
        rows.append(pair("report_batch", key,
                         "{}: batches of 1000 against batches of 1".format(name),
                         "worker_per_s_b1000", "worker_per_s_b1", rate, "batches of 1",
                         ratio=None))
    return rows


def growth(program, label, big, small, name, fmt, note, filt):
    """The same figure at the largest size against the smallest."""
    return Row(program, label, fixed(program, big, name, fmt),
               fixed(program, small, name, noted(fmt, note)), None, filt, key=big)


def table_section():
    rows = []
    for b, name in BACKENDS:
        for n in (10000, 100000, 1000000):
            rows.append(pair("report_tables", "BM_TableSize/{}/{}".format(b, n),
                             "`SaveRTSQ` into {}, RTSQ of {:,} rows".format(name, n),
                             "plugin_per_s", "plain_per_s", rate, "plain loop, same table"))
        rows.append(growth("report_tables",
                           "{}: `SaveRTSQ` at 1,000,000 rows against 10,000".format(name),
                           "BM_TableSize/{}/1000000".format(b), "BM_TableSize/{}/10000".format(b),
                           "plugin_per_s", rate, "10,000 rows",
                           "^BM_TableSize/{}/(10000|1000000)/".format(b)))
    return rows


def dialog_section():
    rows = []
    for b, name in BACKENDS:
        for n in (10, 100, 1000):
            rows.append(pair("report_dialog", "BM_ExportDialogOpen/{}/{}".format(b, n),
                             "export dialog on {}, {:,} stations: open and close".format(name, n),
                             "dialog_ms", "plain_ms", ms,
                             "{:,} plain station queries".format(n)))
        big, small = "BM_ExportDialogOpen/{}/1000".format(b), "BM_ExportDialogOpen/{}/10".format(b)

        def marginal(side, fmt, big=big, small=small):
            def f():
                v = (counter("report_dialog", big, side) -
                     counter("report_dialog", small, side)) / 990 * 1e3
                return v, fmt(v)
            return f
        rows.append(Row(
            "report_dialog", "{}: cost of each further station (10 to 1,000)".format(name),
            marginal("dialog_ms", lambda v: "{:.1f} µs".format(v)),
            marginal("plain_ms", lambda v: "{:.1f} µs (one plain query)".format(v)),
            None, "^BM_ExportDialogOpen/{}/(10|1000)/".format(b), key=big))
    return rows


SECTIONS = [
    ("The bounded figures",
     "Each ratio is the figure over its reference, both measured in the same run of the same "
     "program; lower is better for costs, higher for rates. Where a program repeats its "
     "measurement (the turns column), a figure is the median of the repetitions, and a ratio "
     "the median of the repetitions' own ratios, so it need not equal the quotient of the two "
     "medians shown; the export figures are over all their turns together. Host-thread costs "
     "come from repetitions that take turns with the floor's; every forwarding and export "
     "repetition measures the plug-in and the plain loop back to back.",
     bounded_section),
    ("Forwarding against the bulk load limit",
     "The forwarding worker's rate into PostgreSQL (timed as in the next section) beside COPY "
     "of the same rows into the same emptied table through libpq, the two in alternating "
     "order, each side's fastest turn. COPY is what the server can take at all; the worker "
     "sends one existence query and one INSERT per sample, each a round trip, so this ratio "
     "shows how far per-sample statements are from the physical limit, not a fault. With "
     "`BATCHWRITE=1` it sends one statement per chunk of 1,000 samples; its rate counts from "
     "its first row, as in the next section.",
     copy_section),
    ("Batched writing",
     "The forwarding worker with `BATCHWRITE=1` (set statements per chunk of 1,000 samples, one "
     "transaction each) beside the same worker without it, on the same samples (the batches of "
     "100 of the next sections, every sample a new row) into the same emptied table, in "
     "alternating order, each side's fastest turn. Both rates count from the first row that "
     "arrives, leaving out the rows already there then (a whole chunk, batched). The 1 ms round "
     "trip is a relay on loopback, started by the program, that holds every chunk of bytes "
     "0.5 ms in each direction, order kept, between the driver and the server. MariaDB is "
     "measured where the test command starts one.",
     batchwrite_section),
    ("Growth with batch size",
     "The same samples handed over 1, 10, 100 and 1,000 to a batch, each batch size beside a "
     "plain two-statement loop measured back to back with it (12,000 samples on SQLite, 4,000 "
     "on PostgreSQL; the batch sizes in rotating order, each pair in alternating order; each "
     "side's fastest turn). A "
     "worker's time runs from its first row to its last: the wait of up to a second before "
     "its cycle is the path's latency, not its rate. The bound is the forwarding bound.",
     batch_section),
    ("Growth with table size",
     "`SaveRTSQ` (existence query, then INSERT) of new samples on the plug-in's shared "
     "connection into an RTSQ filled beforehand in one `INSERT ... SELECT` (generate_series on "
     "PostgreSQL, a recursive CTE on SQLite) with rows of the same sensors at earlier times, "
     "beside the plain loop on the same table, in alternating order, each side's fastest "
     "turn; 10,000 samples on "
     "SQLite, 3,000 on PostgreSQL. Filling 1,000,000 rows takes seconds, so that size is "
     "always measured. The sizes are measured one after the other, not in turns: a rate "
     "against that of another size also shows how the machine's load changed meanwhile.",
     table_section),
    ("Growth with station count: opening the export dialog",
     "The export dialog made, initialised (one RTUNODE query per host station, every station "
     "known to KESTO and listed), shown and closed on real widgets (offscreen platform), "
     "beside the same station queries on one plain connection, in alternating order, each "
     "side's fastest turn; both "
     "on a connection already open, as while the forwarding worker runs. The cost of each "
     "further station compares station counts measured one after the other.",
     dialog_section),
]


COMMANDS = []


def table(rows):
    """The figures, then the commands that reproduce them (numbered through
    the whole report): a command holds characters that a table cell cannot."""
    commands = COMMANDS
    first = len(commands)
    out = ["| figure | measured | reference | ratio | turns | bound | verdict | command |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r.cmd not in commands:
            commands.append(r.cmd)
        out.append("| " + " | ".join(r.cells("[{}]".format(commands.index(r.cmd) + 1))) + " |")
    out += [""] + ["{}. `{}`".format(i + 1, c) for i, c in enumerate(commands) if i >= first]
    return out


def main():
    lines, missed = [], []
    for title, text, make in SECTIONS:
        rows = [r for r in make() if not ONLY or r.program == ONLY]
        if not rows:
            continue
        missed += [r for r in rows if r.verdict() in ("NOT MEASURED", "**MISSED**")]
        lines += ["", "## " + title, "", text, ""] + table(rows)
    if ONLY:
        print("\n".join(lines))
        return 10 if missed else 0
    head = [
        "# Performance",
        "",
        "Generated by `tools/perf-report.sh` from one run of every benchmark program of "
        "`bench/`; nothing in this file is typed in by hand. Run that command (about {} minutes "
        "here) to measure it all again; the last column of each table names the command that "
        "measures that figure on its own.".format(os.environ.get("REPORT_MINUTES", "?")),
        "",
        "- Date: " + os.environ.get("REPORT_DATE", "?"),
        "- Commit: " + os.environ.get("REPORT_COMMIT", "?"),
        "- Machine: " + os.environ.get("REPORT_MACHINE", "?"),
        "- Software: " + os.environ.get("REPORT_SOFTWARE", "?"),
        "- Databases: a throwaway PostgreSQL server on loopback (fsync and synchronous_commit "
        "off, as the test command starts it) and a SQLite file with JournalMode=WAL and "
        "SyncPragma=NORMAL, both through unixODBC.",
        "- Machine load: " + os.environ.get("REPORT_LOAD", "?") +
        "; the programs ran one after the other, and each ratio compares sides measured "
        "back to back, so a busier machine weighs on both.",
        "- Steadiness: the same piece of CPU work, timed ten times, took " +
        os.environ.get("REPORT_SPREAD", "?") + ". Where that spread is wide, the machine was "
        "shared with other work, which comes in bursts of seconds: a median of a few turns "
        "then scatters by as much, and a ratio near its bound needs a quieter run to tell. "
        "The programs of this report (`bench_report_*`) therefore take each side's fastest "
        "turn, as that work only ever adds time.",
        "- Raw results: `{}/NAME.json` (Google Benchmark's JSON) and `NAME.log` for each "
        "program `bench_NAME`.".format(os.environ.get("REPORT_RESULTS_SHOWN", RESULTS)),
        "",
        "Programs (a program keeps one or two cores busy; the rest is other work):",
        "",
    ]
    head += ["    " + s for s in os.environ.get("REPORT_STATUS", "").strip().splitlines()]
    summary = ["", "Bounds missed or not measured: " +
               (", ".join(r.label for r in missed) if missed else "none") + "."]
    print("\n".join(head + summary + lines))
    return 10 if missed else 0


sys.exit(main())
PY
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

# --- run ----------------------------------------------------------------------
TMP="$(mktemp -d "${TMPDIR:-/tmp}/kesto-perf.XXXXXX")"
chmod 0755 "$TMP"
mkdir -p "$TMP/xdg" "$RESULTS"
# No figure of an earlier run may pass for one of this run.
if [ -n "$ONLY" ]; then
  rm -f "$RESULTS/${ONLY#bench_}.json"
else
  rm -f "$RESULTS"/*.json
fi
log "server and ODBC configuration in $TMP"
SERVER_STARTED=1
"$TOOLS/pg-throwaway.sh" start "$TMP/pg"
# shellcheck source=/dev/null
. "$TMP/pg/env.sh"
eval "$("$TOOLS/odbc-ini.sh" "$TMP/odbc" "$TMP/kesto.sqlite")"
echo 'SELECT 1' | isql -b "$KESTO_TEST_PG_DSN" "$KESTO_TEST_PG_USER" "$KESTO_TEST_PG_PASSWORD" >/dev/null \
  || { echo "perf-report.sh: isql cannot connect to $KESTO_TEST_PG_DSN" >&2; exit 1; }
echo 'SELECT 1' | isql -b "$KESTO_TEST_SQLITE_DSN" >/dev/null \
  || { echo "perf-report.sh: isql cannot connect to $KESTO_TEST_SQLITE_DSN" >&2; exit 1; }
export KESTO_TEST_TMPDIR="$TMP" KESTO_BENCH_TMPDIR="$TMP" XDG_CONFIG_HOME="$TMP/xdg"
export QT_QPA_PLATFORM=offscreen

PG_VERSION="$($KESTO_TEST_PSQL -At -c 'SHOW server_version')"
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)" SPREAD_BEFORE="$(cpu_spread)"
for target in "${BUILT[@]}"; do
  name="${target#bench_}"
  log "$target"
  t0=$SECONDS rc=0
  read -r busy0 total0 < <(cpu_ticks)
  # In the background, so that a signal is acted on at once (bash runs traps
  # only between commands) and the exit trap can end the program first.
  (cd "$TMP" && exec "$BUILD/bin/$target" --benchmark_out="$RESULTS/$name.json" \
    --benchmark_out_format=json --benchmark_color=false "${bench_extra[@]}") \
    > >(tee "$RESULTS/$name.log") 2>&1 &
  RUNNING=$!
  wait "$RUNNING" || rc=$?
  RUNNING=""
  read -r busy1 total1 < <(cpu_ticks)
  STATUS[$target]="exit $rc after $((SECONDS - t0)) s, the machine $(cores_busy "$busy0" "$total0" "$busy1" "$total1") on average"
done
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)" SPREAD_AFTER="$(cpu_spread)"
stop_server

# --- report -------------------------------------------------------------------
status_lines=""
for target in "${TARGETS[@]}"; do
  status_lines+="$target: ${STATUS[$target]}"$'\n'
done
dirty=""
git -C "$SRC" diff --quiet HEAD 2>/dev/null || dirty=" with uncommitted changes"
export REPORT_RESULTS="$RESULTS" REPORT_RESULTS_SHOWN="${RESULTS#"$SRC"/}"
export REPORT_ONLY="${ONLY#bench_}" REPORT_STATUS="$status_lines"
export REPORT_MACHINE="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(free -g | awk '/^Mem:/ {print $2}') GiB, Linux $(uname -r), Debian $(cat /etc/debian_version 2>/dev/null || echo '?')"
export REPORT_SOFTWARE="PostgreSQL $PG_VERSION (psqlODBC $(dpkg-query -W -f='${Version}' odbc-postgresql 2>/dev/null)), SQLite $(sqlite3 --version | cut -d' ' -f1) (sqliteodbc $(dpkg-query -W -f='${Version}' libsqliteodbc 2>/dev/null)), unixODBC $(dpkg-query -W -f='${Version}' unixodbc 2>/dev/null), $(c++ --version | head -n 1), our code RelWithDebInfo, Google Benchmark from Debian (which calls itself a debug build: that is its own timing loop)"
export REPORT_DATE="$(date -u '+%Y-%m-%d %H:%M UTC')"
export REPORT_COMMIT="$(git -C "$SRC" rev-parse --short HEAD 2>/dev/null || echo unknown)$dirty"
export REPORT_LOAD="load average $LOAD_BEFORE before the programs, $LOAD_AFTER after"
export REPORT_SPREAD="$SPREAD_BEFORE before the programs, $SPREAD_AFTER after"
export REPORT_MINUTES="$(((SECONDS - T_START + 30) / 60))"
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
for target in "${TARGETS[@]}"; do
  case "${STATUS[$target]}" in "exit 0 "*) ;; *) rc=1 ;; esac
done
[ "$rc" -eq 0 ] || echo "perf-report.sh: a program failed or a bound was missed (see above)" >&2
exit "$rc"
