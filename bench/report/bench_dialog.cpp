// Opening the export dialog with 10, 100 and 1,000 host stations, all known
// to KESTO: its initialisation asks RTUNODE once per station on the
// user-interface thread. Beside it, in the same turn, the same station
// queries on one plain connection. Real widgets on the offscreen platform.
#include "bench/report/report_support.h"
#include "export/outlocal_dlg.h"
#include "extdb/extdb.h"
#include "platform/core/resource.h"
#include "platform/core/thread.h"
#include "platform/ui/app.h"
#include "platform/ui/main_window.h"
#include "platform/ui/wnd.h"
#include "res/dialog_color.h"
#include "res/templates.h"
#include "zurbase/zurbase_host.h"

#include <QApplication>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string Label(int backend, long stations) {
    return std::string("export dialog on ") + BackendTitle(backend) + " with " +
           std::to_string(stations) + " stations, open and close / plain station queries";
}

// The host's stations 1 .. count in its local store, and as many in RTUNODE.
bool FillStations(CPlainConnection& db, int backend, long count) {
    const std::string station = "1 + g, 'station ' || (1 + g)";
    return zurbase::ExecLocalStore("DELETE FROM RTU;" +
                                   SeriesInsert(kSqlite, "RTU (ID, NAME)", station, count)) &&
           db.Exec("DELETE FROM RTUNODE") &&
           db.Exec(SeriesInsert(backend, "RTUNODE (CRTUID, NAME)", station, count));
}

// Seconds from making the dialog until it is closed and gone; `listed` is the
// number of rows it showed.
double TimeDialog(int& listed) {
    const Clock::time_point t0 = Clock::now();
    {
        COutLocalDataDlg dlg(nullptr);
        QTimer::singleShot(0, [&] {
            listed = dlg.m_stationList.GetCount();
            dlg.EndDialog(IDCANCEL);
        });
        dlg.DoModal();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return SecondsSince(t0);
}

double TimeStationQueries(CPlainConnection& db, long count, long& found) {
    found = 0;
    const Clock::time_point t0 = Clock::now();
    for (long id = 1; id <= count; ++id) {
        char text[80];
        std::snprintf(text, sizeof text, "SELECT CRTUID FROM RTUNODE WHERE CRTUID=%ld", id);
        found += db.HasRow(text) ? 1 : 0;
    }
    return SecondsSince(t0);
}

void BM_ExportDialogOpen(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const long stations = static_cast<long>(state.range(1));
    ExpectFigure(Label(backend, stations));
    BenchDsn dsn;
    const auto db = OpenPlainDatabase(state, backend, dsn);
    if (!db)
        return;
    if (!FillStations(*db, backend, stations)) {
        state.SkipWithError(("cannot fill the stations: " + db->Error()).c_str());
        return;
    }
    CBenchPlugin plugin(dsn);
    // Both sides on a connection already open: the dialog opened while the
    // forwarding worker keeps the shared one.
    OpenExtDB();

    CTurns turns;
    CComparison times;
    for (auto _ : state) {
        double dialog = 0, plain = 0;
        int listed = -1;
        long found = 0;
        turns.Run(
            [&] {
                dialog = TimeDialog(listed);
                return true;
            },
            [&] {
                plain = TimeStationQueries(*db, stations, found);
                return true;
            });
        if (listed != stations || found != stations) {
            state.SkipWithError("the dialog or the plain queries did not find every station");
            return;
        }
        state.SetIterationTime(dialog);
        times.Add(dialog, plain);
    }
    times.ReportTimes(state, "dialog_ms", "plain_ms", "ratio", Label(backend, stations));
}

void StationCounts(benchmark::internal::Benchmark* b) {
    for (int backend : {kSqlite, kPostgres})
        for (long stations : {10L, 100L, 1000L})
            b->Args({backend, stations});
}

// The user-interface thread as the host leaves it for the plug-in: its
// thread object and main window, the plug-in's templates current, the dialog
// brush made, and the host's local store open.
class CDialogHost {
public:
    CDialogHost() {
        const char* base = std::getenv("KESTO_BENCH_TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/bench-dialog-XXXXXX";
        if (::mkdtemp(dir.data())) {
            m_dir = dir;
            m_ok = zurbase::OpenLocalStore(m_dir + "/local.db");
        }
        m_ui.AttachToCurrentThread();
        m_ok = m_ok && m_main.Create("host", 640, 480);
        m_main.SetAsMainWindow(m_ui);
        m_main.ShowWindow(zur::SW_SHOW);
        AddPluginTemplates(m_module);
        m_previous = zur::GetCurrentResourceModule();
        zur::SetCurrentResourceModule(&m_module);
        g_dialogBrush.emplace(kDialogBackground);
    }
    ~CDialogHost() {
        m_main.DestroyWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        zur::SetCurrentResourceModule(m_previous);
        g_dialogBrush.reset();
        m_ui.DetachFromCurrentThread();
        zurbase::CloseLocalStore();
        if (!m_dir.empty()) {
            const std::string cmd = "rm -rf '" + m_dir + "'";
            static_cast<void>(std::system(cmd.c_str()));
        }
    }
    CDialogHost(const CDialogHost&) = delete;
    CDialogHost& operator=(const CDialogHost&) = delete;
    bool Ok() const { return m_ok; }

private:
    std::string m_dir;
    bool m_ok = false;
    zur::CWinThread m_ui;
    zur::CMainWindow m_main;
    zur::CResourceModule m_module{"bench-dialog"};
    zur::CResourceModule* m_previous = nullptr;
};

} // namespace

BENCHMARK(BM_ExportDialogOpen)
    ->Apply(StationCounts)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (!zur::InitUiApplication()) {
        std::fprintf(stderr, "the toolkit's Chinese translations are missing\n");
        return 1;
    }
    CDialogHost host;
    if (!host.Ok()) {
        std::fprintf(stderr, "no local store or main window for the dialog\n");
        return 1;
    }
    return RunReportBenchmarks(argc, argv, "export dialog figures (fastest of 10 turns)");
}
