// The forwarding worker on its own, driven as the plug-in's start-up and
// shutdown drive it, against the test command's database.
#pragma once

#include "forward/extdb_thread.h"
#include "settings/settings.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/samples.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kestotest {

// The database that a test binary runs against (one per binary).
extern const Backend kForwardBackend;

const zur::CDateTime kSampleTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

// Polls until `done` holds, at most `limit`; false when it never did.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Constructed, made suspended, self-delete cleared and resumed as ZURLibInit
// does it; stopped and destroyed as ZURLibExit does it.
class CWorkerRun {
public:
    explicit CWorkerRun(bool resume = true, const ModeSettings& modes = {});
    ~CWorkerRun();
    CWorkerRun(const CWorkerRun&) = delete;
    CWorkerRun& operator=(const CWorkerRun&) = delete;

    CExtDBThread* operator->() const { return m_worker; }
    void Resume() { m_worker->ResumeThread(); }
    // StopThread, then the destructor; false (and nothing destroyed) when the
    // thread did not end in time.
    bool Stop();

private:
    CExtDBThread* m_worker;
};

class CForwardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Points the plug-in's settings at another data source.
    static void UseSource(const DsnInfo& dsn);
    long long Count(const std::string& where = "") const;
    bool HasRow(std::int32_t sensorId) const;
    bool WaitForRow(std::int32_t sensorId) const;
    // SENIDs in the order the rows were inserted (SQLite's rowid).
    std::vector<std::string> SensorsInInsertOrder() const;

    CHostEnvironment m_host;
    mutable COdbcConnection m_db{Dsn(kForwardBackend)};
};

} // namespace kestotest
