// The progress window driven by the real export worker: history from the
// host's local store written into the SQLite KESTO database, Stop included.
#include "export/outlocal_thread.h"
#include "export/progress_dlg.h"
#include "extdb/extdb.h"
#include "res/templates.h"
#include "settings/settings.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/ui_support.h"
#include "zurbase/zurbase_host.h"

#include <QTest>
#include <memory>

using namespace uitest;
using kestotest::Backend;

namespace {

// The window as the plug-in makes it, watched from outside: what each
// progress message left as caption, and its release.
class CWatchedProgressDlg : public CProgressShowDlg {
public:
    // Static because the window releases itself at the end of a run: the tests read these after
    // the object is gone.
    static inline std::vector<zur::WPARAM> s_counts;
    static inline std::vector<std::string> s_captions;
    static inline int s_released = 0;
    ~CWatchedProgressDlg() override { ++s_released; }
    zur::LRESULT WindowProc(std::uint32_t message, zur::WPARAM wParam,
                            zur::LPARAM lParam) override {
        // The base class handles the message first, so that the caption read below is the one this
        // message left. The result is kept in a local because the window may no longer exist after
        // the call.
        const zur::LRESULT r = CProgressShowDlg::WindowProc(message, wParam, lParam);
        // After WM_EXPORT_DONE the object is gone: only progress is looked at.
        if (message == WM_EXPORT_PROGRESS) {
            s_counts.push_back(wParam);
            s_captions.push_back(m_progress.GetWindowText());
        }
        return r;
    }
};

class ProgressWithWorker : public CUiTest {
protected:
    void SetUp() override {
        CUiTest::SetUp();
        // The tables are reset and the ini is written before the settings are loaded and the
        // worker starts, so that the first run already finds the SQLite source.
        kestotest::ResetKestoTables(Backend::Sqlite);
        m_host.WriteFile("KESTO.ini",
                         "[DATABASE]\nSOURCENAME=" + kestotest::Dsn(Backend::Sqlite).dsn +
                             "\nUSER=\nPASSWORD=\n");
        LoadSettings();
        CreateExtDBLock();
        // Statics outlive a test: a release counted by an earlier one would satisfy the wait for
        // s_released at once.
        CWatchedProgressDlg::s_counts.clear();
        CWatchedProgressDlg::s_captions.clear();
        CWatchedProgressDlg::s_released = 0;
        m_worker = std::make_unique<COutLocalDataThread>();
        m_worker->m_hMainWnd = m_main.GetSafeHwnd();
        // Created suspended so that m_bAutoDelete is cleared before the thread runs. m_worker owns
        // the object; a thread that deleted itself at its end would leave the pointer dangling.
        ASSERT_TRUE(m_worker->CreateThread(zur::kCreateSuspended, 0));
        m_worker->m_bAutoDelete = false;
        m_worker->ResumeThread();
    }
    void TearDown() override {
        if (m_worker) {
            // The thread has to end before its object goes, and the connection and the lock are
            // taken down after that, when the worker can no longer be using them.
            EXPECT_TRUE(m_worker->StopThread());
        }
        m_worker.reset();
        CloseExtDB();
        DestroyExtDBLock();
        CUiTest::TearDown();
    }
    // One sample at half past every hour of [first, first + hours).
    void History(int station, int sensorDefId, int sensorNo, int hours) {
        std::string sql = "BEGIN; INSERT INTO RTU (ID, NAME) VALUES (" + std::to_string(station) +
                          ", 'S');INSERT INTO SENSORDEF (ID, RTUID, SENSORNO) VALUES (" +
                          std::to_string(sensorDefId) + ", " + std::to_string(station) + ", " +
                          std::to_string(sensorNo) + ");";
        // Goes one past the last hour. With hours = 8 it makes 00:30 to 07:30 and then 08:00
        // exactly: nine rows, the last on the end time of the run, which shows that the end is
        // exclusive.
        for (int h = 0; h <= hours; ++h) {
            const zur::CDateTime t =
                kStart + zur::CDateTimeSpan::FromParts(0, h, h < hours ? 30 : 0, 0);
            sql += "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, VALUE) VALUES (" +
                   std::to_string(station) + ", " + std::to_string(sensorDefId) + ", '" +
                   t.Format("%Y-%m-%d %H:%M:%S") + "', " + std::to_string(h) + ".5);";
        }
        std::string error;
        ASSERT_TRUE(zurbase::ExecLocalStore(sql + "COMMIT;", &error)) << error;
    }
    // The export dialog's hand-over of a run, with its progress window.
    CProgressShowDlg* StartRun(int station, int hours) {
        // Nothing here deletes the window: it releases itself when the run is over, and the
        // destructor's count tells the tests so. The pointer returned is good only until then.
        auto* dlg = new CWatchedProgressDlg;
        if (!dlg->Create(IDD_PROGRESSSHOW, zur::GetCurrentThreadMainWindow())) {
            ADD_FAILURE() << "no progress window";
            return nullptr;
        }
        dlg->m_exportThreadId = m_worker->m_nThreadID;
        dlg->SetWindowText("导出遥测站站本地数据");
        dlg->ShowWindow(zur::SW_SHOW);
        dlg->m_progress.SetShowCaption(true);
        dlg->m_progress.SetPos(0);
        dlg->m_progress.SetStep(1);
        // One step stands for one hour of history, so a run of 8 hours moves the bar by 12.5 % at
        // a time.
        dlg->m_progress.SetRange(0, hours);
        dlg->m_progress.SetBarColor(0x00000000);
        dlg->m_progress.SetCaptionColorOnBackground(0x00FF0000);
        dlg->m_progress.SetCaptionColorOnBar(0x0000FF00);
        EXPECT_FALSE(g_exportBusy.load());
        // The station and the time range are in place before StartRun, because the worker reads
        // them on its own thread once the run has begun.
        m_worker->m_stationIds = {station};
        m_worker->m_startTime = kStart;
        m_worker->m_endTime = kStart + zur::CDateTimeSpan::FromParts(0, hours, 0, 0);
        m_worker->StartRun(dlg->GetSafeHwnd());
        return dlg;
    }
    // Counts over the test's own connection, so it sees what the worker has committed and not
    // merely what it has sent.
    std::string Rows(int sensorNo) {
        return m_db.Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID=" + std::to_string(sensorNo));
    }

