// The per-sample query-then-write (SaveRTSQ) as RTSQ grows: the table filled
// with 10,000, 100,000 and 1,000,000 rows of the same sensors at earlier
// times, then new samples written through the plug-in's shared connection and,
// in the same turn, through the plain two-statement loop.
#include "bench/report/report_support.h"
#include "extdb/batch_writer.h"
#include "extdb/extdb.h"
#include "extdb/truncate.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int SamplesFor(int backend) {
    return backend == kSqlite ? 10000 : 3000;
}

std::string Label(int backend, long rows) {
    return std::string("SaveRTSQ into ") + BackendTitle(backend) + " RTSQ of " +
           std::to_string(rows) + " rows, plug-in / plain loop";
}

double TimeSaveRTSQ(int count) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        const SampleRecord r = CBenchBatch::Sample(i);
        SaveRTSQ(r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string BatchedLabel(int backend, long rows) {
    return std::string("BATCHWRITE=1's writer into ") + BackendTitle(backend) + " RTSQ of " +
           std::to_string(rows) + " rows, batched / SaveRTSQ";
}

void BM_TableSize(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const long rows = static_cast<long>(state.range(1));
    const int n = SamplesFor(backend);
    ExpectFigure(Label(backend, rows));
    ExpectFigure(BatchedLabel(backend, rows));
    BenchDsn dsn;
    const auto db = OpenPlainDatabase(state, backend, dsn);
    if (!db)
        return;
    const Clock::time_point fillStart = Clock::now();
    // Statistics as a table of that size has them after autovacuum, which
    // would otherwise come in during the measurement.
    if (!db->Exec(FillEarlierRows(backend, rows)) ||
        (backend == kPostgres && !db->Exec("VACUUM ANALYZE RTSQ"))) {
        state.SkipWithError(db->Error().c_str());
        return;
    }
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
    if (db->Count("SELECT COUNT(*) FROM RTSQ") != rows) {
        state.SkipWithError("the fill did not give the rows asked for");
        return;
    }
    const std::string removeNew =
        "DELETE FROM RTSQ WHERE TIME>=" + TimeText(CBenchBatch::Sample(0).time);
    CBenchPlugin plugin(dsn);
    OpenExtDB();

    // Each side writes the same new samples into the table as filled.
    const auto side = [&](double& seconds, auto write) {
        if (!db->Exec(removeNew)) {
            state.SkipWithError(db->Error().c_str());
            return false;
        }
        seconds = write();
        if (db->Count("SELECT COUNT(*) FROM RTSQ") != rows + n) {
            state.SkipWithError("a side did not write every sample");
            return false;
        }
        return true;
    };
    // BATCHWRITE=1's writer on the same samples and table, handed over at
    // once as the forwarding worker hands them over; beside SaveRTSQ's turn.
    std::vector<BatchSample> samples;
    for (int i = 0; i < n; ++i) {
        const SampleRecord r = CBenchBatch::Sample(i);
        samples.push_back(
            BatchSample{r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts});
    }
    CBatchWriter writer;
    const auto writeBatched = [&] {
        const Clock::time_point t0 = Clock::now();
        for (std::size_t at = 0; at < samples.size(); at += CBatchWriter::kWriteSamples)
            writer.Write(samples.data() + at,
                         std::min(CBatchWriter::kWriteSamples, samples.size() - at));
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    CTurns turns, batchedTurns;
    CComparison rates, batchedRates;
    for (auto _ : state) {
        double plugin = 0, plain = 0, batched = 0, plugin2 = 0;
        if (!turns.Run([&] { return side(plugin, [&] { return TimeSaveRTSQ(n); }); },
                       [&] { return side(plain, [&] { return TimePlainLoop(*db, 0, n); }); }) ||
            !batchedTurns.Run([&] { return side(batched, writeBatched); },
                              [&] { return side(plugin2, [&] { return TimeSaveRTSQ(n); }); }))
            return;
        state.SetIterationTime(plugin);
        rates.Add(plugin, plain);
        batchedRates.Add(batched, plugin2);
    }
    db->Exec(removeNew);
    state.counters["fill_s"] = fillSeconds;
    rates.ReportRates(state, n, "plugin_per_s", "plain_per_s", "ratio", Label(backend, rows));
    batchedRates.ReportRates(state, n, "batched_per_s", "plugin2_per_s", "batched_ratio",
                             BatchedLabel(backend, rows));
}

void TableSizes(benchmark::internal::Benchmark* b) {
    for (int backend : {kSqlite, kPostgres})
        for (long rows : {10000L, 100000L, 1000000L})
            b->Args({backend, rows});
}

} // namespace

BENCHMARK(BM_TableSize)
    ->Apply(TableSizes)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "table size figures (fastest of 3 turns)");
}
