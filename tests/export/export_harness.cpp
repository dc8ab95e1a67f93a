/*
 * Runs a real export worker against a test database and lets a test follow it step by step. SetUp
 * resets the tables, puts the settings in force, fills a small local store and starts the worker;
 * TearDown stops it before taking the rest away. A test adds history, calls BeginRun, then
 * ReceiveRun to collect what the worker posts to the window's queue on the test thread, and reads
 * the rows and error entries afterwards. CWatchedExport records each slice under a mutex and can
 * hold one, so a test can act in the middle of a run.
 */
#include "tests/export/export_harness.h"

#include "extdb/extdb.h"
#include "extdb/settings_in_force.h"

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>

namespace kestotest {

std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

void PrintTo(Backend b, std::ostream* os) {
    *os << BackendName(b);
}

void PrintTo(const SliceCall& s, std::ostream* os) {
    *os << "{" << s.station << ", [" << s.start << ", " << s.end << ")}";
}

void PrintTo(const Posted& p, std::ostream* os) {
    *os << (p.message == WM_EXPORT_PROGRESS ? "progress "
            : p.message == WM_EXPORT_DONE   ? "done "
                                            : "message " + std::to_string(p.message) + " ")
        << p.wParam;
}

// For 2 slices: progress 1, progress 2, done 0. With no slices, done alone.
std::vector<Posted> ProgressThenDone(int slices) {
    std::vector<Posted> out;
    for (int i = 1; i <= slices; ++i)
        out.push_back({WM_EXPORT_PROGRESS, static_cast<zur::WPARAM>(i)});
    out.push_back({WM_EXPORT_DONE, 0});
    return out;
}

zur::CDateTime At(int hour, int minute, int second) {
    return zur::CDateTime::FromParts(2024, 3, 1, hour, minute, second);
}

void CWatchedExport::ExportSlice(std::int32_t stationId, const zur::CDateTime& sliceStart,
                                 const zur::CDateTime& sliceEnd) {
    std::size_t number;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slices.push_back({stationId, sliceStart.Format("%Y-%m-%d %H:%M:%S"),
                            sliceEnd.Format("%Y-%m-%d %H:%M:%S")});
        number = m_slices.size();
    }
    // The count starts at 1, so m_holdAt = 2 holds the second slice, before any of its work. The
    // wait is outside the mutex, which leaves Slices() usable while the worker is held.
    // ForgetSlices() starts the count again.
    if (static_cast<int>(number) == m_holdAt) {
        m_held.Set();
        // Bounded, so that a broken test ends instead of hanging the suite.
        zur::WaitForSingleObject(m_release, 10000);
    }
    COutLocalDataThread::ExportSlice(stationId, sliceStart, sliceEnd);
}

std::vector<SliceCall> CWatchedExport::Slices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slices;
}

void CWatchedExport::ForgetSlices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slices.clear();
}

void ExportWorkerTest::SetUp() {
    ResetKestoTables(GetParam());
    m_db = std::make_unique<COdbcConnection>(Dsn(GetParam()));
    ASSERT_TRUE(m_db->Connected());
    // What start-up does before the workers exist.
    CreateExtDBLock();
    const DsnInfo source = Dsn(GetParam());
    PutSettingsInForce({source.dsn, "", source.user, source.password, 0}, false);
    zurbase::ResetCounters();

    std::string error;
    ASSERT_TRUE(
        zurbase::ExecLocalStore("INSERT INTO RTU (ID, NAME) VALUES (1, 'A'), (2, 'B');"
                                "INSERT INTO SENSORDEF (ID, RTUID, SENSORNO, NAME) VALUES "
                                "(101, 1, 7001, 'a1'), (102, 1, 7002, 'a2'), (201, 2, 8001, 'b1');",
                                &error))
        << error;

    // The progress window lives on this thread, as on the user-interface
    // thread: its posts arrive in this thread's queue.
    m_ui.AttachToCurrentThread();
    m_window = std::make_unique<zur::CQueueWindow>();
    ASSERT_NE(m_window->Handle(), zur::kNoWindow);

    m_worker = std::make_unique<CWatchedExport>();
    // m_worker owns the object; a thread that deleted itself would leave it to be destroyed twice.
    m_worker->m_bAutoDelete = false;
    ASSERT_TRUE(m_worker->CreateThread(zur::kCreateSuspended));
    m_worker->ResumeThread();
}

