// What the causal reads cost on Galera: per-sample forwarding into the test
// command's Galera cluster through HAProxy, with the session's reads waiting
// for the node to have applied what the cluster committed (as the plug-in
// sets it on a Galera node) against the same writing without that wait, in
// alternating order, each side's fastest turn. Per-sample writing reads once
// for every sample (the existence query), so it is where the wait weighs
// most; batched writing reads once a chunk.
#include "bench/report/report_support.h"
#include "embedded/kKestoSchemaMariaDB.h"
#include "extdb/galera_session.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace {

constexpr const char* kLabel = "per-sample forwarding into Galera, causal reads / without";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Args: samples.
void BM_CausalReadsOnGalera(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const BenchDsn dsn{Env("KESTO_TEST_GALERA_DSN"), Env("KESTO_TEST_GALERA_USER"),
                       Env("KESTO_TEST_GALERA_PASSWORD")};
    if (dsn.dsn.empty()) {
        state.SkipWithError("no Galera cluster configured (KESTO_TEST_GALERA_DSN)");
        return;
    }
    ExpectFigure(kLabel);
    CPlainConnection db(dsn);
    if (!RunSchema(db, kKestoSchemaMariaDB) || !EmptyRtsq(db, kPostgres)) {
        state.SkipWithError(db.Error().c_str());
        return;
    }
    const auto batches = MakeBatches(count, 100);
    std::string why;
    // Each side on a plug-in of its own: the wait is set when it connects.
    const auto side = [&](bool causal, double& seconds) {
        g_galeraCausalReads = causal;
        CBenchPlugin plugin(dsn);
        const double rate = ForwardingRate(db, kPostgres, batches, count, why);
        seconds = rate > 0 ? count / rate : -1;
        return rate > 0;
    };
    CTurns turns;
    CComparison rates;
    for (auto _ : state) {
        double causal = 0, plain = 0;
        if (!turns.Run([&] { return side(true, causal); }, [&] { return side(false, plain); })) {
            g_galeraCausalReads = true;
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(causal);
        rates.Add(causal, plain);
    }
    g_galeraCausalReads = true;
    rates.ReportRates(state, count, "causal_per_s", "plain_per_s", "ratio", kLabel);
}

} // namespace

BENCHMARK(BM_CausalReadsOnGalera)
    ->Args({3000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "causal reads on Galera (fastest turns)");
}
