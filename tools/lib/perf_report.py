#!/usr/bin/env python3
"""The performance report of tools/perf-report.sh: reads the Google Benchmark
JSON of every program in $REPORT_RESULTS and the run's facts from the other
REPORT_* variables, prints docs/PERFORMANCE.md as Markdown. Exit 0: every
bound kept; 10: a bound missed or a figure not measured."""
import json
import os
import sys

import perf_failover

RESULTS = os.environ["REPORT_RESULTS"]
ONLY = os.environ.get("REPORT_ONLY", "")
if ONLY and os.environ.get("REPORT_DURABLE_ONLY", "0") == "1":
    ONLY = "durable/" + ONLY
PLOTS = os.environ.get("REPORT_PLOTS", "")
CMD = "tools/perf-report.sh --only bench_{} -- --benchmark_filter='{}'"
# Results of the programs run a second time on durable servers: "durable/NAME".
DURABLE = "durable/"


def command(program, filt):
    if program.startswith(DURABLE):
        return "KESTO_DURABLE=1 " + CMD.format(program[len(DURABLE):], filt)
    return CMD.format(program, filt)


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
        self.cmd = command(program, filt)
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
        if op == "+-":
            ok = abs(self.ratio - 1) <= limit
        else:
            ok = self.ratio <= limit if op == "<=" else self.ratio >= limit
        return "ok" if ok else "**MISSED**"

    def cells(self, ref):
        bound = "{} {}".format(self.bound[0].replace("<=", "≤").replace(">=", "≥"),
                               self.bound[1]) if self.bound else "—"
        if self.bound and self.bound[0] == "+-":
            bound = "1 ± {}".format(self.bound[1])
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


def copy_section(mode=""):
    prog = mode + "report_copy"
    return [pair(prog, "BM_ForwardVersusCopy/0",
                 "forwarding rate into PostgreSQL, 10,000 samples in batches of 100",
                 "worker_per_s", "copy_per_s", rate, "`COPY ... FROM STDIN` of the same rows"),
            pair(prog, "BM_ForwardVersusCopy/1",
                 "`BATCHWRITE=1` forwarding rate into PostgreSQL, 50,000 samples in batches of 100",
                 "worker_per_s", "copy_per_s", rate, "`COPY ... FROM STDIN` of the same rows",
                 (">=", 0.3) if mode else None)]


# backend, samples, title, bound on throwaway servers, bound on durable ones
BATCHWRITE_CASES = [(0, 20000, "SQLite (WAL)", 5, 5),
                    (4, 40000, "SQLite (WAL) with 1,000,000 rows in RTSQ", None, 4),
                    (1, 10000, "PostgreSQL on loopback", 10, 25),
                    (2, 10000, "MariaDB on loopback", 10, 20),
                    (3, 3000, "PostgreSQL through a 1 ms round trip", 50, 150)]


def batchwrite_section(mode=""):
    prog = mode + "batchwrite"
    rows = []
    for b, n, name, loose, durable in BATCHWRITE_CASES:
        key = "BM_BatchedVersusPerSample/{}/{}".format(b, n)
        bound = durable if mode else loose
        rows.append(pair(prog, key, "`BATCHWRITE=1` forwarding into {}, {:,} samples".format(name, n),
                         "batched_per_s", "per_sample_per_s", rate,
                         "per sample, same worker and samples", (">=", bound) if bound else None))
    for b, n, name, _, _ in BATCHWRITE_CASES:
        key = "BM_BatchedVersusPerSample/{}/{}".format(b, n)
        us = lambda v: "{:.2f} µs".format(v)
        rows.append(Row(prog, "{}: the process's CPU per batched sample (worker, driver{})".format(
            name, ", and SQLite itself" if b in (0, 4) else ""),
            fixed(prog, key, "batched_cpu_us_per_sample", us),
            lambda n=n, key=key: (1e6 / counter(prog, key, "batched_per_s"),
                                  us(1e6 / counter(prog, key, "batched_per_s")) +
                                  " (the wall time per batched sample)"),
            None, "^{}/".format(key), key=key))
    key = "BM_BatchedVersusPerSample/3/3000"
    rows.append(Row(prog, "the relay's round trip, measured through it (one byte to an echo and "
                    "back, median of 200)", fixed(prog, key, "relay_round_trip_ms", ms),
                    const(1.0, ms(1.0) + " (what it is set to: 0.5 ms each way)"), ("+-", 0.05),
                    "^{}/".format(key), key=key))
    return rows


