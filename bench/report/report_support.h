// What the programs of the performance report share: the plain ODBC loop that
// stands for a program without the plug-in, a timed run of the forwarding
// worker, tables filled in one statement, and the figures printed after
// Google Benchmark's table.
#pragma once

#include "bench/forward/bench_forward.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>

// 0: SQLite, 1: PostgreSQL, as in the forwarding benchmarks.
constexpr int kSqlite = 0;
constexpr int kPostgres = 1;
const char* BackendTitle(int backend);

// A plain connection to the test command's database of `backend`, with the
// KESTO tables made and RTSQ empty; none, with the benchmark skipped and the
// reason given, when that fails.
std::unique_ptr<CPlainConnection> OpenPlainDatabase(benchmark::State& state, int backend,
                                                    BenchDsn& dsn);

// Runs a schema file's statements one at a time (not every driver takes a
// batch); false at the first that fails.
bool RunSchema(CPlainConnection& db, const std::string& ddl);

// Empties RTSQ the quickest way the database has, so that both sides of a
// comparison meet the same fresh table.
bool EmptyRtsq(CPlainConnection& db, int backend);

// One sample as a program without the plug-in writes it: the same existence
// query and then the same INSERT or UPDATE text as SaveRTSQ, on one connection.
void WritePlain(CPlainConnection& db, const SampleRecord& r);
// Seconds for samples [first, first + count) through WritePlain.
double TimePlainLoop(CPlainConnection& db, int first, int count);

// Samples [0, count) as the host hands them over, `batchSize` to a batch.
std::vector<std::unique_ptr<CBenchBatch>> MakeBatches(int count, int batchSize);

// Seconds the forwarding worker takes to write `batches` (`count` samples)
// into an RTSQ emptied first: from its first row until its last. The worker
// is started beforehand and has written one sample of its own, so the
// connection is open, and the batches are pushed during its one-second wait:
// that wait is the path's latency, not its rate. A turn whose pushes a cycle
// overtook is run again. Negative, with `why`, when not every sample arrived.
double TimeForwarding(CPlainConnection& db, int backend,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes = {});

// The same run in rows per second, counted from the first row: rows already
// there at that moment (with batched writing a whole chunk, committed at
// once) are left out of the rate as their time is. Negative, with `why`,
// when not every sample arrived.
double ForwardingRate(CPlainConnection& db, int backend,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes = {});

// How a forwarding run finds RTSQ: a statement that removes what earlier
// runs wrote, and a query for the rows written by this run so far (the
// marker sample included).
struct ForwardTable {
    std::string empty;
    std::string count;
};
// RTSQ emptied, every row counted.
ForwardTable EmptiedTable(int backend);
double ForwardingRate(CPlainConnection& db, const ForwardTable& table,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes = {});
// The CPU time of the whole process (the worker, the driver, and this
// program's few queries) over the timed part of the last forwarding run.
double LastForwardingCpuSeconds();

// "INSERT INTO target SELECT columns" over s.g = 0 .. count - 1 in one
// statement: generate_series on PostgreSQL, a recursive CTE on SQLite.
std::string SeriesInsert(int backend, const std::string& target, const std::string& columns,
                         long count);

// `rows` rows of the benchmark's sensors, one per sensor and second before
// the first sample of a run, so that a run's new rows land among them in
// the key.
std::string FillEarlierRows(int backend, long rows);

// Two sides of a comparison measured back to back, the first one first in
// every other turn, so that neither always meets the database after the
// other's work. False as soon as a side returns false.
class CTurns {
public:
    template <class A, class B> bool Run(A a, B b) {
        const bool ok = m_aFirst ? a() && b() : b() && a();
        m_aFirst = !m_aFirst;
        return ok;
    }

private:
    bool m_aFirst = true;
};

// The turns of a comparison: the seconds that the measured side and its
// reference took in each. Reported from the fastest turn of each side: other
// work on the machine only ever adds time, and on a shared machine it comes
// in bursts that a median of a few turns does not filter out.
class CComparison {
public:
    void Add(double seconds, double referenceSeconds);
    // Counters `value` and `reference` in items per second of `count` items,
    // `ratio` the first over the second; the figure `label` is the ratio.
    void ReportRates(benchmark::State& state, double count, const std::string& value,
                     const std::string& reference, const std::string& ratio,
                     const std::string& label) const;
    // Counters `value` and `reference` in milliseconds, `ratio` the first
    // over the second; the figure `label` is the ratio.
    void ReportTimes(benchmark::State& state, const std::string& value,
                     const std::string& reference, const std::string& ratio,
                     const std::string& label) const;

private:
    std::vector<double> m_seconds, m_references;
};

// A figure the program prints after its table; it stays NOT MEASURED until a
// benchmark sets it, so that a skipped benchmark shows and fails the run.
void ExpectFigure(const std::string& label);
void SetFigure(const std::string& label, double value);

// Runs the benchmarks selected on the command line and prints the figures
// under `heading`. Non-zero when an expected figure was not measured.
int RunReportBenchmarks(int argc, char** argv, const char* heading);
