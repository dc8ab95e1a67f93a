// An export run with store and forward while the PostgreSQL server goes away:
// the progress window says it waits, the slice is written again when the
// server is back, no slice is skipped, and Stop still ends the run at once.
#include "export/outlocal_thread.h"
#include "export/progress_dlg.h"
#include "extdb/extdb.h"
#include "res/templates.h"
#include "settings/settings.h"
#include "tests/fault/fault_support.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/ui_support.h"
#include "zurbase/zurbase_host.h"

#include <QTest>
#include <algorithm>
#include <memory>

using namespace uitest;
using faulttest::CPgServer;
using kestotest::Backend;

namespace {

constexpr int kStation = 7;
// With one station this is also the number of slices and the upper end of the progress range.
constexpr int kHours = 20;
// It must divide 60, since the samples are spaced 60 / 20 = 3 minutes apart. A full run writes 20
// * 20 * 2 = 800 rows.
constexpr int kPerHour = 20; // samples of each of the two sensors an hour
// The second sensor has the next number. The clean-up between runs deletes every row from this
// number upwards.
constexpr std::int32_t kSensorNo = 3'100'000;
const zur::CDateTime kStart = zur::CDateTime::FromParts(2024, 3, 1, 0, 0, 0);

// The window as the plug-in makes it, watched from outside.
class CWatchedProgressDlg : public CProgressShowDlg {
public:
    // The records are static because the window object is gone when a run ends, and the tests read
    // them after that.
    static inline std::vector<zur::WPARAM> s_counts;
    static inline std::vector<std::string> s_waitCaptions;
    static inline int s_waits = 0, s_resumes = 0, s_released = 0;
    static void Forget() {
        s_counts.clear();
        s_waitCaptions.clear();
        s_waits = s_resumes = s_released = 0;
    }
    // The tests take this count reaching 1 as the end of a run.
    ~CWatchedProgressDlg() override { ++s_released; }
    zur::LRESULT WindowProc(std::uint32_t message, zur::WPARAM wParam,
                            zur::LPARAM lParam) override {
        // The base class goes first, so that the caption read below is the one it has just set for
        // this message.
        const zur::LRESULT r = CProgressShowDlg::WindowProc(message, wParam, lParam);
        if (message == WM_EXPORT_PROGRESS)
            s_counts.push_back(wParam);
        if (message == WM_EXPORT_WAITING) {
            // A nonzero wParam announces the start of a wait, zero its end.
            ++(wParam ? s_waits : s_resumes);
            if (wParam)
                s_waitCaptions.push_back(m_progress.GetWindowText());
        }
        return r;
    }
};

// The real worker, one slice held at its start until the test lets it go,
// so that the server is down when that slice begins; no real part could time
// that.
class CHeldExport : public COutLocalDataThread {
public:
    using COutLocalDataThread::COutLocalDataThread;
    void ExportSlice(std::int32_t stationId, const zur::CDateTime& sliceStart,
                     const zur::CDateTime& sliceEnd) override {
        // Slices are numbered from 1 because the count is raised before the comparison. With
        // m_holdAt at 0, as in the reference run, no slice matches and nothing is held.
        if (++m_slice == m_holdAt) {
            m_held.Set();
            // The time limit lets the worker go on after 30 seconds even if a failed test never
            // sets the event.
            zur::WaitForSingleObject(m_release, 30000);
        }
        COutLocalDataThread::ExportSlice(stationId, sliceStart, sliceEnd);
    }
    // To be called between runs, before StartRun: the worker thread reads both numbers without a
    // lock. Resetting the events matters from the second fault on, as both were set by the run
    // before.
    void HoldSlice(int number) {
        m_slice = 0;
        m_holdAt = number;
        m_held.Reset();
        m_release.Reset();
    }
    zur::CEvent m_held{true, false};
    zur::CEvent m_release{true, false};

private:
    int m_slice = 0;
    int m_holdAt = 0;
};

// The keys are text added to KESTO.ini, so each mode takes the same path through LoadSettings as a
// real setting.
struct CMode {
    const char* name;
    const char* keys;
};
// The fast mode cuts open connections instead of waiting for clients to leave, and -w returns only
// when the server is down. The held slice is therefore let go against a server that is already
// stopped.
void StopServer() {
    CPgServer::Ctl("stop -w -m fast");
}

// What the database does to the held slice, and how it is mended.
struct CFault {
    // Both actions are plain function pointers, so the lambdas in the table must not capture
    // anything.
    const char* name;
    void (*make)();
    void (*mend)();
    const char* told; // in the wait's report
};
// The two faults differ in kind. The first takes the connection away; in the second the server
// still answers but refuses the write with 42501, insufficient privilege, and the run has to wait
// all the same.
const CFault kFaults[] = {
    {"server stopped and started", StopServer, [] { CPgServer::Ctl("start -w"); }, "SQLSTATE"},
    {"rights revoked and granted",
     [] { CPgServer::Psql("REVOKE INSERT, UPDATE ON rtsq FROM kesto"); },
     [] { CPgServer::Psql("GRANT INSERT, UPDATE ON rtsq TO kesto"); }, "SQLSTATE 42501: "},
};

const CMode kModes[] = {{"PerSample", ""}, {"Batched", "BATCHWRITE=1000\n"}};
// GoogleTest calls this to show the parameter by name in its messages instead of as raw bytes.
void PrintTo(const CMode& m, std::ostream* os) {
    *os << m.name;
}

class ExportWaits : public CUiTest, public ::testing::WithParamInterface<CMode> {
protected:
    // The order matters: the settings file must exist before LoadSettings reads it, and the lock
    // before the worker runs.
    void Start(const CMode& mode) {
        kestotest::ResetKestoTables(Backend::Postgres);
        m_host.WriteFile("KESTO.ini", faulttest::PgSettingsFile() + "STOREFORWARD=1\n" + mode.keys);
        const ModeSettings modes = LoadSettings();
        CreateExtDBLock();
        m_worker = std::make_unique<CHeldExport>(modes.batchWrite, modes.storeForward);
        m_worker->m_hMainWnd = m_main.GetSafeHwnd();
        // The thread is created suspended so that m_bAutoDelete is cleared before it can run.
        // Otherwise the thread object could delete itself while m_worker still owns it.
        ASSERT_TRUE(m_worker->CreateThread(zur::kCreateSuspended, 0));
        m_worker->m_bAutoDelete = false;
        m_worker->ResumeThread();
        History();
    }
    void TearDown() override {
        if (m_worker) {
            // A test that failed early may have left the worker held in a slice; without this,
            // StopThread would meet a thread that stays blocked until the 30 seconds are over.
            m_worker->m_release.Set();
            EXPECT_TRUE(m_worker->StopThread());
        }
        // The worker goes before the connection and the lock are taken down, so no export thread
        // can still be using them.
        m_worker.reset();
        CloseExtDB();
        DestroyExtDBLock();
        CUiTest::TearDown();
    }
    // Two sensors, kPerHour samples each in every hour of the span.
    static void History() {
        // All inserts form one transaction, which spares the store a commit for each of the 800
        // samples.
        std::string sql =
            "BEGIN; INSERT INTO RTU (ID, NAME) VALUES (" + std::to_string(kStation) + ", 'S');";
        for (int k = 0; k < 2; ++k)
            sql += "INSERT INTO SENSORDEF (ID, RTUID, SENSORNO) VALUES (" + std::to_string(70 + k) +
                   ", " + std::to_string(kStation) + ", " + std::to_string(kSensorNo + k) + ");";
        for (int h = 0; h < kHours; ++h)
            for (int i = 0; i < kPerHour; ++i)
                for (int k = 0; k < 2; ++k) {
                    // Hour 1, sample 2 of the second sensor falls on 01:06:01 and has the value 1
                    // * 100 + 2 + 0.5 = 102.5. Every sample has its own value, so a row holding
                    // another sample's value shows up when tables are compared.
                    const zur::CDateTime t =
                        kStart + zur::CDateTimeSpan::FromParts(0, h, i * (60 / kPerHour), k);
                    sql += "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, VALUE) VALUES (" +
                           std::to_string(kStation) + ", " + std::to_string(70 + k) + ", '" +
                           t.Format("%Y-%m-%d %H:%M:%S") + "', " +
                           std::to_string(h * 100 + i + k * 0.5) + ");";
                }
        std::string error;
        ASSERT_TRUE(zurbase::ExecLocalStore(sql + "COMMIT;", &error)) << error;
    }
    // Nobody deletes the returned window: it releases itself when the run ends, and the pointer
    // must not be used after that.
    CProgressShowDlg* StartRun() {
        CWatchedProgressDlg::Forget();
        auto* dlg = new CWatchedProgressDlg;
        if (!dlg->Create(IDD_PROGRESSSHOW, zur::GetCurrentThreadMainWindow())) {
            ADD_FAILURE() << "no progress window";
            return nullptr;
        }
        // The stop button posts its request to this thread.
        dlg->m_exportThreadId = m_worker->m_nThreadID;
        dlg->ShowWindow(zur::SW_SHOW);
        dlg->m_progress.SetShowCaption(true);
        dlg->m_progress.SetPos(0);
        dlg->m_progress.SetStep(1);
        // One step for each slice, so 7 finished slices of 20 read as 35.0%.
        dlg->m_progress.SetRange(0, kHours);
        // The stations and the span have to be in place before StartRun, which sets the worker
        // going on them.
        m_worker->m_stationIds = {kStation};
        m_worker->m_startTime = kStart;
        m_worker->m_endTime = kStart + zur::CDateTimeSpan::FromParts(0, kHours, 0, 0);
        m_worker->StartRun(dlg->GetSafeHwnd());
        return dlg;
    }
    static std::map<faulttest::RowKey, std::string> Rows() {
        return faulttest::RtsqRows(kSensorNo, kSensorNo + 2);
    }
    std::vector<std::string> MessagesWith(const std::string& part) const {
        std::vector<std::string> out;
        for (const std::string& m : m_host.Messages())
            if (m.find(part) != std::string::npos)
                out.push_back(m);
        return out;
    }
    // Holds slice `slice`, stops the server (or makes the fault given), lets
    // the slice meet it and waits until the window says the run waits.
    void StopServerAt(int slice, void (*fault)() = StopServer) {
        // Waiting for the hold first makes sure that the earlier slices are finished and this one
        // has written nothing when the fault is made.
        ASSERT_TRUE(zur::WaitForSingleObject(m_worker->m_held, 20000) == zur::kWaitObject0);
        fault();
        m_worker->m_release.Set();
        ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_waits == 1; }, 20000));
        // The held slice must not have been counted: a fault at slice 8 leaves 7 progress
        // messages.
        EXPECT_EQ(CWatchedProgressDlg::s_counts.size(), static_cast<std::size_t>(slice - 1));
    }

    kestotest::CHostEnvironment m_host;
    std::unique_ptr<CHeldExport> m_worker;
};

