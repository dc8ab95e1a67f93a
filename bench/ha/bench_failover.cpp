// The failover of the HA pair under the plug-in: the real plug-in library
// on the data source that names both servers, a steady numbered stream of
// 500 samples a second, and the failover manager's steps (tools/lib/pg-ha.sh):
// the primary stopped with -m immediate, 1.5 s to notice, the standby
// promoted and freed of its synchronous standby; then the old primary rebuilt
// as the new standby. Three failovers, back and forth. Measured: from the
// primary's stop to the commit of the first row on the new primary, beside
// the servers' own part (stop, noticing, promotion, synchronous replication
// off), and how many of the samples handed over never reached RTSQ: without
// store and forward, and with it, per-sample and batched. The medians of the
// three, and the samples summed.
#include "bench/ha/ha_bench.h"
#include "bench/report/report_support.h"
#include "tests/support/samples.h"
#include "zurbase/zurbase_host.h"
#include "zurhost/plugin_loader.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 3;
constexpr int kDetectMs = 1500;
constexpr std::int32_t kSensorBase = 4'000'000;
const zur::CDateTime kEpoch = zur::CDateTime::FromParts(2024, 6, 1, 0, 0, 0);

struct CMode {
    const char* title;
    const char* settings;
};
const CMode kModes[] = {
    {"per-sample, without store and forward", ""},
    {"store and forward, per-sample", "STOREFORWARD=1\n"},
    {"store and forward, batched", "STOREFORWARD=1\nBATCHWRITE=1\n"},
};

std::string Label(int mode, const char* what) {
    return std::string("failover, ") + kModes[mode].title + ": " + what;
}

SampleRecord Sample(std::int64_t n) {
    return kestotest::MakeSample(kSensorBase + static_cast<std::int32_t>(n),
                                 zur::CDateTime::FromSeconds(kEpoch.ToSeconds() + n),
                                 static_cast<float>(n % 1000) * 0.5f, 0,
                                 static_cast<std::int32_t>(n));
}

// One host thread: ten samples every 20 ms.
class CStream {
public:
    CStream(PFN_SaveRTDB save, std::int64_t first)
        : m_next(first), m_thread([this, save] {
              auto at = std::chrono::steady_clock::now();
              while (!m_stop) {
                  std::vector<SampleRecord> records;
                  for (int i = 0; i < 10; ++i)
                      records.push_back(Sample(m_next + i));
                  kestotest::CHostBatch batch(std::move(records));
                  save(batch.Get());
                  m_next += 10;
                  at += 20ms;
                  std::this_thread::sleep_until(at);
              }
          }) {}
    ~CStream() { Stop(); }
    // The number after the last one handed over.
    std::int64_t Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_next;
    }

private:
    std::atomic<bool> m_stop{false};
    std::int64_t m_next;
    std::thread m_thread;
};