# bench_pgshapes' shapes after the writer's own text, in its order.
PG_SHAPES = [
    "the writer's `unnest` text for servers before 15 (no MERGE): UPDATE ... FROM the rows "
    "returning what it found, then INSERT of the rest",
    "parameter arrays: UPDATE, then INSERT of the rest; UseServerSidePrepare=1, BatchSize=1000, "
    "Protocol=7.4-1 (no savepoints)",
    "parameter arrays: the same, BatchSize=100",
    "parameter arrays: the same, BatchSize=1000, Protocol=7.4-2 (a savepoint a statement, the "
    "driver's default)",
    "parameter arrays: the same, UseServerSidePrepare=0, Protocol=7.4-1",
    "parameter arrays: one INSERT ... ON CONFLICT DO UPDATE (needs the key); "
    "UseServerSidePrepare=1, BatchSize=1000, Protocol=7.4-1"]


def pgshapes_section(mode=""):
    prog = mode + "pgshapes"
    key = "BM_PostgresShapes"
    return [pair(prog, key, "PostgreSQL, " + name, "shape{}_rows_per_s".format(i + 1),
                 "writer_text_rows_per_s", rate, "the writer's `MERGE`, same rows",
                 ratio="shape{}_ratio".format(i + 1), filt="^{}".format(key))
            for i, name in enumerate(PG_SHAPES)]


def chunk_section():
    rows = []
    kinds = [(0, "1,000 sensors a second"), (1, "every sample its own second")]
    for kind, title in kinds:
        for dialect, what in ((0, "PostgreSQL"), (1, "SQLite and MariaDB")):
            key = "BM_ChunkBuild/{}/{}".format(kind, dialect)

            def per(side, note, key=key):
                def f():
                    v = counter("batchcpu", key, side) * 1e6 / counter("batchcpu", key,
                                                                       "chunk_samples")
                    return v, ns(v) + note
                return f
            rows.append(Row("batchcpu", "chunk rows and {} text, {}: worker CPU per sample".format(
                what, title), per("build_ms", ""), per("copy_ms", " (copy of the records)"),
                None, "^{}/".format(key), key=key))
            rows.append(Row("batchcpu", "the same against its bound", per("build_ms", ""),
                            const(1000.0, "1000 ns (the bound)"), ("<=", 1.0),
                            "^{}/".format(key), key=key))
    return rows