std::string Joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& m : messages)
        out += m;
    return out;
}

// The counts of a complete run: 3 gives {1, 2, 3}.
std::vector<zur::WPARAM> OneToN(int n) {
    std::vector<zur::WPARAM> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<zur::WPARAM>(i + 1);
    return v;
}

} // namespace

TEST_P(ExportWaits, ARunThroughAServerRestartOrRevokedRightsWritesTheTableOfARunWithout) {
    {
        faulttest::CServerGuard guard;
        Start(GetParam());
        // The reference: the same run on a server that stays up.
        ASSERT_NE(StartRun(), nullptr);
        // The reference must be complete before its rows are read, and the window's release tells
        // that.
        ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_released == 1; }, 30000));
        const auto reference = Rows();
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(kHours * kPerHour * 2));
        EXPECT_EQ(CWatchedProgressDlg::s_waits, 0) << Joined(m_host.Messages());
        CPgServer::Psql("DELETE FROM rtsq WHERE senid >= " + std::to_string(kSensorNo));
        m_host.ClearMessages();

        for (const CFault& f : kFaults) {
            SCOPED_TRACE(f.name);
            // Rows left from the run before would make the final comparison succeed even if this
            // run wrote nothing.
            CPgServer::Psql("DELETE FROM rtsq WHERE senid >= " + std::to_string(kSensorNo));
            m_host.ClearMessages();
            m_worker->HoldSlice(8);
            ASSERT_NE(StartRun(), nullptr);
            StopServerAt(8, f.make);
            // While it waits, no slice goes by.
            Pump();
            EXPECT_EQ(CWatchedProgressDlg::s_counts.size(), 7u);
            ASSERT_EQ(CWatchedProgressDlg::s_waitCaptions.size(), 1u);
            EXPECT_EQ(CWatchedProgressDlg::s_waitCaptions[0], "等待数据库，已完成 35.0%");
            f.mend();
            // Nothing restarts the run here; after the mending the worker has to go on by itself.
            ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_released == 1; }, 30000));
            // The exact list also shows that the slice written again is counted once, as 8, and
            // not once for each attempt.
            EXPECT_EQ(CWatchedProgressDlg::s_counts, OneToN(kHours)) << "no slice skipped";
            EXPECT_EQ(CWatchedProgressDlg::s_resumes, 1);
            // Keys and contents must both match, so the second attempt at slice 8 may neither lose
            // a row nor change one.
            EXPECT_EQ(Rows(), reference);
            // Told once each way; no sample reported on its own.
            const auto waits = MessagesWith("the export waits for the KESTO database");
            ASSERT_EQ(waits.size(), 1u);
            EXPECT_NE(waits[0].find(f.told), std::string::npos) << waits[0];
            EXPECT_EQ(MessagesWith("answers again").size(), 1u);
            EXPECT_TRUE(MessagesWith("Error SQL").empty()) << Joined(m_host.Messages());
            EXPECT_TRUE(MessagesWith("not written").empty());
        }
    }
}

