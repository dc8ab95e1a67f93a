// Forwarding with BATCHWRITE against forwarding without it: the same worker,
// the same samples, the same emptied table, in alternating order, each side's
// fastest turn; into SQLite, PostgreSQL on loopback, PostgreSQL behind a
// relay that holds every chunk 0.5 ms each way (a 1 ms round trip), and
// MariaDB when the test command has started one.
#include "bench/batch/delay_proxy.h"
#include "bench/report/report_support.h"
#include "embedded/kKestoSchemaMariaDB.h"
#include "extdb/time_text.h"
#include "settings/settings.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr int kMariaDB = 2;
// PostgreSQL through the relay: a DSN of its own, written at start.
constexpr int kSlowPostgres = 3;
constexpr const char* kSlowDsn = "kesto_pg_slow";
// SQLite with RTSQ already holding kFullRows rows of the same sensors at
// earlier times, as a plant's table is after some days.
constexpr int kFullSqlite = 4;
constexpr long kFullRows = 1000000;

std::unique_ptr<CDelayProxy> g_proxy;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string Title(int backend) {
    switch (backend) {
    case kMariaDB:
        return "MariaDB";
    case kSlowPostgres:
        return "PostgreSQL through a 1 ms round trip";
    case kFullSqlite:
        return "SQLite (WAL) with 1,000,000 rows in RTSQ";
    default:
        return BackendTitle(backend);
    }
}

std::string Label(int backend) {
    return "forwarding into " + Title(backend) + ", batched / per sample";
}

// The test command's kesto_pg DSN once more, with the relay's port: the
// driver then reaches the server only through it.
bool StartSlowLink(std::string& why) {
    const std::string ini = Env("ODBCINI");
    const std::string port = Env("KESTO_TEST_PG_PORT");
    if (ini.empty() || port.empty()) {
        why = "the test databases are not configured: run tools/bench.sh";
        return false;
    }
    g_proxy = std::make_unique<CDelayProxy>(Env("KESTO_TEST_PG_HOST"), std::atoi(port.c_str()),
                                            std::chrono::microseconds(500));
    if (g_proxy->Port() == 0) {
        why = "the delaying relay could not listen";
        return false;
    }
    std::ifstream in(ini);
    std::stringstream text;
    text << in.rdbuf();
    std::string line, section, slow = std::string("\n[") + kSlowDsn + "]\n";
    bool inPg = false;
    while (std::getline(text, line)) {
        if (!line.empty() && line[0] == '[')
            inPg = line == "[kesto_pg]";
        else if (inPg && line.rfind("Port", 0) == 0)
            slow += "Port = " + std::to_string(g_proxy->Port()) + "\n";
        else if (inPg)
            slow += line + "\n";
    }
    const std::string copy = Env("KESTO_BENCH_TMPDIR").empty()
                                 ? std::string("odbc-slow.ini")
                                 : Env("KESTO_BENCH_TMPDIR") + "/odbc-slow.ini";
    std::ofstream out(copy);
    out << text.str() << slow;
    out.close();
    if (!out) {
        why = "cannot write " + copy;
        return false;
    }
    ::setenv("ODBCINI", copy.c_str(), 1);
    return true;
}

std::unique_ptr<CPlainConnection> OpenDatabase(benchmark::State& state, int backend,
                                               BenchDsn& dsn) {
    if (backend == kSqlite || backend == kPostgres)
        return OpenPlainDatabase(state, backend, dsn);
    if (backend == kFullSqlite) {
        auto db = OpenPlainDatabase(state, kSqlite, dsn);
        if (db && (!db->Exec(FillEarlierRows(kSqlite, kFullRows)) ||
                   db->Count("SELECT COUNT(*) FROM RTSQ") != kFullRows)) {
            state.SkipWithError(("RTSQ could not be filled: " + db->Error()).c_str());
            return nullptr;
        }
        return db;
    }
    std::string why;
    if (backend == kSlowPostgres) {
        // The plain connection for the table work goes straight to the server.
        BenchDsn direct;
        auto db = OpenPlainDatabase(state, kPostgres, direct);
        if (!db)
            return db;
        if (!g_proxy && !StartSlowLink(why)) {
            state.SkipWithError(why.c_str());
            return nullptr;
        }
        dsn = {kSlowDsn, direct.user, direct.password};
        return db;
    }
    dsn = {Env("KESTO_TEST_MARIADB_DSN"), Env("KESTO_TEST_MARIADB_USER"),
           Env("KESTO_TEST_MARIADB_PASSWORD")};
    if (dsn.dsn.empty()) {
        state.SkipWithError("no MariaDB server configured (KESTO_TEST_MARIADB_DSN)");
        return nullptr;
    }
    auto db = std::make_unique<CPlainConnection>(dsn);
    if (!RunSchema(*db, kKestoSchemaMariaDB) || !EmptyRtsq(*db, backend)) {
        state.SkipWithError(db->Error().c_str());
        return nullptr;
    }
    return db;
}