void ExportWorkerTest::TearDown() {
    if (m_worker) {
        // A worker held in ExportSlice has to be let go first, or StopThread would wait on a
        // thread that is itself waiting.
        m_worker->Release();
        if (!m_worker->StopThread()) {
            ADD_FAILURE() << "the export worker did not stop";
            // Destroying it would join a thread that still runs.
            static_cast<void>(m_worker.release());
        }
        m_worker.reset();
    }
    m_window.reset();
    m_ui.DetachFromCurrentThread();
    PutSettingsInForce({}, false);
    DestroyExtDBLock();
    g_exportBusy = false;
}

void ExportWorkerTest::AddHistory(int station, int sensorDef, const std::string& time, double value,
                                  int state, int ts) {
    std::ostringstream sql;
    // The default of 6 digits would store 1234.5678 as 1234.57; with 9 it stays whole.
    sql.precision(9);
    sql << "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, TS, VALUE, STATE) VALUES (" << station
        << ", " << sensorDef << ", '" << time << "', " << ts << ", " << value << ", " << state
        << ")";
    std::string error;
    ASSERT_TRUE(zurbase::ExecLocalStore(sql.str(), &error)) << error;
}

void ExportWorkerTest::BeginRun(const std::vector<std::int32_t>& stations,
                                const zur::CDateTime& start, const zur::CDateTime& end) {
    ASSERT_FALSE(g_exportBusy.load()) << "a run is still under way";
    // Ids are added to those the worker already holds. List and times must be complete before
    // StartRun, and no run may be reading them, hence the check above.
    m_worker->m_stationIds.insert(m_worker->m_stationIds.end(), stations.begin(), stations.end());
    m_worker->m_startTime = start;
    m_worker->m_endTime = end;
    m_worker->StartRun(m_window->Handle());
}

std::vector<Posted> ExportWorkerTest::ReceiveRun() {
    std::vector<Posted> posted;
    zur::Message m;
    // The 10 s apply to each message, not to the run. Messages are returned in the order of
    // arrival, with the done message last.
    while (zur::GetThreadMessage(m, 10000)) {
        EXPECT_EQ(m.window, m_window->Handle());
        EXPECT_EQ(m.lParam, 0);
        posted.push_back({m.message, m.wParam});
        if (m.message == WM_EXPORT_DONE)
            return posted;
        // No case runs that many slices: the run would go on for ever.
        if (posted.size() > 100) {
            ADD_FAILURE() << "the run does not end";
            return posted;
        }
    }
    ADD_FAILURE() << "the run did not end";
    return posted;
}

bool ExportWorkerTest::WaitUntilIdle() {
    // At least 5 s before giving up. The flag is read again for the result, so a run that ends
    // during the last sleep still counts as idle.
    for (int i = 0; i < 5000 && g_exportBusy.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !g_exportBusy.load();
}

std::vector<RtsqRow> ExportWorkerTest::Rows() {
    std::vector<RtsqRow> rows;
    // The first 19 characters are the time to the second, which drops a fraction such as .000 that
    // a driver may append.
    for (const auto& r :
         m_db->Query("SELECT SENID, TIME, FACTV, CYCLE, STATE, TS FROM RTSQ ORDER BY SENID, TIME"))
        rows.push_back({std::atoi(r[0].c_str()), r[1].substr(0, 19),
                        std::strtod(r[2].c_str(), nullptr), std::atoi(r[3].c_str()),
                        std::atoi(r[4].c_str()), std::atoi(r[5].c_str())});
    return rows;
}

std::vector<std::string> ExportWorkerTest::Reports() const {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> reports;
    std::istringstream in(m_host.ErrorLog());
    for (std::string line; std::getline(in, line);) {
        const std::string entry = std::regex_replace(line, stamp, "");
        // rfind with position 0 tests for a prefix. The time stamp is cut off first, so that
        // entries compare equal whenever they were written.
        if (entry.rfind(kKestoErrorPrefix, 0) == 0 || entry.rfind(kSampleQueryErrorPrefix, 0) == 0)
            reports.push_back(entry);
    }
    return reports;
}

} // namespace kestotest
