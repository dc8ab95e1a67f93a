// The export dialog with the real export worker, the host's local store and
// the SQLite KESTO database.
#include "export/outlocal_dlg.h"
#include "export/outlocal_thread.h"
#include "export/progress_dlg.h"
#include "extdb/extdb.h"
#include "extdb/settings_in_force.h"
#include "platform/ui/msgbox.h"
#include "res/templates.h"
#include "settings/settings.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/ui_support.h"
#include "zurbase/zurbase_host.h"

#include <QDateTimeEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <string>

using namespace uitest;
using namespace kestotest;

namespace {

// Runs the modal export dialog against a real worker thread. SetUp() fills both databases and
// starts the worker; Run() opens the dialog and lets a test act on it from inside the modal loop;
// TearDown() stops the worker before it takes away what the worker uses. The busy flag and the
// settings in force are global, so each test starts by setting them afresh. A progress window can
// outlive the dialog and is looked up by its template id.
class ExportDialog : public CUiTest {
protected:
    void SetUp() override {
        CUiTest::SetUp();
        ResetKestoTables(Backend::Sqlite);
        CreateExtDBLock();
        UseSource(Dsn(Backend::Sqlite));
        // Stations 7, 12 and 30 are known to KESTO, 20 is not.
        COdbcConnection db(Dsn(Backend::Sqlite));
        for (int id : {7, 12, 30})
            db.Exec("INSERT INTO RTUNODE (CRTUID) VALUES (" + std::to_string(id) + ")");
        // The stations go in out of id order, so that the list's order cannot come from the order
        // of insertion. Each station known to KESTO has one sensor, whose SENSORNO becomes the
        // SENID of the exported rows.
        ASSERT_TRUE(zurbase::ExecLocalStore(
            "INSERT INTO RTU (ID, NAME) VALUES (30, '南岭'), (12, 'North'), (20, 'Unknown'), "
            "(7, '东区(旧)');"
            "INSERT INTO SENSORDEF (ID, RTUID, SENSORNO, NAME) VALUES "
            "(1, 7, 701, 't'), (2, 12, 1201, 't'), (3, 30, 3001, 't');"));
        m_worker = std::make_unique<COutLocalDataThread>();
        // The unique_ptr owns the thread object; with auto-delete on, the thread would delete it a
        // second time when it ends.
        m_worker->m_bAutoDelete = false;
        ASSERT_TRUE(m_worker->CreateThread(zur::kCreateSuspended));
        m_worker->ResumeThread();
        g_exportBusy = false;
    }
    void TearDown() override {
        // The worker is stopped first, since it uses the shared connection and the lock closed
        // below and posts to the progress window. It is null if SetUp() failed before making it. A
        // run still under way ends after its current slice, so even an enormous one does not delay
        // this for long.
        if (m_worker) {
            EXPECT_TRUE(m_worker->StopThread());
        }
        m_worker.reset();
        for (zur::CDialog* d : zur::FindOpenDialogs(IDD_PROGRESSSHOW))
            d->DestroyWindow();
        Pump();
        CloseExtDB();
        DestroyExtDBLock();
        // Undoes the fixed clock of the default span test; without it the later tests would run at
        // that frozen time.
        zur::CPlatformClock::UseSystem();
        CUiTest::TearDown();
    }

