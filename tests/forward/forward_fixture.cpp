/*
 * Runs the forwarding worker inside a test and reads RTSQ over a separate connection to see what
 * it wrote. SetUp prepares the tables, the global settings and the database lock that the worker
 * depends on, so a CWorkerRun must be created after it and be gone before TearDown. The worker
 * writes on its own thread, so tests poll for results with WaitUntil.
 */
#include "tests/forward/forward_fixture.h"

#include "extdb/extdb.h"
#include "settings/settings.h"

#include <thread>

namespace kestotest {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Self-delete is cleared while the thread is still suspended; a running worker could otherwise
// free itself and leave m_worker dangling.
CWorkerRun::CWorkerRun(bool resume, const ModeSettings& modes) : m_worker(new CExtDBThread(modes)) {
    EXPECT_TRUE(m_worker->CreateThread(zur::kCreateSuspended, 0));
    m_worker->m_bAutoDelete = false;
    if (resume)
        Resume();
}

CWorkerRun::~CWorkerRun() {
    if (m_worker) {
        // A worker never resumed has to run once to see its stop.
        Resume();
        EXPECT_TRUE(Stop());
    }
}

bool CWorkerRun::Stop() {
    if (!m_worker->StopThread())
        return false;
    delete m_worker;
    m_worker = nullptr;
    return true;
}

void CForwardTest::SetUp() {
    ResetKestoTables(kForwardBackend);
    UseSource(Dsn(kForwardBackend));
    g_tablePrefix.clear();
    g_saveAbnormal = 0;
    CreateExtDBLock();
    zurbase::ResetCounters();
}

void CForwardTest::TearDown() {
    CloseExtDB();
    DestroyExtDBLock();
    // A test may have fixed the clock, which would carry over into the next one.
    zur::CPlatformClock::UseSystem();
}

void CForwardTest::UseSource(const DsnInfo& dsn) {
    g_sourceName = dsn.dsn;
    g_userName = dsn.user;
    g_password = dsn.password;
}

long long CForwardTest::Count(const std::string& where) const {
    const std::string n =
        m_db.Scalar("SELECT COUNT(*) FROM RTSQ" + (where.empty() ? "" : " WHERE " + where));
    // -1 keeps a failed query apart from an empty table.
    return n.empty() ? -1 : std::stoll(n);
}

bool CForwardTest::HasRow(std::int32_t sensorId) const {
    return Count("SENID=" + std::to_string(sensorId)) > 0;
}

bool CForwardTest::WaitForRow(std::int32_t sensorId) const {
    return WaitUntil([&] { return HasRow(sensorId); });
}

std::vector<std::string> CForwardTest::SensorsInInsertOrder() const {
    std::vector<std::string> out;
    for (const auto& row : m_db.Query("SELECT SENID FROM RTSQ ORDER BY rowid"))
        out.push_back(row[0]);
    return out;
}

} // namespace kestotest