// Args: backend, samples.
void BM_BatchedVersusPerSample(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    // MariaDB is measured where the test command starts one.
    if (backend != kMariaDB || !Env("KESTO_TEST_MARIADB_DSN").empty())
        ExpectFigure(Label(backend));
    BenchDsn dsn;
    const auto db = OpenDatabase(state, backend, dsn);
    if (!db)
        return;
    const auto batches = MakeBatches(count, 100);
    CBenchPlugin plugin(dsn);
    // EmptyRtsq empties by DELETE on SQLite, by TRUNCATE on the servers.
    ForwardTable table = EmptiedTable(backend == kSqlite ? kSqlite : kPostgres);
    if (backend == kFullSqlite) {
        // The filled rows stay; only a run's own rows go. Counted by rowid,
        // which SQLite gives each new row one above the highest: a COUNT
        // would read the whole table inside the timed part.
        const long long filled = db->Count("SELECT MAX(rowid) FROM RTSQ");
        table = {"DELETE FROM RTSQ WHERE TIME>=" + TimeText(CBenchBatch::Sample(0).time),
                 "SELECT MAX(rowid) - " + std::to_string(filled) + " FROM RTSQ"};
    }
    std::string why;
    double cpu = -1;
    const auto side = [&](int batched, double& seconds) {
        const double rate = ForwardingRate(*db, table, batches, count, why,
                                           ModeSettings{.batchWrite = batched != 0});
        seconds = rate > 0 ? count / rate : -1;
        if (batched && rate > 0 && (cpu < 0 || LastForwardingCpuSeconds() < cpu))
            cpu = LastForwardingCpuSeconds();
        return rate > 0;
    };
    CTurns turns;
    CComparison rates;
    for (auto _ : state) {
        double batched = 0, perSample = 0;
        if (!turns.Run([&] { return side(1, batched); }, [&] { return side(0, perSample); })) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(batched);
        rates.Add(batched, perSample);
    }
    if (backend == kFullSqlite && db->Count("SELECT COUNT(*) FROM RTSQ") != kFullRows + count + 1) {
        state.SkipWithError("RTSQ does not hold the filled rows and the last run's");
        return;
    }
    // The least CPU of a batched turn's timed part, the whole process's
    // (worker, driver and the program's own few queries) over the samples.
    state.counters["batched_cpu_us_per_sample"] = cpu * 1e6 / count;
    if (backend == kSlowPostgres && g_proxy)
        state.counters["relay_round_trip_ms"] =
            static_cast<double>(g_proxy->MeasureRoundTrip(200).count()) / 1e3;
    rates.ReportRates(state, count, "batched_per_s", "per_sample_per_s", "ratio", Label(backend));
}

} // namespace

// Per-sample forwarding runs at some 9,000 samples/s into SQLite, 3,000/s
// into PostgreSQL and 160/s through the relay: each side takes seconds. Into
// the filled SQLite table a cycle's first transaction (kSqliteGroupSamples,
// left out of the rate, which counts from the first row) leaves its
// checkpoint to the timed part: 40,000 samples time three groups, not one.
BENCHMARK(BM_BatchedVersusPerSample)
    ->Args({kSqlite, 20000})
    ->Args({kFullSqlite, 40000})
    ->Args({kPostgres, 10000})
    ->Args({kMariaDB, 10000})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchedVersusPerSample)
    ->Args({kSlowPostgres, 3000})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const int status = RunReportBenchmarks(argc, argv, "batched writing figures (fastest turns)");
    g_proxy.reset();
    return status;
}
