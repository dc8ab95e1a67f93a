#include "extdb/extdb.h"

#include "host/zurbase.h"
#include "platform/core/thread.h"
#include "settings/settings.h"

ExtDBConnection g_extDB;

void CreateExtDBLock() {
    // A lock kept by a worker that could not be stopped stays in use by it;
    // a new start must share it, not make a second one.
    if (!g_extDB.lock)
        g_extDB.lock = std::make_unique<zur::CRecursiveLock>();
}

void DestroyExtDBLock() { g_extDB.lock.reset(); }

CExtDBLock::CExtDBLock() : m_lock(g_extDB.lock.get()) {
    if (m_lock)
        m_lock->Lock();
}

CExtDBLock::~CExtDBLock() {
    if (m_lock)
        m_lock->Unlock();
}

int OpenExtDB() {
    CExtDBLock lock;
    // Copies taken under the lock: the settings dialog replaces the texts
    // under the same lock.
    return OpenDatabase(g_sourceName, g_userName, g_password, &g_extDB.hdbc);
}

void CloseExtDB() {
    CExtDBLock lock;
    CloseDatabase(&g_extDB.hdbc);
}

SQLHSTMT AllocExtDBStmt() {
    if (g_extDB.hdbc == SQL_NULL_HDBC && OpenExtDB() == 0)
        return SQL_NULL_HSTMT;
    SQLHSTMT hstmt = SQL_NULL_HSTMT;
    if (SQLAllocStmtWithErrorInfo(g_extDB.hdbc, &hstmt) == 0) {
        CloseExtDB();
        return SQL_NULL_HSTMT;
    }
    return hstmt;
}

int ExecExtDBSQL(const std::string& text, const std::vector<std::string>& params) {
    CExtDBLock lock;
    // The statement's own copy; it holds the whole text, however long.
    const std::string sql = text;
    SQLHSTMT hstmt = AllocExtDBStmt();
    if (hstmt == SQL_NULL_HSTMT)
        return 1;
    // Lengths live as long as the execution, as the driver reads them then.
    std::vector<SQLLEN> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        lengths[i] = static_cast<SQLLEN>(params[i].size());
        SQLBindParameter(hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                         SQL_VARCHAR, params[i].empty() ? 1 : params[i].size(), 0,
                         const_cast<char*>(params[i].data()), lengths[i], &lengths[i]);
    }
    const SQLRETURN rc =
        SQLExecDirect(hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (rc < 0) {
        ReportSQLError(kKestoErrorPrefix, sql, hstmt);
        return 0;
    }
    SQLFreeStmtWithErrorInfo(g_extDB.hdbc, hstmt);
    return 1;
}

void ReportSQLError(const char* prefix, const std::string& text, SQLHSTMT hstmt) {
    CExtDBLock lock;
    const std::string message = std::string(prefix) + text + "\n";
    WriteErrorInfo(message);
    // Before the release: the diagnostics belong to the statement handle.
    WriteSQLErrorInfo(g_extDB.hdbc, hstmt);
    CZURAcqThread::ReportMsg(2, 0, std::string(), 0, 1, message,
                             zur::GetCurrentThreadMainWindow());
    SQLFreeStmtWithErrorInfo(g_extDB.hdbc, hstmt);
    CloseExtDB();
}
