#include "bench/report/report_support.h"

#include <sys/resource.h>

#include "extdb/extdb.h"
#include "forward/extdb_thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string RowQuery(const SampleRecord& r) {
    char text[160];
    std::snprintf(text, sizeof text, "SELECT SENID,TIME FROM RTSQ WHERE SENID=%d AND TIME=%s",
                  static_cast<int>(r.sensorId), TimeText(r.time).c_str());
    return text;
}

// Every look goes through the driver, which on SQLite is a read transaction
// on the file the worker writes: look no more often than `poll`.
bool WaitForRow(CPlainConnection& db, const std::string& query, std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!db.HasRow(query)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

std::map<std::string, double> g_figures;

double Best(const std::vector<double>& seconds) {
    return seconds.empty() ? std::nan("") : *std::min_element(seconds.begin(), seconds.end());
}

} // namespace

const char* BackendTitle(int backend) {
    return backend == kSqlite ? "SQLite" : "PostgreSQL";
}

std::unique_ptr<CPlainConnection> OpenPlainDatabase(benchmark::State& state, int backend,
                                                    BenchDsn& dsn) {
    std::string why;
    if (!BenchDatabase(backend, dsn, why)) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    auto db = std::make_unique<CPlainConnection>(dsn);
    if (!db->Connected() || !db->PrepareTables(backend) || !EmptyRtsq(*db, backend)) {
        state.SkipWithError(db->Error().c_str());
        return nullptr;
    }
    return db;
}

bool RunSchema(CPlainConnection& db, const std::string& ddl) {
    std::stringstream in(ddl);
    std::string stmt, line;
    bool ok = db.Connected();
    while (ok && std::getline(in, line)) {
        if (line.rfind("--", 0) == 0)
            continue;
        stmt += line + "\n";
        if (line.find(';') != std::string::npos) {
            ok = db.Exec(stmt);
            stmt.clear();
        }
    }
    return ok;
}

bool EmptyRtsq(CPlainConnection& db, int backend) {
    return db.Exec(backend == kSqlite ? "DELETE FROM RTSQ" : "TRUNCATE RTSQ");
}

void WritePlain(CPlainConnection& db, const SampleRecord& r) {
    const std::string time = TimeText(r.time);
    const double v = static_cast<double>(r.value);
    char text[256];
    if (db.HasRow(RowQuery(r)))
        std::snprintf(text, sizeof text,
                      "UPDATE RTSQ SET FACTV=%g, STATE=%d, TS=%d WHERE SENID=%d AND TIME=%s", v,
                      static_cast<int>(r.state), static_cast<int>(r.ts),
                      static_cast<int>(r.sensorId), time.c_str());
    else
        std::snprintf(text, sizeof text,
                      "INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                      "(%d,%s,%d,%g,%d,%d,%d)",
                      static_cast<int>(r.sensorId), time.c_str(), 0, v,
                      static_cast<int>(CycleOfValue(r.value)), static_cast<int>(r.state),
                      static_cast<int>(r.ts));
    db.Exec(text);
}

double TimePlainLoop(CPlainConnection& db, int first, int count) {
    const Clock::time_point t0 = Clock::now();
    for (int i = first; i < first + count; ++i)
        WritePlain(db, CBenchBatch::Sample(i));
    return SecondsSince(t0);
}

std::vector<std::unique_ptr<CBenchBatch>> MakeBatches(int count, int batchSize) {
    std::vector<std::unique_ptr<CBenchBatch>> batches;
    for (int i = 0; i < count; i += batchSize)
        batches.push_back(std::make_unique<CBenchBatch>(std::min(batchSize, count - i), i));
    return batches;
}

std::string FillEarlierRows(int backend, long rows) {
    const std::string base = CBenchBatch::Sample(0).time.Format("%Y-%m-%d %H:%M:%S");
    const std::string time =
        backend == kSqlite ? "datetime('" + base + "', '-' || (1 + g / 1000) || ' seconds')"
                           : "TIMESTAMP '" + base + "' - (1 + g / 1000) * INTERVAL '1 second'";
    return SeriesInsert(backend, "RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS)",
                        "1 + g % 1000, " + time + ", 0, 25.5, 25, g % 3000, g", rows);
}

ForwardTable EmptiedTable(int backend) {
    return {backend == kSqlite ? "DELETE FROM RTSQ" : "TRUNCATE RTSQ", "SELECT COUNT(*) FROM RTSQ"};
}

