// The ODBC layer of the host base library.
#include "host/odbc_handles.h"

namespace {

SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

} // namespace

std::vector<OdbcDiagRecord> ReadOdbcDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<OdbcDiagRecord> records;
    if (!handle)
        return records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLCHAR text[1024] = {0};
        SQLSMALLINT length = 0;
        // SQL_NO_DATA after the last record; an error here leaves nothing
        // more to read either. A message cut to the buffer comes with
        // SQL_SUCCESS_WITH_INFO, which is a record all the same.
        if (!SQL_SUCCEEDED(
                SQLGetDiagRec(handleType, handle, i, state, &native, text, sizeof text, &length)))
            break;
        records.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
    }
    return records;
}

std::string OdbcDiagText(const OdbcDiagRecord& record) {
    return "SQLSTATE " + record.sqlState + " (native " + std::to_string(record.native) +
           "): " + record.message;
}

std::vector<std::string> OdbcDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<std::string> texts;
    for (const OdbcDiagRecord& record : ReadOdbcDiagnostics(handleType, handle))
        texts.push_back(OdbcDiagText(record));
    return texts;
}

std::string OdbcDiagnosticsText(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::string text;
    for (const std::string& record : OdbcDiagnostics(handleType, handle))
        text += (text.empty() ? "" : "; ") + record;
    return text.empty() ? "no diagnostics available" : text;
}

SQLRETURN OdbcExecDirect(SQLHSTMT hstmt, const std::string& text) {
    return SQLExecDirect(hstmt, Text(text), SQL_NTS);
}

SQLRETURN OdbcSetQueryTimeout(SQLHSTMT hstmt, int seconds) {
    return SQLSetStmtAttr(
        hstmt, SQL_ATTR_QUERY_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds < 0 ? 0 : seconds)), 0);
}

void OdbcDisconnectAndFree(SQLHDBC hdbc, bool connected) {
    if (hdbc == SQL_NULL_HDBC)
        return;
    // A connection that the server dropped fails to disconnect cleanly; the
    // handle is freed all the same, and there is nobody left to tell.
    if (connected)
        static_cast<void>(SQLDisconnect(hdbc));
    // Fails only for a handle that is not one, which an owner never holds.
    static_cast<void>(SQLFreeHandle(SQL_HANDLE_DBC, hdbc));
}

COdbcEnv::COdbcEnv() {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_henv))) {
        m_henv = SQL_NULL_HENV;
        return;
    }
    // Without ODBC 3 behaviour the driver manager refuses connection handles
    // on it: an environment that cannot have it is none.
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(m_henv, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        static_cast<void>(SQLFreeHandle(SQL_HANDLE_ENV, m_henv));
        m_henv = SQL_NULL_HENV;
    }
}

COdbcEnv::~COdbcEnv() {
    // Fails only while connections of it still exist, which outlive their
    // environment only in a program that leaks them anyway.
    if (m_henv != SQL_NULL_HENV)
        static_cast<void>(SQLFreeHandle(SQL_HANDLE_ENV, m_henv));
}

COdbcDbc::COdbcDbc(SQLHENV henv) {
    if (henv == SQL_NULL_HENV || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, henv, &m_hdbc)))
        m_hdbc = SQL_NULL_HDBC;
}

COdbcDbc::~COdbcDbc() {
    OdbcDisconnectAndFree(m_hdbc, m_connected);
}

bool COdbcDbc::SetLoginTimeout(int seconds) {
    return m_hdbc != SQL_NULL_HDBC &&
           SQL_SUCCEEDED(SQLSetConnectAttr(
               m_hdbc, SQL_ATTR_LOGIN_TIMEOUT,
               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds < 0 ? 0 : seconds)), 0));
}

bool COdbcDbc::Connect(const std::string& source, const std::string& user,
                       const std::string& password) {
    if (m_hdbc == SQL_NULL_HDBC || m_connected)
        return false;
    m_connected =
        SQL_SUCCEEDED(SQLConnect(m_hdbc, Text(source), static_cast<SQLSMALLINT>(source.size()),
                                 Text(user), static_cast<SQLSMALLINT>(user.size()), Text(password),
                                 static_cast<SQLSMALLINT>(password.size())));
    return m_connected;
}

bool COdbcDbc::SetManualCommit() {
    return m_hdbc != SQL_NULL_HDBC &&
           SQL_SUCCEEDED(SQLSetConnectAttr(m_hdbc, SQL_ATTR_AUTOCOMMIT,
                                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                           SQL_IS_UINTEGER));
}

bool COdbcDbc::Commit() {
    return m_hdbc != SQL_NULL_HDBC && SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_COMMIT));
}

SQLHDBC COdbcDbc::Release() {
    const SQLHDBC hdbc = m_hdbc;
    m_hdbc = SQL_NULL_HDBC;
    m_connected = false;
    return hdbc;
}

COdbcStmt::COdbcStmt(SQLHDBC hdbc) {
    if (hdbc == SQL_NULL_HDBC || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &m_hstmt)))
        m_hstmt = SQL_NULL_HSTMT;
}

COdbcStmt::~COdbcStmt() {
    // Fails only for a handle that is not one, which an owner never holds.
    if (m_hstmt != SQL_NULL_HSTMT)
        static_cast<void>(SQLFreeHandle(SQL_HANDLE_STMT, m_hstmt));
}

bool COdbcStmt::ColumnCount(SQLSMALLINT& columns) {
    columns = 0;
    return SQL_SUCCEEDED(SQLNumResultCols(m_hstmt, &columns));
}

bool COdbcStmt::ColumnText(SQLUSMALLINT column, std::string& value, bool& isNull) {
    value.clear();
    isNull = false;
    char buffer[1024];
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc =
            SQLGetData(m_hstmt, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
        // After the last piece of a value read in pieces.
        if (rc == SQL_NO_DATA)
            return true;
        if (!SQL_SUCCEEDED(rc))
            return false;
        if (indicator == SQL_NULL_DATA) {
            isNull = true;
            return true;
        }
        const bool more =
            rc == SQL_SUCCESS_WITH_INFO &&
            (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer));
        value.append(buffer, more ? sizeof buffer - 1 : static_cast<std::size_t>(indicator));
        if (!more)
            return true;
    }
}

SQLHSTMT COdbcStmt::Release() {
    const SQLHSTMT hstmt = m_hstmt;
    m_hstmt = SQL_NULL_HSTMT;
    return hstmt;
}
