// The export worker against its two floors: the 50 ms pause after every slice
// (a run of empty slices costs little more), and a plain loop of SaveRTSQ
// calls over the same records (the worker's own reading and pacing cost
// little of the write rate). Needs the test command's database variables;
// prints each ratio beside its bound and exits non-zero when one is missed.
#include "export/outlocal_thread.h"
#include "extdb/extdb.h"
#include "host/zurbase.h"
#include "settings/settings.h"
#include "tests/support/odbc_test.h"
#include "zurbase/zurbase_host.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kFullStation = 1;
constexpr std::int32_t kEmptyStation = 2;
// A full slice: one station-hour of four sensors sampled every second.
constexpr int kSensors = 4;
constexpr int kFullSlices = 2;

const zur::CDateTime kStart = zur::CDateTime::FromParts(2024, 3, 1, 0);

zur::CDateTime HoursAfterStart(int hours) {
    return kStart + zur::CDateTimeSpan::FromParts(0, hours, 0, 0);
}

bool HaveDatabase(kestotest::Backend b) {
    const char* need =
        b == kestotest::Backend::Sqlite ? "KESTO_TEST_SQLITE_DSN" : "KESTO_TEST_PG_DSN";
    const char* v = std::getenv(need);
    return v && *v;
}

struct Figure {
    double value;
    double bound;
    bool atMost;
};
std::map<std::string, Figure> g_figures;

