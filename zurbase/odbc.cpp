// Connections and statements on ODBC data sources.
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

SQLHENV Environment() {
    static SQLHENV env = [] {
        SQLHENV e = SQL_NULL_HENV;
        if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
            SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                          0);
        return e;
    }();
    return env;
}

} // namespace

namespace zurbase {
void SetLoginTimeout(int seconds) { g_loginTimeout = seconds; }
} // namespace zurbase

int OpenDatabase(std::string source, std::string user, std::string password, SQLHDBC* hdbc) {
    if (!hdbc)
        return 0;
    ++g_openAttempts;
    SQLHENV env = Environment();
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!env || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        WriteErrorInfo("ODBC: no connection handle could be allocated");
        return 0;
    }
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(g_loginTimeout.load())),
                      0);
    // The three values go to the driver separately: a source name or password
    // holding ';', '{' or '=' cannot turn into further connection attributes.
    const SQLRETURN rc = SQLConnect(
        dbc, reinterpret_cast<SQLCHAR*>(source.data()), static_cast<SQLSMALLINT>(source.size()),
        reinterpret_cast<SQLCHAR*>(user.data()), static_cast<SQLSMALLINT>(user.size()),
        reinterpret_cast<SQLCHAR*>(password.data()), static_cast<SQLSMALLINT>(password.size()));
    if (!SQL_SUCCEEDED(rc)) {
        if (!g_lastOpenFailed.exchange(true)) {
            WriteErrorInfo("ODBC: cannot connect to data source \"" + source +
                           "\" as user \"" + user + "\"");
            WriteSQLErrorInfo(dbc, SQL_NULL_HSTMT);
        } else {
            ++g_failuresNotLogged;
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        return 0;
    }
    if (g_lastOpenFailed.exchange(false)) {
        const std::uint64_t n = g_failuresNotLogged.exchange(0);
        WriteErrorInfo("ODBC: connected to data source \"" + source + "\" again" +
                       (n ? " after " + std::to_string(n + 1) + " failed attempts" : ""));
    }
    ++g_openSuccesses;
    *hdbc = dbc;
    return 1;
}

void CloseDatabase(SQLHDBC* hdbc) {
    if (!hdbc || !*hdbc)
        return;
    ++g_closes;
    SQLDisconnect(*hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, *hdbc);
    *hdbc = SQL_NULL_HDBC;
}

int SQLAllocStmtWithErrorInfo(SQLHDBC hdbc, SQLHSTMT* hstmt) {
    if (!hstmt)
        return 0;
    SQLHSTMT s = SQL_NULL_HSTMT;
    if (!hdbc || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &s))) {
        WriteErrorInfo("ODBC: no statement handle could be allocated");
        if (hdbc)
            WriteSQLErrorInfo(hdbc, SQL_NULL_HSTMT);
        return 0;
    }
    *hstmt = s;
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