def storefwd_section():
    rows = []
    for n in (1, 100, 1000):
        floor = per_sample_ns("BM_FloorNewCopyAppend/{}".format(n))
        key = "BM_PushBatchStoreForward/{}/0".format(n)
        rows.append(Row(
            "forward", "`STOREFORWARD=1` `SaveRTDB` host-thread cost per sample, database away, "
            "batches of {}".format(n), per_sample_ns(key),
            lambda floor=floor: (floor()[0], floor()[1] + " (new + 48-byte copy + append)"),
            ("<=", 1.0), "^BM_(PushBatchStoreForward/{}/0|FloorNewCopyAppend/{})/".format(n, n),
            key=key))
    floor = per_sample_ns("BM_FloorNewCopyAppend/1")
    rows.append(Row(
        "forward", "the same, batches of 1, each stretch begun while the helper writes the "
        "spool", per_sample_ns("BM_PushBatchStoreForward/1/1"),
        lambda: (floor()[0], floor()[1] + " (new + 48-byte copy + append)"), None,
        "^BM_(PushBatchStoreForward/1/1|FloorNewCopyAppend/1)/", key="BM_PushBatchStoreForward/1/1"))
    for n in (1, 100, 1000):
        key = "BM_QueuedMemoryStoreForward/{}".format(n)
        rows.append(Row(
            "forward", "`STOREFORWARD=1` memory held per queued sample, database away, batches "
            "of {}".format(n), fixed("forward", key, "bytes_per_sample", bytes_),
            const(80.0, "80 B (the bound; the record itself is 48 B)"),
            ("<=", 1.0), "^{}/".format(key), key=key))
        rows.append(Row(
            "forward", "the same once the helper has spooled them, batches of {}".format(n),
            fixed("forward", key, "bytes_per_sample_spooled", bytes_),
            const(80.0, "80 B (the bound)"), None, "^{}/".format(key), key=key))
    cases = [(0, 0, 1000000, 100000, "SQLite, per sample"),
             (0, 1, 1000000, 100000, "SQLite, `BATCHWRITE=1`"),
             (1, 0, 200000, 20000, "PostgreSQL, per sample"),
             (1, 1, 1000000, 100000, "PostgreSQL, `BATCHWRITE=1`")]
    for b, batched, spooled, memory, name in cases:
        key = "BM_SpoolDrain/{}/{}/{}/{}".format(b, batched, spooled, memory)
        rows.append(pair("forward", key,
                         "drain of a spool of {:,} samples into {}: its first {:,}".format(
                             spooled, name, memory),
                         "drain_first_per_s", "forward_per_s", rate,
                         "forwarding {:,} samples from memory, same mode".format(memory)))
        rows.append(pair("forward", key,
                         "the same spool, all {:,} samples".format(spooled),
                         "drain_per_s", "drain_first_per_s", rate,
                         "its first {:,}".format(memory), ratio=None))
    return rows


def batch_section(mode=""):
    prog = mode + "report_batch"
    rows = []
    for b, name in BACKENDS:
        key = "BM_ForwardBatchSize/{}".format(b)
        for n in (1, 10, 100, 1000):
            rows.append(pair(prog, key,
                             "forwarding into {}, batches of {}".format(name, n),
                             "worker_per_s_b{}".format(n), "plain_per_s_b{}".format(n), rate,
                             "plain loop",
                             (">=", 0.9), "ratio_b{}".format(n)))
        rows.append(pair(prog, key,
                         "{}: batches of 1000 against batches of 1".format(name),
                         "worker_per_s_b1000", "worker_per_s_b1", rate, "batches of 1",
                         ratio=None))
    return rows


def growth(program, label, big, small, name, fmt, note, filt):
    """The same figure at the largest size against the smallest."""
    return Row(program, label, fixed(program, big, name, fmt),
               fixed(program, small, name, noted(fmt, note)), None, filt, key=big)


