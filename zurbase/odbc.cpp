// Connections and statements on ODBC data sources.
#include "host/odbc_handles.h"
#include "host/zurbase.h"
#include "zurbase/zurbase_host.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<int> g_loginTimeout{5};
std::atomic<std::uint64_t> g_openAttempts{0}, g_openSuccesses{0}, g_closes{0};
// A database that stays unreachable would write one entry per attempt; the
// log keeps the first failure after a success and the count of the rest.
std::atomic<bool> g_lastOpenFailed{false};
std::atomic<std::uint64_t> g_failuresNotLogged{0};

// Made once and never freed: a connection that a worker still uses while the
// process exits must not lose its environment under it.
SQLHENV Environment() {
    static const COdbcEnv* env = new COdbcEnv();
    return env->Get();
}

} // namespace

namespace zurbase {
void SetLoginTimeout(int seconds) {
    g_loginTimeout = seconds;
}
} // namespace zurbase

int OpenDatabase(std::string source, std::string user, std::string password, SQLHDBC* hdbc) {
    if (!hdbc)
        return 0;
    ++g_openAttempts;
    COdbcDbc dbc(Environment());
    if (!dbc) {
        WriteErrorInfo("ODBC: no connection handle could be allocated");
        return 0;
    }
    // A driver without a login time-out still connects, only without that
    // bound; the connect itself says whether the source can be had.
    static_cast<void>(dbc.SetLoginTimeout(g_loginTimeout.load()));
    if (!dbc.Connect(source, user, password)) {
        if (!g_lastOpenFailed.exchange(true)) {
            WriteErrorInfo("ODBC: cannot connect to data source \"" + source +
                           "\" as user \"" + user + "\"");
            WriteSQLErrorInfo(dbc.Get(), SQL_NULL_HSTMT);
        } else {
            ++g_failuresNotLogged;
        }
        return 0;
    }
    if (g_lastOpenFailed.exchange(false)) {
        const std::uint64_t n = g_failuresNotLogged.exchange(0);
        WriteErrorInfo("ODBC: connected to data source \"" + source + "\" again" +
                       (n ? " after " + std::to_string(n + 1) + " failed attempts" : ""));
    }
    ++g_openSuccesses;
    *hdbc = dbc.Release();
    return 1;
}

void CloseDatabase(SQLHDBC* hdbc) {
    if (!hdbc || !*hdbc)
        return;
    ++g_closes;
    // Only connected handles are handed out (OpenDatabase).
    OdbcDisconnectAndFree(*hdbc, true);
    *hdbc = SQL_NULL_HDBC;
}

int SQLAllocStmtWithErrorInfo(SQLHDBC hdbc, SQLHSTMT* hstmt) {
    if (!hstmt)
        return 0;
    COdbcStmt stmt(hdbc);
    if (!stmt) {
        WriteErrorInfo("ODBC: no statement handle could be allocated");
        if (hdbc)
            WriteSQLErrorInfo(hdbc, SQL_NULL_HSTMT);
        return 0;
    }
    *hstmt = stmt.Release();
    return 1;
}

void SQLFreeStmtWithErrorInfo(SQLHDBC hdbc, SQLHSTMT hstmt) {
    if (!hstmt)
        return;
    if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_STMT, hstmt))) {
        WriteErrorInfo("ODBC: a statement handle could not be released");
        if (hdbc)
            WriteSQLErrorInfo(hdbc, SQL_NULL_HSTMT);
    }
}

namespace zurbase {
Counters GetCounters() { return Counters{g_openAttempts, g_openSuccesses, g_closes}; }
void ResetCountersOdbc() {
    g_openAttempts = 0;
    g_openSuccesses = 0;
    g_closes = 0;
}
} // namespace zurbase
