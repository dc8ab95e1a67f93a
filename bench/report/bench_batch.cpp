// How the forwarding rate depends on the size of the host's batches: the same
// samples pushed one at a time, ten, a hundred and a thousand to a batch,
// each beside the plain two-statement loop measured in the same turn.
#include "bench/report/report_support.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kBatchSizes[] = {1, 10, 100, 1000};

constexpr int kTurns = 4;

// About a second a side on either database.
int SamplesFor(int backend) {
    return backend == kSqlite ? 12000 : 4000;
}

std::string Label(int backend, int batchSize) {
    return std::string("forwarding into ") + BackendTitle(backend) + ", batches of " +
           std::to_string(batchSize) + ", worker / plain loop";
}

void BM_ForwardBatchSize(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const int n = SamplesFor(backend);
    for (int size : kBatchSizes)
        ExpectFigure(Label(backend, size));
    BenchDsn dsn;
    const auto db = OpenPlainDatabase(state, backend, dsn);
    if (!db)
        return;
    std::vector<std::vector<std::unique_ptr<CBenchBatch>>> batches;
    for (int size : kBatchSizes)
        batches.push_back(MakeBatches(n, size));
    CBenchPlugin plugin(dsn);

    std::vector<CTurns> turns(std::size(kBatchSizes));
    std::vector<CComparison> rates(std::size(kBatchSizes));
    std::string why;
    for (auto _ : state) {
        double total = 0;
        // Each batch size beside a plain loop of its own, so that a load that
        // comes and goes during the turn weighs on both sides of each ratio;
        // the sizes in another order every turn.
        const std::size_t turn = state.iterations();
        for (std::size_t k = 0; k < std::size(kBatchSizes); ++k) {
            const std::size_t s = (k + turn) % std::size(kBatchSizes);
            double worker = 0, plain = 0;
            const bool ok = turns[s].Run(
                [&] {
                    worker = TimeForwarding(*db, backend, batches[s], n, why);
                    return worker >= 0;
                },
                [&] {
                    if (!EmptyRtsq(*db, backend)) {
                        why = db->Error();
                        return false;
                    }
                    plain = TimePlainLoop(*db, 0, n);
                    return true;
                });
            if (!ok) {
                state.SkipWithError(why.c_str());
                return;
            }
            rates[s].Add(worker, plain);
            total += worker;
        }
        state.SetIterationTime(total);
    }
    for (std::size_t s = 0; s < std::size(kBatchSizes); ++s) {
        const std::string size = "_b" + std::to_string(kBatchSizes[s]);
        rates[s].ReportRates(state, n, "worker_per_s" + size, "plain_per_s" + size, "ratio" + size,
                             Label(backend, kBatchSizes[s]));
    }
}

} // namespace

BENCHMARK(BM_ForwardBatchSize)
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Iterations(kTurns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "batch size figures (fastest of 4 turns)");
}