def table_section(mode=""):
    prog = mode + "report_tables"
    rows = []
    for b, name in BACKENDS:
        for n in (10000, 100000, 1000000):
            rows.append(pair(prog, "BM_TableSize/{}/{}".format(b, n),
                             "`SaveRTSQ` into {}, RTSQ of {:,} rows".format(name, n),
                             "plugin_per_s", "plain_per_s", rate, "plain loop, same table"))
            rows.append(pair(prog, "BM_TableSize/{}/{}".format(b, n),
                             "`BATCHWRITE=1`'s writer into {}, RTSQ of {:,} rows".format(name, n),
                             "batched_per_s", "plugin2_per_s", rate,
                             "`SaveRTSQ`, same table", ratio="batched_ratio"))
        rows.append(growth(prog,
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


HOST_MODES = [(0, "per-sample"), (1, "batched")]


def hosts_section(mode=""):
    hosts = mode + "hosts"
    rows = []
    for mode, title in HOST_MODES:
        one = "BM_ManyHosts/1/{}".format(mode)
        for n in (2, 4, 8):
            key = "BM_ManyHosts/{}/{}".format(n, mode)
            filt = "^BM_ManyHosts/(1|{})/{}/".format(n, mode)

            def scaled(n=n):
                v = n * counter(hosts, one, "total_per_s")
                return v, rate(v) + " ({} x one host alone)".format(n)
            rows.append(Row(hosts, "{} hosts, {}: total rate".format(n, title),
                            fixed(hosts, key, "total_per_s", rate), scaled, None, filt,
                            key=key))
            rows.append(Row(hosts, "{} hosts, {}: rate per host".format(n, title),
                            fixed(hosts, key, "per_host_per_s", rate),
                            fixed(hosts, one, "total_per_s", noted(rate, "one host alone")),
                            None, filt, key=key))
        for n in (1, 2, 4, 8):
            key = "BM_ManyHosts/{}/{}".format(n, mode)
            us = lambda v: "{:.0f} µs".format(v)
            cores = lambda v: "{:.1f} cores".format(v)
            what = "host" if n == 1 else "hosts"
            rows.append(pair(hosts, key,
                             "{} {}, {}: server CPU per sample".format(n, what, title),
                             "server_us_per_sample", "host_us_per_sample", us,
                             "the host processes' CPU per sample", ratio=None))
            rows.append(pair(hosts, key,
                             "{} {}, {}: server's cores busy at that rate".format(n, what, title),
                             "server_cores", "machine_cores", cores, "the machine's", ratio=None))
    return rows


FAILOVER_MODES = [(0, "per-sample, without store and forward", None),
                  (1, "store and forward, per-sample", ("<=", 0.0)),
                  (2, "store and forward, batched", ("<=", 0.0))]


def failover_section():
    rows = []
    for mode, title, bound in FAILOVER_MODES:
        key = "BM_Failover/{}".format(mode)
        rows.append(pair("failover", key,
                         "failover, {}: primary's stop to the first row on the new primary"
                         .format(title), "first_row_ms", "server_ms", ms,
                         "the servers' failover: stop, 1.5 s to notice, promotion, "
                         "synchronous replication off", ratio="ratio"))

        def lost(key=key):
            v = counter("failover", key, "lost")
            return v, "{:,.0f} samples ({:.2f} %)".format(v, counter("failover", key, "lost_pct"))
        rows.append(Row("failover", "failover, {}: samples lost".format(title), lost,
                        fixed("failover", key, "handed",
                              noted(lambda v: "{:,.0f}".format(v), "handed over")),
                        bound, "^{}/".format(key), key=key))
    return rows


# The sections measured on both kinds of servers: each comes twice, the
# durable servers' first.
SERVERS = [(DURABLE, "durable servers",
            "Servers with their default durability, as a plant runs them: PostgreSQL with "
            "fsync, synchronous_commit and full_page_writes on, MariaDB with "
            "innodb_flush_log_at_trx_commit=1 and the doublewrite buffer (both started with "
            "`KESTO_DURABLE=1`); SQLite as the plug-in's data source sets it up "
            "(JournalMode=WAL, SyncPragma=NORMAL) on both kinds."),
           ("", "throwaway servers",
            "The test command's throwaway servers: PostgreSQL with fsync, synchronous_commit and "
            "full_page_writes off, MariaDB with innodb_flush_log_at_trx_commit=2 and no "
            "doublewrite buffer: a commit is not waited for on the disk.")]
BOTH = ("Forwarding against the bulk load limit", "Batched writing",
        "The chunk's statement shapes on PostgreSQL", "Growth with batch size",
        "Growth with table size", "Many hosts into one database")

SECTIONS = [
    ("The bounded figures",
     "Each ratio is the figure over its reference, both measured in the same run of the same "
     "program; lower is better for costs, higher for rates. Where a program repeats its "
     "measurement (the turns column), a figure is the median of the repetitions, and a ratio "
     "the median of the repetitions' own ratios, so it need not equal the quotient of the two "
     "medians shown; the export figures are each side's fastest turn. Host-thread costs "
     "come from repetitions that take turns with the floor's; every forwarding and export "
     "repetition measures the plug-in and the plain loop back to back.",
     bounded_section),
    ("Forwarding against the bulk load limit",
     "The forwarding worker's rate into PostgreSQL (timed as in the next section) beside COPY "
     "of the same rows into the same emptied table through libpq, the two in alternating "
     "order, each side's fastest turn. COPY is what the server can take at all; the worker "
     "sends one existence query and one INSERT per sample, each a round trip, so this ratio "
     "shows how far per-sample statements are from the physical limit, not a fault. With "
     "`BATCHWRITE=1` it sends one statement per chunk of 1,000 samples (a `MERGE`, which looks "
     "each row up, where COPY only appends); its rate counts from its first row, as in the next "
     "section, over 50,000 samples and the fastest of 15 turns, so that the table grows as it "
     "does under a backlog and a slow second of the machine's weighs little.",
     copy_section),
    ("Batched writing",
     "The forwarding worker with `BATCHWRITE=1` (set statements per chunk of 1,000 samples, one "
     "transaction each) beside the same worker without it, on the same samples (the batches of "
     "100 of the next sections, every sample a new row) into the same emptied table, in "
     "alternating order, each side's fastest turn. Both rates count from the first row that "
     "arrives, leaving out the rows already there then (a whole chunk, batched). The 1 ms round "
     "trip is a relay on loopback, started by the program, that holds every chunk of bytes "
     "0.5 ms in each direction, order kept, between the driver and the server: counted from "
     "the kernel's receive stamp, not from when its thread woke, and sent early by what its "
     "own extra hop takes. MariaDB is "
     "measured where the test command starts one.",
     batchwrite_section),
    ("The chunk's statement shapes on PostgreSQL",
     "The chunks of the batched writer (20,000 new rows in chunks of 1,000, then 2,000 of them "
     "again with other values) written into an emptied RTSQ by the writer's own text (the rows "
     "as array literals read by subscript in one `MERGE`, one text a chunk; servers before 15 "
     "get the arrays through `unnest`, an `UPDATE` and an `INSERT`) and by the driver's "
     "parameter arrays (`SQL_ATTR_PARAMSET_SIZE` with column-wise bound arrays, one transaction a chunk) under "
     "the driver options named, each on its own connection; the shapes in rotating order, each "
     "shape's fastest of 3 turns. After every turn the table must equal the one the writer's "
     "text left, or the program fails.",
     pgshapes_section),
    ("The batched writer's own work",
     "The writer's CPU on its thread (`CLOCK_THREAD_CPUTIME_ID`) to merge chunks of 1,000 "
     "samples into rows and write their statement texts, beside copying the same records into "
     "a chunk, the least a worker does with them; 200 chunks a turn, the two in alternating "
     "order, each side's fastest of 5 turns. No database: what the driver and the server do "
     "with the text is in the figures above.",
     chunk_section),
    ("Store and forward",
     "`STOREFORWARD=1`. The host's cost per sample while the database is away (a closed port): "
     "the worker is in its outage and the helper thread moves what waits in memory to the spool "
     "file; each timed stretch of 65,536 samples begins once the helper has written the last "
     "one's blocks (the queue kept within `SPOOLMEMORY=4`, the size of one stretch, as "
     "`BM_PushBatch` reuses the memory of its last stretch), or, in the row that says so, while "
     "it writes them on another core. Memory per queued sample at once after the hand-over, "
     "and once the helper has spooled them (the spool's own connection counted in). The drain: "
     "a spool file of that many samples, left as an outage leaves it, written by a worker "
     "started on it, from its start to the last row; beside the same mode forwarding samples "
     "from memory, timed from the hand-over after a cycle, each measured once.",
     storefwd_section),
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
     "SQLite, 3,000 on PostgreSQL. In a second pair of turns `BATCHWRITE=1`'s writer "
     "(`CBatchWriter`, the samples handed over as the worker hands them over) writes the same "
     "samples beside `SaveRTSQ` once more. Filling 1,000,000 rows takes seconds, so that size is "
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
    ("Many hosts into one database",
     "1, 2, 4 and 8 `zurhost replay` processes started at once, each with its own working "
     "directory, settings and 1,000 sensors, each replaying 12,000 samples (per-sample writing) or "
     "120,000 (`BATCHWRITE=1`, which writes them about twenty times as fast) in batches of "
     "100 into the one throwaway PostgreSQL server as fast as its plug-in writes them; the "
     "faster of 2 turns. The rates are the server's own: RTSQ gets a column that the server fills "
     "with the time of each insert; the total runs from the first row of any host to the last "
     "of all, a host's rate over its own rows. A turn counts only when every host ends "
     "confirmed (status 0) with an empty error log and all its samples in RTSQ: nothing lost, "
     "no rejected statement. CPU times are those of the host processes (their own and their "
     "children's) and of the server's processes, sampled from /proc every 100 ms; the cores "
     "busy are the server's CPU per sample times the total rate. Writing per sample, a host's "
     "plug-in waits for two round trips for each sample, so a host alone is bound by "
     "latency, not by either side's CPU; batched, by its one-second cycle and the chunk's "
     "round trip; either way the server spends more CPU on each sample than the "
     "host does (the ratio), so it is the server that runs out of cores first as hosts are "
     "added: the total grows with the hosts until the server's cores busy, together with "
     "the hosts', reach the machine's (on a 2-core machine at two to three hosts), and no "
     "further. On a machine shared with other work the figures move with it.",
     hosts_section),
    ("Failover of a primary and standby",
     "The plug-in library on the data source that names both servers (`Servername=127.0.0.1,"
     "127.0.0.2`, `target_session_attrs=read-write`), synchronous replication, a steady stream "
     "of 500 numbered samples a second, and the failover manager's steps of "
     "`tools/lib/pg-ha.sh`: the primary stopped with `-m immediate`, 1.5 s to notice, the "
     "standby promoted and `synchronous_standby_names` dropped on it; 3 s later the old "
     "primary rebuilt as the new standby with `pg_rewind` and synchronous replication back on. "
     "Three failovers, back and forth, about 4,500 samples each; the median time and the "
     "samples summed. The first row's time is its commit time on the new primary "
     "(`track_commit_timestamp`); it can come before the servers' last step, as a commit on "
     "the promoted server waits for the standby it still names until the names are dropped. Lost: handed over and not in the new primary's RTSQ.",
     failover_section),
]


def sections():
    """SECTIONS with the ones of BOTH once per kind of servers."""
    out = []
    for title, text, make in SECTIONS:
        if title not in BOTH:
            out.append((title, text, make))
            continue
        for mode, servers, about in SERVERS:
            out.append(("{}, {}".format(title, servers), text + " " + about,
                        lambda make=make, mode=mode: make(mode)))
    return out


COMMANDS = []


def headline():
    """Five lines: what a user gets on each database, on durable servers,
    with the throwaway servers' batched rate beside it."""
    out = ["| database | per sample | `BATCHWRITE=1` | gain | target | verdict | "
           "`BATCHWRITE=1` on throwaway servers |", "|---|---|---|---|---|---|---|"]
    for b, n, name, _, target in BATCHWRITE_CASES:
        key = "BM_BatchedVersusPerSample/{}/{}".format(b, n)
        servers = "" if b in (0, 4) else ", durable server"
        try:
            per = counter(DURABLE + "batchwrite", key, "per_sample_per_s")
            batched = counter(DURABLE + "batchwrite", key, "batched_per_s")
            gain = counter(DURABLE + "batchwrite", key, "ratio")
            cells = [rate(per), rate(batched), "{:.1f}×".format(gain), "≥ {}×".format(target),
                     "ok" if gain >= target else "**MISSED**"]
        except LookupError as e:
            cells = ["not measured: " + str(e).strip("'\""), "", "", "≥ {}×".format(target),
                     "NOT MEASURED"]
        try:
            loose = rate(counter("batchwrite", key, "batched_per_s"))
        except LookupError:
            loose = "not measured"
        out.append("| {}{} | ".format(name, servers) + " | ".join(cells) + " | " + loose + " |")
    return out


def plot_lines(path, title, xlabel, ylabel, series, logx=False, logy=False, marks=(),
               xticks=None):
    """Draws `series` ([(label, xs, ys, style)], style a matplotlib format
    string or None) into the PNG file `path`, with a dashed vertical line and
    its label at each of `marks` ([(x, label)]), the x axis labelled by
    `xticks` ([(x, label)]) when given. For any figure of the report
    and of other programs' results; False, drawing nothing, when no series
    has a point."""
    series = [s for s in series if s[1]]
    if not series:
        return False
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7.5, 4.5), dpi=100)
    for label, xs, ys, style in series:
        ax.plot(xs, ys, style or "-o", label=label, markersize=4)
    for x, label in marks:
        ax.axvline(x, color="tab:red", linestyle="--", linewidth=1)
        ax.annotate(label, (x, 1), xycoords=("data", "axes fraction"), xytext=(4, -12),
                    textcoords="offset points", color="tab:red", fontsize=8)
    if xticks:
        ax.set_xticks([x for x, _ in xticks])
        ax.set_xticklabels([t for _, t in xticks], fontsize=7)
    if logx:
        ax.set_xscale("log")
    if logy:
        ax.set_yscale("log")
    ax.set_title(title, fontsize=10)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    # No time stamp in the file: the same figures give the same picture.
    fig.savefig(path, metadata={"Software": None})
    plt.close(fig)
    return True


