// Many telemetry hosts into one PostgreSQL server: 1, 2, 4 and 8 `zurhost
// replay` processes at once, each with its own working directory, settings
// and sensors, each replaying the same number of samples as fast as its
// plug-in writes them. RTSQ gets a column that the server fills with the
// time of each insert, so that the rates are the server's own: total, from
// the first row of any host to the last of all, and per host over its own
// rows. Every host must end confirmed (status 0) with an empty error log and
// every sample in RTSQ; otherwise the figure is not measured. Beside the
// rates: the CPU time per sample of the server's processes and of the host
// processes, which says which side runs out first.
#include "bench/ha/ha_bench.h"
#include "bench/report/report_support.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

// Batched writing takes about twenty times the samples in the same time:
// enough that the hosts' cycles, a second apart and not in step, do not
// decide the spans.
int SamplesPerHost(int batched) {
    return batched ? 120000 : 12000;
}
constexpr int kSensorsPerHost = 1000;
constexpr int kTurns = 2;
constexpr std::int32_t kSensorBase = 3'000'000;
constexpr std::int32_t kSensorsApart = 10'000;

const char* ModeTitle(int batched) {
    return batched ? "batched" : "per-sample";
}

std::string Label(int hosts, int batched, const char* what) {
    return std::to_string(hosts) + (hosts == 1 ? " host, " : " hosts, ") + ModeTitle(batched) +
           ": " + what;
}

std::string WorkRoot() {
    for (const char* v : {"KESTO_BENCH_TMPDIR", "TMPDIR"})
        if (!Env(v).empty())
            return Env(v);
    return "/tmp";
}

std::int32_t FirstSensor(int host) {
    return kSensorBase + host * kSensorsApart;
}

