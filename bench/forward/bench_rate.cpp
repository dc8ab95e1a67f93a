// End to end: samples per second from PushBatch until their rows are in the
// database, beside a plain loop that issues the same two statements per
// sample through the same driver on one connection.
#include "bench/forward/bench_forward.h"
#include "forward/extdb_thread.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// About four seconds of writing on either database: long enough for the
// rate, short enough for five repetitions of both sides.
int SamplesFor(int backend) {
    return backend == 0 ? 40000 : 10000;
}
constexpr int kBatchSize = 100;

std::string TimeText(const zur::CDateTime& t) {
    zur::DateParts p;
    t.GetParts(p);
    char text[40];
    std::snprintf(text, sizeof text, "{ts '%04d-%02d-%02d %02d:%02d:%02d'}", p.year, p.month, p.day,
                  p.hour, p.minute, p.second);
    return text;
}

std::string RowQuery(const SampleRecord& r) {
    char text[160];
    std::snprintf(text, sizeof text, "SELECT SENID,TIME FROM RTSQ WHERE SENID=%d AND TIME=%s",
                  static_cast<int>(r.sensorId), TimeText(r.time).c_str());
    return text;
}

bool WaitForRow(CPlainConnection& db, const std::string& query, std::chrono::seconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = Clock::now() + limit;
    // Not much more often than this: on SQLite every look is a read
    // transaction on the file that the worker writes.
    while (!db.HasRow(query)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// What the worker's statements would cost without the plug-in around them.
void WritePlain(CPlainConnection& db, const SampleRecord& r) {
    const std::string time = TimeText(r.time);
    const bool exists = db.HasRow(RowQuery(r));
    char text[256];
    if (exists)
        std::snprintf(text, sizeof text,
                      "UPDATE RTSQ SET FACTV=%g, STATE=%d, TS=%d WHERE SENID=%d AND TIME=%s",
                      static_cast<double>(r.value), static_cast<int>(r.state),
                      static_cast<int>(r.ts), static_cast<int>(r.sensorId), time.c_str());
    else
        std::snprintf(text, sizeof text,
                      "INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                      "(%d,%s,%d,%g,%d,%d,%d)",
                      static_cast<int>(r.sensorId), time.c_str(), 0, static_cast<double>(r.value),
                      static_cast<int>(r.value), static_cast<int>(r.state), static_cast<int>(r.ts));
    db.Exec(text);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Each repetition measures both sides back to back, and the figure is the
// median of their ratios: the machine's load drifts far more between
// repetitions than within one.
void BM_ForwardRate(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const int n = SamplesFor(backend);
    BenchDsn dsn;
    std::string why;
    if (!BenchDatabase(backend, dsn, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    CPlainConnection db(dsn);
    if (!db.Connected() || !db.PrepareTables(backend)) {
        state.SkipWithError(db.Error().c_str());
        return;
    }
    std::vector<std::unique_ptr<CBenchBatch>> batches;
    for (int i = 0; i < n; i += kBatchSize)
        batches.push_back(std::make_unique<CBenchBatch>(kBatchSize, i));
    // A sample outside the run, written first, that shows when a cycle ends.
    CBenchBatch marker(1, n);
    const std::string markerRow = RowQuery(marker.Records()[0]);
    const std::string firstRow = RowQuery(CBenchBatch::Sample(0));
    CBenchPlugin plugin(dsn);
    double firstRowMs = 0;
    // Seconds for all samples, or a negative number after SkipWithError.
    auto plainSeconds = [&] {
        db.Exec("DELETE FROM RTSQ");
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            WritePlain(db, CBenchBatch::Sample(i));
        return Seconds(Clock::now() - t0);
    };
    auto workerSeconds = [&] {
        db.Exec("DELETE FROM RTSQ");
        CBenchWorker worker;
        worker->PushBatch(marker.Get());
        if (!WaitForRow(db, markerRow, std::chrono::seconds(30))) {
            state.SkipWithError("the worker did not write the marker sample");
            return -1.0;
        }
        // The worker now waits a second before its next cycle. That wait is
        // the path's latency, not its rate: push shortly before it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(950));
        const auto t0 = Clock::now();
        for (auto& b : batches)
            worker->PushBatch(b->Get());
        // Looks at the database only until the cycle has begun: every look
        // goes through the driver, which the driver manager serialises with
        // the worker's statements.
        WaitForRow(db, firstRow, std::chrono::seconds(30), std::chrono::milliseconds(1));
        firstRowMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The stop is seen at the next wait, once this cycle has written
        // everything.
        const bool stopped = worker->StopThread();
        const auto t1 = Clock::now();
        if (!stopped || db.Count("SELECT COUNT(*) FROM RTSQ") != n + 1) {
            state.SkipWithError("not every sample was written within the stop's wait");
            return -1.0;
        }
        return Seconds(t1 - t0);
    };
    // Which side goes first alternates between repetitions, so that what one
    // side leaves the database to do afterwards (vacuum, checkpoints) does
    // not always land on the other.
    static int s_pairs = 0;
    double plain = 0, worker = 0;
    for (auto _ : state) {
        if (s_pairs++ % 2 == 0) {
            plain = plainSeconds();
            worker = workerSeconds();
        } else {
            worker = workerSeconds();
            plain = plainSeconds();
        }
        if (worker < 0)
            return;
        state.SetIterationTime(worker);
    }
    const double plainRate = n / plain, workerRate = n / worker;
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["plain_per_s"] = plainRate;
    state.counters["worker_per_s"] = workerRate;
    state.counters["ratio"] = workerRate / plainRate;
    state.counters["first_row_ms"] = firstRowMs;
}

} // namespace

// 0: SQLite, 1: PostgreSQL.
BENCHMARK(BM_ForwardRate)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
