// What SaveRTDB costs the host's thread per sample, beside the floor of the
// straightforward copy: one new, one 48-byte copy and one append per sample.
#include "bench/forward/bench_forward.h"
#include "forward/extdb_thread.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Samples per timed stretch: the queue is released between stretches, outside
// the timing, so that memory stays bounded however many iterations run, and
// the release's own work is spread over enough pushes not to colour them.
constexpr int kSamplesPerStretch = 65536;
int PushesPerStretch(std::int64_t batchSize) {
    return static_cast<int>(kSamplesPerStretch / batchSize);
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_PushBatch(benchmark::State& state) {
    CBenchBatch batch(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        // Never started: nothing drains the queue while it is timed.
        auto worker = std::make_unique<CExtDBThread>();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0, n = PushesPerStretch(state.range(0)); i < n; ++i)
            worker->PushBatch(batch.Get());
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(Seconds(t1 - t0));
        worker.reset();
    }
    state.SetItemsProcessed(state.iterations() * PushesPerStretch(state.range(0)) * state.range(0));
}

void BM_FloorNewCopyAppend(benchmark::State& state) {
    CBenchBatch batch(static_cast<int>(state.range(0)), 1);
    const SampleBatch& host = *batch.Get();
    std::vector<SampleRecord*> copies;
    for (auto _ : state) {
        copies.reserve(
            static_cast<std::size_t>(PushesPerStretch(state.range(0)) * host.samples.GetSize()));
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0, n = PushesPerStretch(state.range(0)); i < n; ++i) {
            for (std::int32_t k = 0; k < host.samples.GetSize(); ++k) {
                auto* r = new SampleRecord;
                std::memcpy(r, host.samples.GetAt(k), sizeof(SampleRecord));
                copies.push_back(r);
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(Seconds(t1 - t0));
        for (SampleRecord* r : copies)
            delete r;
        copies.clear();
    }
    state.SetItemsProcessed(state.iterations() * PushesPerStretch(state.range(0)) * state.range(0));
}

} // namespace

BENCHMARK(BM_PushBatch)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FloorNewCopyAppend)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
