// Test-side access to the KESTO databases, through the same unixODBC and
// drivers as the plug-in but on a connection of its own.
#pragma once

#include "host/odbc_handles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestotest {

// The value of an environment variable the test command sets; the test fails
// (not skips) when it is missing, so that an unconfigured run cannot pass.
std::string RequireEnv(const char* name);

enum class Backend { Sqlite, Postgres, MariaDB };
const char* BackendName(Backend b);
// "Sqlite", "Postgres", "MariaDB": the last part of a parametrised case's
// name, on which the CTest entries of each backend filter.
std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info);
// The DSN, user and password of the test command's database of that kind.
struct DsnInfo {
    std::string dsn, user, password;
};
DsnInfo Dsn(Backend b);
// A DSN of that server's driver where nothing listens (SQLite, which has no
// server, gets PostgreSQL's).
DsnInfo UnreachableDsn(Backend b = Backend::Postgres);
// `expr` as text in a query: PostgreSQL and SQLite cast to TEXT, which
// MariaDB's CAST does not know; its CHAR is PostgreSQL's char(1).
std::string AsText(Backend b, const std::string& expr);

class COdbcConnection {
public:
    explicit COdbcConnection(const DsnInfo& dsn);
    ~COdbcConnection();
    COdbcConnection(const COdbcConnection&) = delete;
    COdbcConnection& operator=(const COdbcConnection&) = delete;
    bool Connected() const { return m_dbc.Connected(); }
    // For statements of the caller's own through COdbcStmt.
    SQLHDBC Get() const { return m_dbc.Get(); }
    // False with the driver's message in `error`.
    bool Exec(const std::string& sql, std::string* error = nullptr);
    // Every row, every column as text ("NULL" for null).
    std::vector<std::vector<std::string>> Query(const std::string& sql);
    std::string Scalar(const std::string& sql);
    // From here on the statements stay in one transaction until Commit().
    bool ManualCommit();
    bool Commit();

private:
    COdbcEnv m_env;
    COdbcDbc m_dbc{m_env.Get()};
};

// Another session that locks a table of the PostgreSQL database in ACCESS
// EXCLUSIVE mode inside an open transaction: every statement of the plug-in
// on that table waits. The lock goes with Release() or, at the latest, after
// `limit`, so that a case that goes wrong ends instead of hanging.
class CTableLock {
public:
    CTableLock(const std::string& table, std::chrono::seconds limit);
    ~CTableLock();
    CTableLock(const CTableLock&) = delete;
    CTableLock& operator=(const CTableLock&) = delete;
    bool Held() const { return m_held.load(); }
    void Release();
    // How many sessions wait for the lock now.
    static int Waiters(COdbcConnection& db, const std::string& table);

private:
    COdbcConnection m_db;
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::atomic<bool> m_held{false};
    std::thread m_deadline;
};

// Drops and creates the KESTO tables of the schema files.
void ResetKestoTables(Backend b, const std::string& schema = "");

} // namespace kestotest