// What the host and start-up give the worker: a working folder with the
// local store and error log, the database lock, the worker on its thread and
// a progress window on this thread.
class CBenchHost {
public:
    CBenchHost() {
        const char* base = std::getenv("KESTO_TEST_TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/bench-export-XXXXXX";
        if (::mkdtemp(dir.data())) {
            m_dir = dir;
            zurbase::SetErrorLogPath(m_dir + "/error.log");
            m_ok = zurbase::OpenLocalStore(m_dir + "/local.db") && FillHistory();
        }
        CreateExtDBLock();
        m_ui.AttachToCurrentThread();
        m_window = std::make_unique<zur::CQueueWindow>();
        m_worker.m_bAutoDelete = false;
        m_ok = m_ok && m_worker.CreateThread(zur::kCreateSuspended);
        m_worker.ResumeThread();
    }
    ~CBenchHost() {
        m_worker.StopThread();
        m_window.reset();
        m_ui.DetachFromCurrentThread();
        CloseExtDB();
        DestroyExtDBLock();
        zurbase::CloseLocalStore();
        if (!m_dir.empty()) {
            const std::string cmd = "rm -rf '" + m_dir + "'";
            static_cast<void>(std::system(cmd.c_str()));
        }
    }
    bool Ok() const { return m_ok; }

    void UseDatabase(kestotest::Backend b) {
        kestotest::ResetKestoTables(b);
        const kestotest::DsnInfo source = kestotest::Dsn(b);
        {
            CExtDBLock lock;
            g_sourceName = source.dsn;
            g_userName = source.user;
            g_password = source.password;
        }
        CloseExtDB();
    }
    static void EmptyRtsq() { ExecExtDBSQL("DELETE FROM RTSQ"); }

    // One run as the export dialog starts it; seconds until its end arrives.
    double Export(std::int32_t station, int hours) {
        m_worker.m_stationIds.push_back(station);
        m_worker.m_startTime = kStart;
        m_worker.m_endTime = HoursAfterStart(hours);
        const Clock::time_point t0 = Clock::now();
        m_worker.StartRun(m_window->Handle());
        zur::Message m;
        while (zur::GetThreadMessage(m, 600000) && m.message != WM_EXPORT_DONE) {
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        while (g_exportBusy.load())
            ::usleep(100);
        return seconds;
    }

    // The full station's records, as ExportSlice hands them on.
    struct Record {
        std::int32_t sensorNo;
        zur::CDateTime time;
        float value;
        std::int32_t state, ts;
    };
    const std::vector<Record>& Records() const { return m_records; }

private:
    bool FillHistory() {
        std::string sql = "INSERT INTO RTU (ID, NAME) VALUES (1, 'full'), (2, 'empty');";
        for (int s = 0; s < kSensors; ++s)
            sql += "INSERT INTO SENSORDEF (ID, RTUID, SENSORNO) VALUES (" +
                   std::to_string(100 + s) + ", 1, " + std::to_string(7000 + s) + ");";
        if (!zurbase::ExecLocalStore(sql))
            return false;
        std::ostringstream rows;
        rows << "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, TS, VALUE, STATE) VALUES ";
        const char* sep = "";
        for (int second = 0; second < kFullSlices * 3600; ++second) {
            const zur::CDateTime t = kStart + zur::CDateTimeSpan::FromSeconds(second);
            for (int s = 0; s < kSensors; ++s) {
                const float value = 20.0f + static_cast<float>(second % 100) / 4.0f;
                const std::int32_t state = second % 4000;
                rows << sep << "(" << kFullStation << ", " << 100 + s << ", '"
                     << t.Format("%Y-%m-%d %H:%M:%S") << "', " << second << ", " << value << ", "
                     << state << ")";
                sep = ",";
                m_records.push_back({7000 + s, t, value, state, second});
            }
        }
        return zurbase::ExecLocalStore(rows.str());
    }

    std::string m_dir;
    bool m_ok = false;
    zur::CWinThread m_ui;
    std::unique_ptr<zur::CQueueWindow> m_window;
    COutLocalDataThread m_worker;
    std::vector<Record> m_records;
};

CBenchHost* g_host = nullptr;
CBenchHost& Host() {
    return *g_host;
}

// False, with the figure left unmeasured, when the run has nothing to work on.
bool Ready(benchmark::State& state, kestotest::Backend b, const std::string& figure, double bound,
           bool atMost) {
    g_figures[figure] = {std::nan(""), bound, atMost};
    if (!Host().Ok() || !HaveDatabase(b)) {
        state.SkipWithError(
            "no local store or no database (run with the test command's variables)");
        return false;
    }
    Host().UseDatabase(b);
    return true;
}

void BM_EmptySlices(benchmark::State& state) {
    const int slices = static_cast<int>(state.range(0));
    const std::string figure =
        "run time of " + std::to_string(slices) + " empty slices / (n x 50 ms)";
    if (!Ready(state, kestotest::Backend::Sqlite, figure, 1.1, true))
        return;
    double total = 0;
    for (auto _ : state) {
        const double seconds = Host().Export(kEmptyStation, slices);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double ratio = total / static_cast<double>(state.iterations()) / (slices * 0.050);
    state.counters["over_pacing"] = ratio;
    g_figures[figure].value = ratio;
}

// The floor: the same records straight into SaveRTSQ, as the export writes
// them, with nothing read and no pause. Seconds taken.
double PlainLoop() {
    const Clock::time_point t0 = Clock::now();
    for (const CBenchHost::Record& r : Host().Records())
        SaveRTSQ(r.sensorNo, r.time, r.value, CycleOfValue(r.value), r.state, r.ts);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_FullSlices(benchmark::State& state) {
    const auto backend = static_cast<kestotest::Backend>(state.range(0));
    const std::string figure = std::string("records/s of full slices into ") +
                               kestotest::BackendName(backend) + ", export / plain SaveRTSQ loop";
    if (!Ready(state, backend, figure, 0.9, false))
        return;
    // Each side's fastest turn: on a shared machine other work comes in
    // bursts and only ever adds time, and in a sum of turns a burst that met
    // one side moves the ratio by as much as the pacing itself costs.
    double exportSeconds = 0, loopSeconds = 0;
    bool exportFirst = true;
    for (auto _ : state) {
        // Turn about, so that neither side always meets the table just
        // emptied by the other, or the database's state after it.
        double e = 0, l = 0;
        for (int side = 0; side < 2; ++side) {
            CBenchHost::EmptyRtsq();
            if ((side == 0) == exportFirst)
                e = Host().Export(kFullStation, kFullSlices);
            else
                l = PlainLoop();
        }
        exportFirst = !exportFirst;
        state.SetIterationTime(e);
        exportSeconds = exportSeconds > 0 ? std::min(exportSeconds, e) : e;
        loopSeconds = loopSeconds > 0 ? std::min(loopSeconds, l) : l;
    }
    const double records = static_cast<double>(Host().Records().size());
    state.counters["export_per_s"] = records / exportSeconds;
    state.counters["loop_per_s"] = records / loopSeconds;
    state.counters["ratio"] = loopSeconds / exportSeconds;
    state.SetItemsProcessed(static_cast<std::int64_t>(records) * state.iterations());
    g_figures[figure].value = loopSeconds / exportSeconds;
}

BENCHMARK(BM_EmptySlices)
    ->Arg(10)
    ->Arg(40)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Into SQLite a turn takes some 4 s, both sides, and a fastest of 4 still
// moves by a tenth from run to run on a shared machine: 8 turns there. Into
// PostgreSQL one takes 20 s.
BENCHMARK(BM_FullSlices)
    ->Arg(static_cast<int>(kestotest::Backend::Sqlite))
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullSlices)
    ->Arg(static_cast<int>(kestotest::Backend::Postgres))
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    std::size_t ran;
    {
        CBenchHost host;
        g_host = &host;
        ran = benchmark::RunSpecifiedBenchmarks();
        g_host = nullptr;
    }
    benchmark::Shutdown();
    int status = 0;
    std::printf("\nexport figures:\n");
    // A filter that leaves out every benchmark here (the benchmark command
    // passes one filter to all programs) is no failure.
    if (ran == 0)
        std::printf("  none: no benchmark of this program matched\n");
    for (const auto& [label, f] : g_figures) {
        if (std::isnan(f.value)) {
            std::printf("  %-62s NOT MEASURED\n", label.c_str());
            status = 1;
            continue;
        }
        const bool ok = f.atMost ? f.value <= f.bound : f.value >= f.bound;
        status |= ok ? 0 : 1;
        std::printf("  %-62s %6.3f  (bound %s %.2f) %s\n", label.c_str(), f.value,
                    f.atMost ? "<=" : ">=", f.bound, ok ? "ok" : "MISSED");
    }
    return status;
}