// Host k's samples: its own sensors, one second apart per round of them.
bool WriteHost(const std::string& dir, int host, int batched, const BenchDsn& dsn) {
    ::mkdir(dir.c_str(), 0755);
    std::ofstream ini(dir + "/KESTO.ini");
    ini << "[DATABASE]\nSOURCENAME=" << dsn.dsn << "\nUSER=" << dsn.user
        << "\nPASSWORD=" << dsn.password << "\nSAVEDATA=1\n";
    if (batched)
        ini << "BATCHWRITE=1\n";
    std::ofstream csv(dir + "/samples.csv");
    csv << "sensor_id,time,value,state,ts\n";
    char line[96];
    for (int i = 0; i < SamplesPerHost(batched); ++i) {
        const int s = i / kSensorsPerHost;
        std::snprintf(line, sizeof line, "%d,2024-05-01 %02d:%02d:%02d,%.2f,0,%d\n",
                      FirstSensor(host) + i % kSensorsPerHost, s / 3600, s / 60 % 60, s % 60,
                      (i % 997) * 0.25, i);
        csv << line;
    }
    return static_cast<bool>(ini) && static_cast<bool>(csv);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CTurnResult {
    double span = 0, perHost = 0, serverCpu = 0, hostCpu = 0;
};

// One turn: every host started at once, waited for, and checked.
bool RunTurn(CPlainConnection& db, const std::vector<std::string>& dirs, int perHost,
             CTurnResult& r, std::string& why) {
    if (!db.Exec("TRUNCATE RTSQ")) {
        why = db.Error();
        return false;
    }
    CServerCpu server(Env("KESTO_TEST_PG_DATA"));
    server.Start();
    std::vector<std::unique_ptr<CChildProcess>> hosts;
    for (const std::string& dir : dirs)
        hosts.push_back(std::make_unique<CChildProcess>(
            std::vector<std::string>{KESTO_ZURHOST_PATH, "replay", "--workdir", dir, "--samples",
                                     dir + "/samples.csv", "--batch", "100", "--drain", "60"},
            dir + "/replay.log"));
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        while (running) {
            server.Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<int> status;
    for (auto& h : hosts) {
        double cpu = 0;
        status.push_back(h->Wait(cpu));
        r.hostCpu += cpu;
    }
    running = false;
    sampler.join();
    server.Sample();
    r.serverCpu = server.Seconds();

    const int n = static_cast<int>(dirs.size());
    double first = 1e300, last = 0, hostRates = 0;
    for (int k = 0; k < n; ++k) {
        const std::string log = ReadFile(dirs[k] + "/ZURERROR.log");
        if (status[k] != 0 || !log.empty()) {
            why = "host " + std::to_string(k) + " ended with status " + std::to_string(status[k]) +
                  (log.empty() ? "" : ", error log: " + log.substr(0, 300)) + " (see " + dirs[k] +
                  "/replay.log)";
            return false;
        }
        const std::string range = " FROM RTSQ WHERE SENID >= " + std::to_string(FirstSensor(k)) +
                                  " AND SENID < " + std::to_string(FirstSensor(k) + kSensorsApart);
        const long long rows = db.Count("SELECT count(*)" + range);
        const double from =
            db.Count("SELECT (extract(epoch FROM min(WRITTEN_AT)) * 1e6)::bigint" + range) * 1e-6;
        const double to =
            db.Count("SELECT (extract(epoch FROM max(WRITTEN_AT)) * 1e6)::bigint" + range) * 1e-6;
        if (rows != perHost || to <= from) {
            why = "host " + std::to_string(k) + ": " + std::to_string(rows) + " rows of " +
                  std::to_string(perHost);
            return false;
        }
        first = std::min(first, from);
        last = std::max(last, to);
        hostRates += perHost / (to - from);
    }
    r.span = last - first;
    r.perHost = hostRates / n;
    return true;
}

void BM_ManyHosts(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int batched = static_cast<int>(state.range(1));
    for (const char* what : {"total rate", "rate per host", "server CPU per sample"})
        ExpectFigure(Label(n, batched, what));
    BenchDsn dsn;
    const auto db = OpenPlainDatabase(state, kPostgres, dsn);
    if (!db)
        return;
    // The server's clock on every insert; dropped again at the end, so that
    // the other programs meet the plain table.
    if (!db->Exec("ALTER TABLE RTSQ ADD COLUMN IF NOT EXISTS WRITTEN_AT TIMESTAMPTZ DEFAULT "
                  "clock_timestamp()")) {
        state.SkipWithError(db->Error().c_str());
        return;
    }
    std::vector<std::string> dirs;
    for (int k = 0; k < n; ++k) {
        dirs.push_back(WorkRoot() + "/hosts-" + std::to_string(n) + "-" + ModeTitle(batched) + "-" +
                       std::to_string(k));
        if (!WriteHost(dirs.back(), k, batched, dsn)) {
            state.SkipWithError(("cannot write " + dirs.back()).c_str());
            return;
        }
    }
    CTurnResult best;
    std::string why;
    for (auto _ : state) {
        CTurnResult r;
        if (!RunTurn(*db, dirs, SamplesPerHost(batched), r, why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        if (best.span == 0 || r.span < best.span)
            best = r;
        state.SetIterationTime(r.span);
    }
    db->Exec("ALTER TABLE RTSQ DROP COLUMN IF EXISTS WRITTEN_AT");
    if (best.span == 0)
        return;
    const double samples = static_cast<double>(n) * SamplesPerHost(batched);
    const double total = samples / best.span;
    state.counters["total_per_s"] = total;
    state.counters["per_host_per_s"] = best.perHost;
    state.counters["server_us_per_sample"] = best.serverCpu / samples * 1e6;
    state.counters["host_us_per_sample"] = best.hostCpu / samples * 1e6;
    // The cores each side kept busy at that rate.
    state.counters["server_cores"] = best.serverCpu / samples * total;
    state.counters["host_cores"] = best.hostCpu / samples * total;
    state.counters["machine_cores"] = std::thread::hardware_concurrency();
    SetFigure(Label(n, batched, "total rate"), total);
    SetFigure(Label(n, batched, "rate per host"), best.perHost);
    SetFigure(Label(n, batched, "server CPU per sample"), best.serverCpu / samples * 1e6);
}

} // namespace

BENCHMARK(BM_ManyHosts)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(kTurns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "many hosts into one PostgreSQL (fastest of 2 turns)");
}