def points(program, keys, name):
    """(xs, ys) of counter `name` over [(x, key)], leaving out what was not
    measured."""
    xs, ys = [], []
    for x, key in keys:
        try:
            ys.append(counter(program, key, name))
            xs.append(x)
        except LookupError:
            pass
    return xs, ys


def plots():
    """(file, title, drawn) of the report's pictures, drawn into PLOTS."""
    made = []

    def draw(name, title, *args, **kw):
        made.append((name, title, plot_lines(os.path.join(PLOTS, name), title, *args, **kw)))

    servers = [(DURABLE, "durable"), ("", "throwaway")]
    series = []
    for mode, label in servers:
        for b, name in BACKENDS:
            key = "BM_ForwardBatchSize/{}".format(b)
            for what, style in (("worker", None), ("plain", "--")):
                xs, ys = [], []
                for n in (1, 10, 100, 1000):
                    try:
                        ys.append(counter(mode + "report_batch", key,
                                          "{}_per_s_b{}".format(what, n)))
                        xs.append(n)
                    except LookupError:
                        pass
                series.append(("{}, {} servers: {}".format(
                    name, label, "forwarding" if what == "worker" else "plain loop"), xs, ys,
                    style))
    draw("perf-batch-size.png", "Forwarding rate against the host's batch size",
         "samples per batch", "samples per second", series, logx=True, logy=True)

    series = []
    for mode, label in servers:
        for b, name in BACKENDS:
            keys = [(n, "BM_TableSize/{}/{}".format(b, n)) for n in (10000, 100000, 1000000)]
            for counter_name, what, style in (("plugin_per_s", "SaveRTSQ", "-o"),
                                              ("batched_per_s", "BATCHWRITE=1 writer", "-s"),
                                              ("plain_per_s", "plain loop", "--")):
                xs, ys = points(mode + "report_tables", keys, counter_name)
                series.append(("{}, {} servers: {}".format(name, label, what), xs, ys, style))
    draw("perf-table-size.png", "Writing new samples against the rows already in RTSQ",
         "rows in RTSQ", "samples per second", series, logx=True, logy=True)

    series = []
    for mode, label in servers:
        for m, title in HOST_MODES:
            keys = [(n, "BM_ManyHosts/{}/{}".format(n, m)) for n in (1, 2, 4, 8)]
            xs, ys = points(mode + "hosts", keys, "total_per_s")
            series.append(("{}, {} server: total".format(title, label), xs, ys, None))
    draw("perf-hosts.png", "Many hosts into one PostgreSQL server", "hosts",
         "rows per second, all hosts", series, logy=True)

    series = []
    for mode, label in servers:
        keys = [(i, "BM_BatchedVersusPerSample/{}/{}".format(b, n))
                for i, (b, n, _, _, _) in enumerate(BATCHWRITE_CASES)]
        for counter_name, what, style in (("batched_per_s", "BATCHWRITE=1", "o"),
                                          ("per_sample_per_s", "per sample", "s")):
            xs, ys = points(mode + "batchwrite", keys, counter_name)
            series.append(("{}, {} servers".format(what, label), xs, ys, style))
    draw("perf-databases.png", "Forwarding rate on each database, per sample and batched",
         "", "samples per second", series, logy=True,
         xticks=[(i, c[2].replace(" with ", "\nwith ").replace(" through ", "\nthrough "))
                 for i, c in enumerate(BATCHWRITE_CASES)])

    # Timelines other programs leave beside their results: NAME.series.json
    # with "title", "xlabel", "ylabel", "series": [{"label", "x", "y"}] and
    # "marks": [{"x", "label"}] (a failover's rows per second, the failure
    # marked).
    for folder in (RESULTS, os.path.join(RESULTS, "durable")):
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith(".series.json"))
        except OSError:
            names = []
        for n in names:
            try:
                with open(os.path.join(folder, n)) as f:
                    d = json.load(f)
                draw("perf-" + n[:-len(".series.json")] +
                     ("-durable" if folder != RESULTS else "") + ".png", d["title"],
                     d.get("xlabel", ""), d.get("ylabel", ""),
                     [(x["label"], x["x"], x["y"], x.get("style")) for x in d["series"]],
                     marks=[(m["x"], m["label"]) for m in d.get("marks", [])])
            except (OSError, ValueError, KeyError, TypeError):
                made.append((n, "unreadable series file " + n, False))
    return made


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
    for title, text, make in sections():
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
        "- Databases: PostgreSQL and MariaDB servers on loopback, each program whose figures "
        "depend on the database's commits run twice: on servers with their default "
        "durability (labelled *durable servers*: PostgreSQL fsync, synchronous_commit and "
        "full_page_writes on; MariaDB innodb_flush_log_at_trx_commit=1) and on the test "
        "command's throwaway servers (labelled *throwaway servers*: those off, "
        "innodb_flush_log_at_trx_commit=2); the other programs (host-thread costs, memory, "
        "export, the export dialog, the failover pair of `tools/lib/pg-ha.sh`) run on the "
        "throwaway servers only. SQLite is a file with JournalMode=WAL and SyncPragma=NORMAL, "
        "as the plug-in's data source sets it up, on both. All through unixODBC.",
        "- Machine load: " + os.environ.get("REPORT_LOAD", "?") +
        "; the programs ran one after the other, and each ratio compares sides measured "
        "back to back, so a busier machine weighs on both.",
        "- Steadiness: the same piece of CPU work, timed ten times, took " +
        os.environ.get("REPORT_SPREAD", "?") + ". Where that spread is wide, the machine was "
        "shared with other work, which comes in bursts of seconds: a median of a few turns "
        "then scatters by as much, and a ratio near its bound needs a quieter run to tell. "
        "The programs of this report (`bench_report_*`) therefore take each side's fastest "
        "turn, as that work only ever adds time.",
        "- Runs: " + os.environ.get("REPORT_EARLIER", "one run of every program") + ".",
        "- Raw results: `{}/NAME.json` (Google Benchmark's JSON) and `NAME.log` for each "
        "program `bench_NAME`.".format(os.environ.get("REPORT_RESULTS_SHOWN", RESULTS)),
        "",
        "Programs (a program keeps one or two cores busy; the rest is other work):",
        "",
    ]
    head += ["    " + s for s in os.environ.get("REPORT_STATUS", "").strip().splitlines()]
    if not ONLY:
        lines += perf_failover.section(RESULTS, os.environ.get("REPORT_DOCS", "docs"))
    summary = ["", "Bounds missed or not measured: " +
               (", ".join(r.label for r in missed) if missed else "none") + "."]
    top = ["", "## What a user gets on each database", "",
           "Forwarding with the plug-in, per sample and with `BATCHWRITE=1`, the same worker and "
           "samples, each side's fastest turn (the section *Batched writing, durable servers* "
           "below has the details and the commands); the servers with their default "
           "durability. The last column is the same batched figure on the throwaway servers.",
           ""] + headline()
    pictures = ["", "## Pictures", "",
                "Drawn by `tools/perf-report.sh` from the figures below (the "
                "function `plot_lines` of `tools/lib/perf_report.py`).", ""]
    for name, title, drawn in plots():
        pictures += ["![{}]({})".format(title, name), ""] if drawn else [
            "- {}: not drawn, no figure measured.".format(title), ""]
    print("\n".join(head + top + summary + pictures + lines))
    return 10 if missed else 0


sys.exit(main())
