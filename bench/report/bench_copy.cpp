// The physical limit of forwarding into PostgreSQL: the same rows that the
// worker writes, bulk-loaded with COPY ... FROM STDIN through libpq into the
// same empty table, in the same turn.
#include "bench/report/report_support.h"
#include "extdb/extdb.h"
#include "settings/settings.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// The per-sample worker's turn takes seconds on a durable server; the
// batched one's is long enough that a commit more or less, or the look for
// the first row, moves its figure by little.
constexpr int kSamples = 10000;
constexpr int kBatchedSamples = 50000;
constexpr int kBatchSize = 100;
const std::string kLabel = "forwarding into PostgreSQL, worker / COPY of the same rows";
const std::string kBatchedLabel =
    "batched forwarding into PostgreSQL, worker / COPY of the same rows";

struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The server of the test command, straight through libpq.
PgConn ConnectLibpq(std::string& why) {
    const std::string info =
        "host=" + Env("KESTO_TEST_PG_HOST") + " port=" + Env("KESTO_TEST_PG_PORT") +
        " dbname=" + Env("KESTO_TEST_PG_DB") + " user=" + Env("KESTO_TEST_PG_USER") +
        " password=" + Env("KESTO_TEST_PG_PASSWORD");
    PgConn conn(PQconnectdb(info.c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        why = std::string("libpq: ") + PQerrorMessage(conn.get());
        conn.reset();
    }
    return conn;
}

// COPY's text format of the rows SaveRTSQ would insert for samples [0, count).
std::string CopyText(int count) {
    std::string text;
    char line[128];
    for (int i = 0; i < count; ++i) {
        const SampleRecord r = CBenchBatch::Sample(i);
        const int len =
            std::snprintf(line, sizeof line, "%d\t%s\t0\t%g\t%d\t%d\t%d\n",
                          static_cast<int>(r.sensorId), r.time.Format("%Y-%m-%d %H:%M:%S").c_str(),
                          static_cast<double>(r.value), static_cast<int>(CycleOfValue(r.value)),
                          static_cast<int>(r.state), static_cast<int>(r.ts));
        text.append(line, static_cast<std::size_t>(len));
    }
    return text;
}

// Seconds from the COPY statement until the server has committed the rows;
// negative with `why` on failure.
double TimeCopy(PGconn* conn, const std::string& rows, std::string& why) {
    const Clock::time_point t0 = Clock::now();
    PgResult start(PQexec(conn, "COPY RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) FROM STDIN"));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
        why = std::string("COPY: ") + PQerrorMessage(conn);
        return -1;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < rows.size(); at += kChunk) {
        const std::size_t len = std::min(kChunk, rows.size() - at);
        if (PQputCopyData(conn, rows.data() + at, static_cast<int>(len)) != 1) {
            why = std::string("COPY data: ") + PQerrorMessage(conn);
            return -1;
        }
    }
    if (PQputCopyEnd(conn, nullptr) != 1) {
        why = std::string("COPY end: ") + PQerrorMessage(conn);
        return -1;
    }
    bool ok = true;
    for (PgResult r(PQgetResult(conn)); r; r.reset(PQgetResult(conn)))
        ok = ok && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) {
        why = std::string("COPY result: ") + PQerrorMessage(conn);
        return -1;
    }
    return seconds;
}

// Args: 1 for BATCHWRITE, whose rate counts from its first row (a chunk
// then in already) as ForwardingRate says; 0 for the per-sample worker.
void BM_ForwardVersusCopy(benchmark::State& state) {
    const bool batched = state.range(0) != 0;
    const std::string& label = batched ? kBatchedLabel : kLabel;
    ExpectFigure(label);
    BenchDsn dsn;
    const auto db = OpenPlainDatabase(state, kPostgres, dsn);
    if (!db)
        return;
    std::string why;
    PgConn pq = ConnectLibpq(why);
    if (!pq) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int samples = batched ? kBatchedSamples : kSamples;
    const auto batches = MakeBatches(samples, kBatchSize);
    const std::string rows = CopyText(samples);
    CBenchPlugin plugin(dsn);

    const auto copySide = [&](double& seconds) {
        if (!EmptyRtsq(*db, kPostgres)) {
            why = db->Error();
            return false;
        }
        seconds = TimeCopy(pq.get(), rows, why);
        if (seconds >= 0 && db->Count("SELECT COUNT(*) FROM RTSQ") != samples) {
            why = "COPY did not load every row";
            return false;
        }
        return seconds >= 0;
    };
    CTurns turns;
    CComparison rates;
    for (auto _ : state) {
        double worker = 0, copy = 0;
        if (!turns.Run(
                [&] {
                    if (!batched) {
                        worker = TimeForwarding(*db, kPostgres, batches, samples, why);
                        return worker >= 0;
                    }
                    const double rate = ForwardingRate(*db, kPostgres, batches, samples, why,
                                                       ModeSettings{.batchWrite = true});
                    worker = rate > 0 ? samples / rate : -1;
                    return rate > 0;
                },
                [&] { return copySide(copy); })) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(worker);
        rates.Add(worker, copy);
    }
    rates.ReportRates(state, samples, "worker_per_s", "copy_per_s", "ratio", label);
}

} // namespace

// The batched turns are short and the server's pace moves from one second to
// the next on a shared machine: more of them, so that each side's fastest
// is its pace at the machine's best.
BENCHMARK(BM_ForwardVersusCopy)
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardVersusCopy)
    ->Arg(1)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "bulk load figures (fastest of 5 and 15 turns)");
}