    // The settings in force: this source, no prefix.
    static void UseSource(const DsnInfo& source) {
        // Starts from a copy of the settings in force, so that only the source, its login and the
        // prefix change. Tests also call it midway to switch between a reachable and an
        // unreachable database.
        ExtDBSettings values = CopySettingsInForce();
        values.sourceName = source.dsn;
        values.userName = source.user;
        values.password = source.password;
        values.tablePrefix.clear();
        PutSettingsInForce(values, false);
    }
    // Runs the dialog; `drive` acts on it once it is open, as the operator.
    void Run(const std::function<void(COutLocalDataDlg&)>& drive) {
        // DoModal blocks until the dialog ends, so the actions are queued beforehand and fire
        // inside its own message loop. `drive` has to end the dialog, by OK or EndDialog, or Run
        // never returns.
        COutLocalDataDlg dlg(m_worker.get());
        bool drove = false;
        QTimer::singleShot(0, [&] {
            if (zur::FindOpenDialogs(IDD_OUTLOCALDATA).size() != 1) {
                ADD_FAILURE() << "the export dialog is not open";
                // Ends with a result that is neither IDOK nor IDCANCEL, so a test that checks
                // m_result cannot mistake this for an operator's choice.
                dlg.EndDialog(-2);
                return;
            }
            drove = true;
            drive(dlg);
        });
        m_result = dlg.DoModal();
        // Catches a dialog that failed to open or ended before the timer fired: without it the
        // expectations inside `drive` would be skipped unnoticed.
        EXPECT_TRUE(drove);
    }
    // The rows as shown, with " [x]" after each checked one, so that one comparison covers text,
    // order and check marks.
    static std::vector<std::string> Rows(COutLocalDataDlg& dlg) {
        std::vector<std::string> rows;
        for (int i = 0; i < dlg.m_stationList.GetCount(); ++i) {
            std::string t;
            dlg.m_stationList.GetText(i, t);
            rows.push_back(t + (dlg.m_stationList.GetCheck(i) == zur::BST_CHECKED ? " [x]" : ""));
        }
        return rows;
    }
    static void SetSpan(COutLocalDataDlg& dlg, const zur::CDateTime& start,
                        const zur::CDateTime& end) {
        dlg.m_startPicker.SetTime(start);
        dlg.m_endPicker.SetTime(end);
    }
    // Presses OK, expecting the message box to say `expected`; the dialog
    // stays open and is then cancelled.
    static void ExpectRefusal(COutLocalDataDlg& dlg, const std::string& expected) {
        std::string text;
        // Queued before the click, because ClickItem does not return while the message box is
        // open. The timer fires in the box's loop, reads its text and closes it.
        QTimer::singleShot(0, [&] {
            zur::FindOpenMessageBox(&text);
            zur::EndOpenMessageBox();
        });
        ClickItem(dlg, IDOK);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(zur::FindOpenDialogs(IDD_OUTLOCALDATA).size(), 1u) << "the dialog stays open";
        // Ends the modal loop that the refusal left running, so callers must not end the dialog
        // again.
        dlg.EndDialog(IDCANCEL);
    }

    CHostEnvironment m_host;
    std::unique_ptr<COutLocalDataThread> m_worker;
    // What DoModal returned in the last Run(), for checks after the dialog is gone.
    std::intptr_t m_result = 0;
};

const zur::CDateTime T0 = zur::CDateTime::FromParts(2024, 3, 1, 8, 0, 0);

// An offset from T0, not a time of day: At(2, 0) is 10:00, and At(24, 0) is 08:00 on the next day.
zur::CDateTime At(int h, int m) {
    return T0 + zur::CDateTimeSpan::FromParts(0, h, m, 0);
}

} // namespace

// The end is rounded down to five minutes: 10:37:42 gives 10:35, 10:35:00 stays, and 00:04 gives
// 00:00 without slipping to the day before. The start falls on 2 March 2023 because 29 February
// 2024 lies within the 365 days.
TEST_F(ExportDialog, DefaultSpanEndsOnTheLastFiveMinutesAndStarts365DaysEarlier) {
    struct Case {
        zur::CDateTime now;
        const char* start;
        const char* end;
    } cases[] = {
        {zur::CDateTime::FromParts(2024, 3, 1, 10, 37, 42), "2023年03月02日 10:35",
         "2024年03月01日 10:35"},
        {zur::CDateTime::FromParts(2024, 3, 1, 10, 35, 0), "2023年03月02日 10:35",
         "2024年03月01日 10:35"},
        {zur::CDateTime::FromParts(2024, 3, 1, 0, 4, 0), "2023年03月02日 00:00",
         "2024年03月01日 00:00"},
    };
    for (const Case& c : cases) {
        zur::CPlatformClock::SetFixed(c.now);
        Run([&](COutLocalDataDlg& dlg) {
            EXPECT_EQ(Item<QDateTimeEdit>(dlg, IDC_START_PICKER)->text().toStdString(), c.start);
            EXPECT_EQ(Item<QDateTimeEdit>(dlg, IDC_END_PICKER)->text().toStdString(), c.end);
            // The pickers show no seconds, so the 42 seconds of the first case could survive
            // unseen; they would shift every slice boundary.
            EXPECT_EQ(dlg.m_endTime.Format("%S"), "00");
            dlg.EndDialog(IDCANCEL);
        });
    }
}

