// The batched writer's own work per sample: merging a chunk of samples into
// rows and writing its statement texts, on the worker's thread, beside the
// least a worker does with the samples at all, copying the records into its
// chunk. No database: what the driver and the server do with the text is
// measured by the forwarding figures.
#include "bench/report/report_support.h"
#include "extdb/batch_dialect.h"
#include "extdb/truncate.h"

#include <benchmark/benchmark.h>
#include <ctime>

namespace {

constexpr int kChunks = 200;
constexpr int kTurns = 5;

double ThreadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Args: 0 for the samples the forwarding figures write (1,000 sensors a
// second, so a chunk shares its second), 1 for every sample a second of
// its own (each needs a time text of its own).
std::vector<BatchSample> Samples(int kind, int count) {
    std::vector<BatchSample> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        SampleRecord r = CBenchBatch::Sample(i);
        if (kind == 1)
            r.time = CBenchBatch::Sample(0).time + zur::CDateTimeSpan::FromSeconds(i);
        r.value = 25.5f + static_cast<float>(i % 1000) / 7.0f;
        out.push_back(
            BatchSample{r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts});
    }
    return out;
}

const char* Title(int kind) {
    return kind == 0 ? "1,000 sensors a second" : "every sample its own second";
}

std::string Label(int kind, int dialect) {
    return std::string("chunk of ") + (dialect == 0 ? "PostgreSQL" : "SQLite and MariaDB") +
           " text built, " + Title(kind) + ", worker CPU per sample / copy of the records";
}

void BM_ChunkBuild(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int dialect = static_cast<int>(state.range(1));
    ExpectFigure(Label(kind, dialect));
    const std::size_t n = CBatchWriter::kChunkSamples;
    const std::vector<BatchSample> samples = Samples(kind, static_cast<int>(n) * kChunks);
    const std::string table = "RTSQ";
    CChunkRows rows;
    std::string texts[2];
    std::vector<BatchSample> copy;
    copy.reserve(n);
    std::size_t bytes = 0;
    CComparison costs;
    for (auto _ : state) {
        double built = 0, copied = 0;
        CTurns turns;
        const bool ok = turns.Run(
            [&] {
                const double t0 = ThreadSeconds();
                for (int c = 0; c < kChunks; ++c) {
                    const std::vector<BatchRow>& merged = rows.Merge(samples.data() + c * n, n);
                    if (dialect == 0)
                        PostgresChunkText(table, merged, PostgresShape::kMerge, texts[0]);
                    else
                        SqliteChunkTexts(table, merged, texts[0], texts[1]);
                    bytes = texts[0].size() + texts[1].size();
                    benchmark::DoNotOptimize(texts[0].data());
                }
                built = ThreadSeconds() - t0;
                return true;
            },
            [&] {
                const double t0 = ThreadSeconds();
                for (int c = 0; c < kChunks; ++c) {
                    copy.assign(samples.begin() + c * n, samples.begin() + (c + 1) * n);
                    benchmark::DoNotOptimize(copy.data());
                    benchmark::ClobberMemory();
                }
                copied = ThreadSeconds() - t0;
                return true;
            });
        if (!ok)
            return;
        state.SetIterationTime(built);
        costs.Add(built, copied);
    }
    state.counters["text_bytes_per_sample"] = static_cast<double>(bytes) / static_cast<double>(n);
    costs.ReportTimes(state, "build_ms", "copy_ms", "ratio", Label(kind, dialect));
    state.counters["chunk_samples"] = static_cast<double>(n * kChunks);
}

} // namespace

BENCHMARK(BM_ChunkBuild)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(kTurns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "chunk building figures (fastest of 5 turns)");
}