BenchDsn HaDsn() {
    return {Env("KESTO_TEST_HA_DSN"), Env("KESTO_TEST_HA_USER"), Env("KESTO_TEST_HA_PASSWORD")};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string WorkDir(int mode) {
    std::string root = Env("KESTO_BENCH_TMPDIR");
    if (root.empty())
        root = Env("TMPDIR").empty() ? "/tmp" : Env("TMPDIR");
    const std::string dir = root + "/failover-" + std::to_string(mode);
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

struct CTurn {
    double firstRowMs = 0, serverMs = 0;
    long long handed = 0, lost = 0;
};

bool RunTurn(const PluginEntryPoints& entry, std::int64_t first, CTurn& t, std::string& why) {
    {
        CPlainConnection db(HaDsn());
        if (!db.Exec("TRUNCATE RTSQ")) {
            why = db.Error();
            return false;
        }
    }
    std::string out;
    std::map<std::string, long> ms;
    CStream stream(entry.SaveRTDB, first);
    std::this_thread::sleep_for(2s);
    const double stopWall = WallSeconds();
    if (!HaStep("failover " + std::to_string(kDetectMs), out, &ms)) {
        why = out;
        return false;
    }
    t.serverMs = static_cast<double>(ms["total_ms"]);
    std::this_thread::sleep_for(3s);
    if (!HaStep("rejoin", out)) {
        why = out;
        return false;
    }
    std::this_thread::sleep_for(1s);
    const std::int64_t end = stream.Stop();
    t.handed = end - first;
    std::string address;
    if (Shell(Env("KESTO_TEST_HA_SCRIPT") + " primary " + Env("KESTO_TEST_HA_DIR"), address) != 0) {
        why = address;
        return false;
    }
    address.erase(address.find_last_not_of("\n ") + 1);
    CPlainConnection db(HaDsn());
    const std::string last =
        "SELECT count(*) FROM RTSQ WHERE SENID = " + std::to_string(Sample(end - 1).sensorId);
    for (int i = 0; i < 300 && db.Count(last) != 1; ++i)
        std::this_thread::sleep_for(100ms);
    if (db.Count(last) != 1) {
        why = "the last sample did not arrive: " + db.Error();
        return false;
    }
    t.lost = t.handed - db.Count("SELECT count(*) FROM RTSQ");
    const double firstOnNew =
        db.Count("SELECT (extract(epoch FROM min(pg_xact_commit_timestamp(xmin))) * 1e6)::bigint "
                 "FROM RTSQ WHERE WRITTEN_ON = '" +
                 address + "'") *
        1e-6;
    t.firstRowMs = (firstOnNew - stopWall) * 1e3;
    if (firstOnNew <= stopWall) {
        why = "no row on the new primary " + address;
        return false;
    }
    return true;
}

void BM_Failover(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    for (const char* what : {"stop to the first row on the new primary", "samples lost"})
        ExpectFigure(Label(mode, what));
    const BenchDsn dsn = HaDsn();
    if (dsn.dsn.empty()) {
        state.SkipWithError("no HA pair configured: run tools/perf-report.sh");
        return;
    }
    const std::string dir = WorkDir(mode);
    {
        CPlainConnection db(dsn);
        // Which server took each row, filled in by the server itself.
        if (!db.Connected() || !db.PrepareTables(kPostgres) ||
            !db.Exec("ALTER TABLE RTSQ ADD COLUMN IF NOT EXISTS WRITTEN_ON TEXT DEFAULT "
                     "host(inet_server_addr())")) {
            state.SkipWithError(db.Error().c_str());
            return;
        }
    }
    // The host's side, as zurhost sets it up: its working directory with the
    // settings file, the error log, the message view.
    std::ofstream(dir + "/KESTO.ini")
        << "[DATABASE]\nSOURCENAME=" << dsn.dsn << "\nUSER=" << dsn.user
        << "\nPASSWORD=" << dsn.password << "\n"
        << kModes[mode].settings;
    if (::chdir(dir.c_str()) != 0) {
        state.SkipWithError(("cannot enter " + dir).c_str());
        return;
    }
    zurbase::SetErrorLogPath(dir + "/ZURERROR.log");
    zurbase::OpenLocalStore(dir + "/zurlocal.db");
    std::atomic<int> reports{0};
    zurbase::SetMessageViewSink([&](const zurbase::MessageViewEntry& e) {
        reports += e.message.find("Error SQL: ") != std::string::npos;
    });
    std::string error;
    auto plugin = CPluginLibrary::Load(KESTO_PLUGIN_PATH, error);
    if (!plugin) {
        state.SkipWithError(error.c_str());
        return;
    }
    plugin->Entry().ZURLibInit();

    std::vector<double> firstRow, server;
    long long handed = 0, lost = 0;
    std::string why;
    for (auto _ : state) {
        CTurn t;
        if (!RunTurn(plugin->Entry(), static_cast<std::int64_t>(firstRow.size()) * 1'000'000, t,
                     why))
            break;
        firstRow.push_back(t.firstRowMs);
        server.push_back(t.serverMs);
        handed += t.handed;
        lost += t.lost;
        state.SetIterationTime(t.firstRowMs * 1e-3);
    }
    plugin->Entry().ZURLibExit();
    zurbase::SetMessageViewSink(nullptr);
    zurbase::CloseLocalStore();
    CPlainConnection(dsn).Exec("ALTER TABLE RTSQ DROP COLUMN IF EXISTS WRITTEN_ON");
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["first_row_ms"] = Median(firstRow);
    state.counters["server_ms"] = Median(server);
    state.counters["ratio"] = Median(firstRow) / Median(server);
    state.counters["handed"] = static_cast<double>(handed);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["lost_pct"] = 100.0 * static_cast<double>(lost) / static_cast<double>(handed);
    state.counters["reports"] = reports.load();
    SetFigure(Label(mode, "stop to the first row on the new primary"), Median(firstRow));
    SetFigure(Label(mode, "samples lost"), static_cast<double>(lost));
}

} // namespace

BENCHMARK(BM_Failover)
    ->DenseRange(0, static_cast<int>(std::size(kModes)) - 1)
    ->Iterations(kTurns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv, "failover of the HA pair (medians of 3 failovers)");
}