    static inline const zur::CDateTime kStart = zur::CDateTime::FromParts(2024, 3, 1, 0, 0, 0);
    kestotest::CHostEnvironment m_host;
    kestotest::COdbcConnection m_db{kestotest::Dsn(Backend::Sqlite)};
    std::unique_ptr<COutLocalDataThread> m_worker;
};

} // namespace

TEST_F(ProgressWithWorker, AWholeRunFillsTheBarAndTheWindowReleasesItselfAtTheEnd) {
    // Station 7, definition 70 and sensor 700 differ on purpose: a row stored under the wrong one
    // of the three would be missing from Rows(700).
    History(7, 70, 700, 8);
    ASSERT_NE(StartRun(7, 8), nullptr);
    ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_released == 1; }, 20000));
    EXPECT_EQ(CWatchedProgressDlg::s_counts, (std::vector<zur::WPARAM>{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(CWatchedProgressDlg::s_captions.size(), 8u);
    // The third message of eight: 3 / 8 = 37.5 %.
    EXPECT_EQ(CWatchedProgressDlg::s_captions[2], "已完成 37.5%");
    EXPECT_EQ(CWatchedProgressDlg::s_captions[7], "已完成 100.0%");
    EXPECT_FALSE(g_exportBusy.load());
    EXPECT_TRUE(zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty());
    // Eight half-past samples; the one stamped at the end is not exported.
    EXPECT_EQ(Rows(700), "8");
}

TEST_F(ProgressWithWorker, StopEndsTheRunAfterTheCurrentSlice) {
    constexpr int kHours = 240; // 12 s of pacing if nothing stopped it
    History(8, 80, 800, kHours);
    CProgressShowDlg* dlg = StartRun(8, kHours);
    ASSERT_NE(dlg, nullptr);
    // Two messages prove that the run is under way, so the click interrupts work and does not
    // merely prevent it.
    ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_counts.size() >= 2; }));
    QTest::mouseClick(dlg->m_stopButton.GetWidget(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_released == 1; }, 5000));
    const std::size_t done = CWatchedProgressDlg::s_counts.size();
    // A loose bound: slices may still finish between the wait and the click. At 12 s for 240
    // slices one takes about 50 ms, so 20 of them leave about a second.
    EXPECT_LT(done, 20u);
    // The last count equals the number of messages, so none was skipped or sent twice before the
    // stop.
    EXPECT_EQ(CWatchedProgressDlg::s_counts.back(), done);
    EXPECT_FALSE(g_exportBusy.load());
    EXPECT_TRUE(m_worker->m_stationIds.empty());
    EXPECT_EQ(Rows(800), std::to_string(done)) << "each finished slice wrote its sample";
    // The worker is idle again and takes the next run.
    History(9, 90, 900, 2);
    ASSERT_NE(StartRun(9, 2), nullptr);
    // The count goes on from the first window of this test, hence 2 and not 1.
    ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_released == 2; }, 5000));
    EXPECT_EQ(Rows(900), "2");
}
