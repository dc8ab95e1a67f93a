// Memory that the queue holds per sample while the database is unreachable:
// the worker is busy failing to connect, and the host goes on handing over
// batches that nobody takes yet.
#include "bench/forward/bench_forward.h"
#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
#include "zurbase/zurbase_host.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <malloc.h>
#include <memory>
#include <thread>

namespace {

constexpr int kQueuedSamples = 100000;
// Enough failing samples to keep the worker in one cycle while the host's
// batches are queued (two refused connections each).
constexpr int kBusySamples = 200;

double HeapInUse() {
    return static_cast<double>(mallinfo2().uordblks);
}

void BM_QueuedMemory(benchmark::State& state) {
    const int batchSize = static_cast<int>(state.range(0));
    BenchDsn dsn;
    std::string why;
    if (!UnreachableDatabase(dsn, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<std::unique_ptr<CBenchBatch>> batches;
    for (int i = 0; i < kQueuedSamples; i += batchSize)
        batches.push_back(std::make_unique<CBenchBatch>(batchSize, i));
    CBenchBatch busy(kBusySamples, kQueuedSamples);
    CBenchPlugin plugin(dsn);
    // The driver manager loads the driver and keeps what it read on the
    // first attempt; that is not the queue's.
    OpenExtDB();
    double perSample = 0, leftAfterStop = 0;
    for (auto _ : state) {
        zurbase::ResetCounters();
        const double base = HeapInUse();
        {
            CBenchWorker worker;
            worker->PushBatch(busy.Get());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (zurbase::GetCounters().openAttempts == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double before = HeapInUse();
            for (auto& b : batches)
                worker->PushBatch(b->Get());
            perSample = (HeapInUse() - before) / kQueuedSamples;
        }
        leftAfterStop = HeapInUse() - base;
        // Only the busy cycle's samples may have been tried: the queued ones
        // were measured while nobody had taken them, and released unwritten.
        if (zurbase::GetCounters().openAttempts != 2u * kBusySamples) {
            state.SkipWithError("the worker was not busy while the batches were queued");
            return;
        }
    }
    state.counters["bytes_per_sample"] = perSample;
    state.counters["bytes_left_after_stop"] = leftAfterStop;
}

} // namespace

BENCHMARK(BM_QueuedMemory)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