namespace {

double g_lastCpuSeconds = 0;

double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A turn whose batches were not all queued before the worker's cycle began:
// the cycle took only some, and the stop, seen at the wait after it, would
// release the others unwritten. Not a fault of the path: the turn is run
// again.
constexpr double kStraddled = -2;

// The longest a turn's cycle may take before the turn is given up. The
// worker's own stop waits ten seconds, a plant's shutdown budget; a cycle of
// 10,000 per-sample statements into a durable server on a busy machine can
// take longer than that, and is still the figure wanted.
constexpr auto kCycleLimit = std::chrono::seconds(120);

// Seconds from the first row, and the rows there already then.
double ForwardingTurn(CPlainConnection& db, const ForwardTable& table,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes, long long& rowsAtStart) {
    if (!db.Exec(table.empty)) {
        why = db.Error();
        return -1;
    }
    CBenchBatch marker(1, count);
    CBenchWorker worker(modes);
    worker->PushBatch(marker.Get());
    if (!WaitForRow(db, RowQuery(marker.Records()[0]), std::chrono::milliseconds(5))) {
        why = "the worker did not write its first sample";
        return -1;
    }
    // The worker now waits its second before the next cycle: the batches go
    // in at once, with that second to spare. A cycle counted before and
    // after is the marker's alone only if none began meanwhile.
    const CExtDBThread::CycleCounts before = worker->Cycles();
    for (const auto& b : batches)
        worker->PushBatch(b->Get());
    const CExtDBThread::CycleCounts after = worker->Cycles();
    if (after.afterWait != before.afterWait || after.atOnce != before.atOnce)
        return kStraddled;
    // A stop seen while the worker still waits would end it with everything
    // queued: stop only once its cycle has begun. The stop is then seen at the
    // wait after the cycle, when every queued sample has been written. What is
    // left of the wait before the cycle is latency: the time runs from the
    // first row, a look of at most a millisecond late.
    WaitForRow(db, RowQuery(CBenchBatch::Sample(0)), std::chrono::milliseconds(1));
    const Clock::time_point t0 = Clock::now();
    const double cpu0 = ProcessCpuSeconds();
    rowsAtStart = db.Count(table.count);
    bool stopped = worker->StopThread();
    while (!stopped && Clock::now() - t0 < kCycleLimit)
        stopped = worker->StopThread();
    const double seconds = SecondsSince(t0);
    g_lastCpuSeconds = ProcessCpuSeconds() - cpu0;
    if (!stopped) {
        why = "the worker's cycle did not end within two minutes";
        return -1;
    }
    if (db.Count(table.count) != count + 1) {
        why = "not every sample was written by the cycle that took them";
        return -1;
    }
    return seconds;
}

double RunForwarding(CPlainConnection& db, const ForwardTable& table,
                     const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                     std::string& why, const ModeSettings& modes, long long& rowsAtStart) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double seconds = ForwardingTurn(db, table, batches, count, why, modes, rowsAtStart);
        if (seconds != kStraddled)
            return seconds;
    }
    why = "three times a cycle began before the batches were queued (a second after the "
          "marker's): the machine is too busy to measure on";
    return -1;
}

} // namespace

double LastForwardingCpuSeconds() {
    return g_lastCpuSeconds;
}

double TimeForwarding(CPlainConnection& db, int backend,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes) {
    long long rowsAtStart = 0;
    return RunForwarding(db, EmptiedTable(backend), batches, count, why, modes, rowsAtStart);
}

double ForwardingRate(CPlainConnection& db, int backend,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes) {
    return ForwardingRate(db, EmptiedTable(backend), batches, count, why, modes);
}

double ForwardingRate(CPlainConnection& db, const ForwardTable& table,
                      const std::vector<std::unique_ptr<CBenchBatch>>& batches, int count,
                      std::string& why, const ModeSettings& modes) {
    long long rowsAtStart = 0;
    const double seconds = RunForwarding(db, table, batches, count, why, modes, rowsAtStart);
    if (seconds <= 0)
        return -1;
    // The marker row counts among those at the start, the last row among the rest.
    return static_cast<double>(count + 1 - rowsAtStart) / seconds;
}

std::string SeriesInsert(int backend, const std::string& target, const std::string& columns,
                         long count) {
    const std::string last = std::to_string(count - 1);
    if (backend == kSqlite)
        return "INSERT INTO " + target +
               " WITH RECURSIVE s(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM s WHERE g < " + last +
               ") SELECT " + columns + " FROM s";
    return "INSERT INTO " + target + " SELECT " + columns + " FROM generate_series(0, " + last +
           ") AS s(g)";
}

void CComparison::Add(double seconds, double referenceSeconds) {
    m_seconds.push_back(seconds);
    m_references.push_back(referenceSeconds);
}

void CComparison::ReportRates(benchmark::State& state, double count, const std::string& value,
                              const std::string& reference, const std::string& ratio,
                              const std::string& label) const {
    state.counters[value] = count / Best(m_seconds);
    state.counters[reference] = count / Best(m_references);
    state.counters[ratio] = Best(m_references) / Best(m_seconds);
    SetFigure(label, Best(m_references) / Best(m_seconds));
}

void CComparison::ReportTimes(benchmark::State& state, const std::string& value,
                              const std::string& reference, const std::string& ratio,
                              const std::string& label) const {
    state.counters[value] = Best(m_seconds) * 1e3;
    state.counters[reference] = Best(m_references) * 1e3;
    state.counters[ratio] = Best(m_seconds) / Best(m_references);
    SetFigure(label, Best(m_seconds) / Best(m_references));
}

void ExpectFigure(const std::string& label) {
    g_figures[label] = std::nan("");
}

void SetFigure(const std::string& label, double value) {
    g_figures[label] = value;
}

int RunReportBenchmarks(int argc, char** argv, const char* heading) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    int status = 0;
    std::printf("\n%s:\n", heading);
    // The benchmark command hands one filter to every program: matching
    // nothing here is no failure.
    if (ran == 0)
        std::printf("  none: no benchmark of this program matched\n");
    for (const auto& [label, value] : g_figures) {
        if (std::isnan(value)) {
            std::printf("  %-90s NOT MEASURED\n", label.c_str());
            status = 1;
            continue;
        }
        std::printf("  %-90s %8.4g\n", label.c_str(), value);
    }
    return status;
}