TEST_P(ExportWaits, StopDuringTheWaitEndsTheRunAndSaysWhatWasNotWritten) {
    faulttest::CServerGuard guard;
    Start(GetParam());
    m_worker->HoldSlice(4);
    CProgressShowDlg* dlg = StartRun();
    ASSERT_NE(dlg, nullptr);
    StopServerAt(4);
    QTest::mouseClick(dlg->m_stopButton.GetWidget(), Qt::LeftButton);
    // At once: the wait sees the stop between two of its steps.
    ASSERT_TRUE(WaitFor([] { return CWatchedProgressDlg::s_released == 1; }, 2000));
    // The busy flag must be down by the time the window is gone, or the next export would find one
    // still running.
    EXPECT_FALSE(g_exportBusy.load());
    const auto told = MessagesWith("the export was stopped; not written");
    ASSERT_EQ(told.size(), 1u);
    // Slice 4 covers 03:00 to 04:00, so the report has to name the start of the slice that was
    // waiting.
    EXPECT_NE(told[0].find("station 7 from 2024-03-01 03:00:00"), std::string::npos) << told[0];
    // The table can be read only from a running server, so it is started again before the rows are
    // counted.
    CPgServer::Ctl("start -w");
    CPgServer::WaitAccepting();
    // Three hours of 20 samples from 2 sensors make 120 rows.
    EXPECT_EQ(Rows().size(), static_cast<std::size_t>(3 * kPerHour * 2))
        << "the three slices before the stop, and nothing of the fourth";
}

INSTANTIATE_TEST_SUITE_P(Modes, ExportWaits, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<CMode>& info) {
                             // The mode's name becomes the suffix of the test name, so it may hold
                             // only characters GoogleTest allows there.
                             return std::string(info.param.name);
                         });