// Station 20 is missing because KESTO has no RTUNODE row for it. The others come in ascending id
// order, each as its name with the id in parentheses, even when the name has parentheses of its
// own.
TEST_F(ExportDialog, ListsOnlyStationsKnownToKestoInTheHostsOrder) {
    Run([&](COutLocalDataDlg& dlg) {
        EXPECT_EQ(Rows(dlg), (std::vector<std::string>{"东区(旧)(7)", "North(12)", "南岭(30)"}));
        ClickItem(dlg, IDC_SELECT_ALL);
        EXPECT_EQ(Rows(dlg),
                  (std::vector<std::string>{"东区(旧)(7) [x]", "North(12) [x]", "南岭(30) [x]"}));
        ClickItem(dlg, IDC_CLEAR_ALL);
        EXPECT_EQ(Rows(dlg), (std::vector<std::string>{"东区(旧)(7)", "North(12)", "南岭(30)"}));
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(m_result, IDCANCEL);
}

// Equal times are refused as well, though the message speaks only of a start later than the end.
TEST_F(ExportDialog, RefusesAnEmptySpanAndARunningExport) {
    Run([&](COutLocalDataDlg& dlg) {
        ClickItem(dlg, IDC_SELECT_ALL);
        SetSpan(dlg, At(2, 0), At(2, 0));
        ExpectRefusal(dlg, "开始时间不能大于结束时间");
    });
    // The flag alone stands for a running export; the worker is idle. The span and stations are
    // valid this time, so nothing but the flag can cause the refusal.
    g_exportBusy = true;
    Run([&](COutLocalDataDlg& dlg) {
        ClickItem(dlg, IDC_SELECT_ALL);
        SetSpan(dlg, At(0, 0), At(2, 0));
        ExpectRefusal(dlg, "正在进行本地数据输出，请稍候再试");
    });
    g_exportBusy = false;
    // Neither refusal may have handed anything over: a list left in the worker would mean that a
    // run was prepared.
    EXPECT_TRUE(m_worker->m_stationIds.empty());
    EXPECT_TRUE(zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty());
}

// The dialog closes with IDOK as after a real start, so the result does not tell whether a run
// began. The busy flag must stay clear, since no worker would clear it.
TEST_F(ExportDialog, OkWithNothingCheckedClosesWithoutARun) {
    Run([&](COutLocalDataDlg& dlg) {
        SetSpan(dlg, At(0, 0), At(2, 0));
        ClickItem(dlg, IDOK);
    });
    EXPECT_EQ(m_result, IDOK);
    EXPECT_FALSE(g_exportBusy.load());
    EXPECT_TRUE(zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty());
}

// A started hour counts as a whole slice: 2 h 30 min makes 3 slices, times 3 stations is 9, and 10
// minutes still make 1. A range smaller than the number of progress posts would push the bar past
// 100%.
TEST_F(ExportDialog, TheBarRangeIsSlicesPerStationTimesStations) {
    struct Case {
        int hours, minutes;
        int stations;
        std::int32_t upper;
    } cases[] = {{2, 30, 3, 9}, {24, 0, 2, 48}, {0, 10, 1, 1}, {0, 10, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours * 60 + c.minutes);
        Run([&](COutLocalDataDlg& dlg) {
            SetSpan(dlg, At(0, 0), At(c.hours, c.minutes));
            for (int i = 0; i < c.stations; ++i)
                dlg.m_stationList.SetCheck(i, zur::BST_CHECKED);
            ClickItem(dlg, IDOK);
        });
        auto windows = zur::FindOpenDialogs(IDD_PROGRESSSHOW);
        ASSERT_EQ(windows.size(), 1u);
        auto* progress = static_cast<CProgressShowDlg*>(windows[0]);
        std::int32_t lower = -1, upper = -1;
        progress->m_progress.GetRange(lower, upper);
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper, c.upper);
        // The progress window sends Stop to this thread id, so a wrong one would leave the run
        // without a way to be stopped.
        EXPECT_EQ(progress->m_exportThreadId, m_worker->m_nThreadID);
        EXPECT_EQ(progress->GetWindowText(), "导出遥测站站本地数据");
        EXPECT_TRUE(progress->IsWindowVisible());
        // The run ends and the window goes with it.
        EXPECT_TRUE(WaitFor([] { return !g_exportBusy.load(); }, 20000));
        EXPECT_TRUE(WaitFor([] { return zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty(); }));
    }
}

// The span is 08:00 to 10:00 with its end excluded: the sample of 09:59:59 is exported and the one
// of 10:00:00 is not, so sensor 3001 keeps 3.5. State 3000 passes through unchanged.
TEST_F(ExportDialog, SelectAllThenOkExportsEveryListedStationInListOrder) {
    ASSERT_TRUE(zurbase::ExecLocalStore(
        "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, VALUE, STATE) VALUES "
        "(7, 1, '2024-03-01 08:10:00', 1.5, 0), (12, 2, '2024-03-01 08:20:00', 2.5, 3000), "
        "(30, 3, '2024-03-01 09:59:59', 3.5, 0), (30, 3, '2024-03-01 10:00:00', 4.5, 0);"));
    Run([&](COutLocalDataDlg& dlg) {
        SetSpan(dlg, At(0, 0), At(2, 0));
        ClickItem(dlg, IDC_SELECT_ALL);
        ClickItem(dlg, IDOK);
    });
    EXPECT_TRUE(WaitFor([] { return !g_exportBusy.load(); }, 20000));
    COdbcConnection db(Dsn(Backend::Sqlite));
    EXPECT_EQ(db.Query("SELECT SENID, FACTV, STATE FROM RTSQ ORDER BY SENID"),
              (std::vector<std::vector<std::string>>{
                  {"701", "1.5", "0"}, {"1201", "2.5", "3000"}, {"3001", "3.5", "0"}}));
}

// The pickers' widest span: 3,067,670 days and 23 h 59 min, one slice per
// started hour. Counted here from the civil calendar, not by the dialog's
// own day arithmetic.
TEST(SlicesPerStation, CountsEveryStartedHourUpToThePickersWidestSpan) {
    using namespace std::chrono;
    // Gives 3,067,670 days. The last day adds 24 slices when it ends at 23:59, as the 24th hour
    // has started, but 23 when it ends at 23:00 sharp. The first case comes to 73,624,104.
    const std::int64_t days =
        (sys_days{year{9999} / 12 / 31} - sys_days{year{1601} / 1 / 1}).count();
    const zur::CDateTime first = zur::CDateTime::FromParts(1601, 1, 1, 0, 0, 0);
    struct Case {
        zur::CDateTime end;
        std::int64_t slices;
    } cases[] = {
        {zur::CDateTime::FromParts(9999, 12, 31, 23, 59, 0), days * 24 + 24},
        {zur::CDateTime::FromParts(9999, 12, 31, 23, 0, 0), days * 24 + 23},
        {zur::CDateTime::FromParts(1601, 1, 1, 3, 0, 0), 3},
        {zur::CDateTime::FromParts(1601, 1, 1, 1, 30, 0), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end.Format("%Y-%m-%d %H:%M"));
        EXPECT_EQ(SlicesPerStation(first, c.end), c.slices);
    }
}

// A worker whose thread has ended would take the run and never clear the
// busy flag: every later OK would be refused as busy. Ended here by its own
// stop event (a failed wait ends it the same way), or never started at all.
TEST_F(ExportDialog, RefusesToHandARunToAWorkerWithoutAThread) {
    // Set directly instead of through StopThread(), so that only the thread ends and the fixture
    // can still stop the worker in the usual way. The wait makes sure the thread is gone before
    // the dialog looks at it.
    m_worker->m_hStopEvent->Set();
    ASSERT_EQ(m_worker->WaitForEnd(5000), zur::kWaitObject0);
    COutLocalDataThread neverStarted;
    for (COutLocalDataThread* worker : {m_worker.get(), &neverStarted}) {
        SCOPED_TRACE(worker == &neverStarted ? "never started" : "ended");
        // Built here rather than by Run(), which passes the fixture's worker to the dialog.
        COutLocalDataDlg dlg(worker);
        QTimer::singleShot(0, [&] {
            ClickItem(dlg, IDC_SELECT_ALL);
            SetSpan(dlg, At(0, 0), At(2, 0));
            ExpectRefusal(dlg, "本地数据输出线程已经停止，导出没有开始");
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_FALSE(g_exportBusy.load());
        // The refusal has to come before the hand-over: neither the flag nor the station list may
        // have been touched.
        EXPECT_TRUE(worker->m_stationIds.empty());
        EXPECT_TRUE(zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty());
        // Keeps a failure with the first worker from turning the second pass into a busy refusal.
        g_exportBusy = false;
    }
}

// The pickers' widest span has 73,624,104 slices per station: 29 stations fit
// the bar's 32-bit range, 30 do not and are refused before anything starts.
TEST_F(ExportDialog, RefusesASliceTotalBeyondTheBarsRange) {
    std::string stations;
    COdbcConnection db(Dsn(Backend::Sqlite));
    // Adds 27 stations, ids 100 to 126, to the three already known, which makes the 30 needed.
    for (int id = 100; id < 127; ++id) {
        stations += (stations.empty() ? "(" : ", (") + std::to_string(id) + ", 's')";
        db.Exec("INSERT INTO RTUNODE (CRTUID) VALUES (" + std::to_string(id) + ")");
    }
    ASSERT_TRUE(zurbase::ExecLocalStore("INSERT INTO RTU (ID, NAME) VALUES " + stations + ";"));
    const zur::CDateTime first = zur::CDateTime::FromParts(1601, 1, 1, 0, 0, 0);
    const zur::CDateTime last = zur::CDateTime::FromParts(9999, 12, 31, 23, 59, 0);
    const std::int64_t perStation = SlicesPerStation(first, last);

    Run([&](COutLocalDataDlg& dlg) {
        // With any other number of stations the total would lie elsewhere and the limit would not
        // be tested; with fewer, OK would start a run instead of showing the box that is waited
        // for.
        if (dlg.m_stationList.GetCount() != 30) {
            ADD_FAILURE() << dlg.m_stationList.GetCount() << " stations listed";
            dlg.EndDialog(IDCANCEL);
            return;
        }
        ClickItem(dlg, IDC_SELECT_ALL);
        SetSpan(dlg, first, last);
        // 30 * 73,624,104 is 2,208,723,120, above the largest 32-bit value of 2,147,483,647. Cut
        // to 32 bits it would turn negative, so the total has to be checked in 64 bits first.
        ExpectRefusal(dlg, "时间段太长或站点太多，导出没有开始");
    });
    // A run started here would leave the next OK in the busy message.
    ASSERT_FALSE(g_exportBusy.load());
    EXPECT_TRUE(m_worker->m_stationIds.empty());
    ASSERT_TRUE(zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty());

    Run([&](COutLocalDataDlg& dlg) {
        ClickItem(dlg, IDC_SELECT_ALL);
        // Unchecks the last of the 30 rows. The 29 left make 2,135,099,016 slices, which still
        // fits.
        dlg.m_stationList.SetCheck(29, zur::BST_UNCHECKED);
        SetSpan(dlg, first, last);
        ClickItem(dlg, IDOK);
    });
    EXPECT_EQ(m_result, IDOK);
    auto windows = zur::FindOpenDialogs(IDD_PROGRESSSHOW);
    ASSERT_EQ(windows.size(), 1u);
    std::int32_t lower = -1, upper = -1;
    static_cast<CProgressShowDlg*>(windows[0])->m_progress.GetRange(lower, upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, perStation * 29);
    // The run of two billion slices ends at the fixture's shutdown, after
    // its first slice.
}

// The station list on the user-interface thread: a database that cannot be
// opened is tried once per fill of the list, not once per station; a station
// query that the database rejects is still reported once per station.
TEST_F(ExportDialog, AFillTriesAnUnreachableDatabaseOnceAndReportsEachRejectedQuery) {
    // Adds 40 stations to the fixture's four. Station 20 counts too: the host lists it, and only
    // the query to KESTO can tell that it is unknown there.
    std::string stations = "INSERT INTO RTU (ID, NAME) VALUES (1000, 's')";
    for (int id = 1001; id < 1040; ++id)
        stations += ", (" + std::to_string(id) + ", 's')";
    ASSERT_TRUE(zurbase::ExecLocalStore(stations + ";"));
    constexpr std::uint64_t kListed = 44;
    UseSource(UnreachableDsn());
    // The second fill must try again, once: a failed opening is remembered for the rest of one
    // fill, not beyond it, so a database that has come back is found the next time.
    for (int fill = 0; fill < 2; ++fill) {
        zurbase::ResetCounters();
        Run([&](COutLocalDataDlg& dlg) {
            EXPECT_TRUE(Rows(dlg).empty());
            dlg.EndDialog(IDCANCEL);
        });
        EXPECT_EQ(zurbase::GetCounters().openAttempts, 1u) << "fill " << fill;
    }
    // A failed opening leaves no message in the host, unlike a rejected query below.
    EXPECT_TRUE(m_host.Messages().empty());

    UseSource(Dsn(Backend::Sqlite));
    COdbcConnection db(Dsn(Backend::Sqlite));
    // The database opens, but each station's query now fails for want of its table.
    ASSERT_TRUE(db.Exec("DROP TABLE RTUNODE"));
    zurbase::ResetCounters();
    Run([&](COutLocalDataDlg& dlg) {
        EXPECT_TRUE(Rows(dlg).empty());
        dlg.EndDialog(IDCANCEL);
    });
    // One opening per station: a rejected query costs the connection, and the next station opens
    // it anew. Giving up after the first rejection, as for an unreachable database, would show
    // here as a count of 1.
    EXPECT_EQ(zurbase::GetCounters().openAttempts, kListed);
    EXPECT_EQ(m_host.Messages().size(), kListed);
}
