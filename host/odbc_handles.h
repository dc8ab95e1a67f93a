// The host base library's ODBC layer: one owner per ODBC handle, one checked
// call path for what everybody does with them, and one text for the driver's
// diagnostics. The plug-in, the host application, the tests and the
// benchmarks use it instead of owners and diagnostic loops of their own.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <string>
#include <vector>

// One diagnostic record of a handle, as the driver gives it.
struct OdbcDiagRecord {
    std::string sqlState; // five characters, or empty when the driver gave none
    SQLINTEGER native = 0;
    // A longer message comes cut to its first 1023 bytes, as the error log
    // has always kept it.
    std::string message;
};

// The diagnostic records of a handle, in the driver's order. None for a null
// handle or one without records. Reading leaves them on the handle; the next
// call on it (or its release) takes them, so whoever needs them reads first.
std::vector<OdbcDiagRecord> ReadOdbcDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);
// A record as the error log writes it: "SQLSTATE <state> (native <n>): <message>".
std::string OdbcDiagText(const OdbcDiagRecord& record);
// Every record of a handle in that form.
std::vector<std::string> OdbcDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);
// The same as one line with "; " between the records, or "no diagnostics
// available".
std::string OdbcDiagnosticsText(SQLSMALLINT handleType, SQLHANDLE handle);

// Executes a zero-terminated statement text as it stands (SQL_NTS). The text
// is only read, whatever the driver's prototype says.
SQLRETURN OdbcExecDirect(SQLHSTMT hstmt, const std::string& text);
// Sets the seconds a statement may run (0: no limit); what the driver answers.
SQLRETURN OdbcSetQueryTimeout(SQLHSTMT hstmt, int seconds);
// Disconnects (when connected) and frees a connection handle; a null handle
// is left alone. Nothing of what the driver answers is reported: see the
// definition.
void OdbcDisconnectAndFree(SQLHDBC hdbc, bool connected);

// An ODBC 3 environment, freed with its owner. False when none could be had.
class COdbcEnv {
public:
    COdbcEnv();
    ~COdbcEnv();
    COdbcEnv(const COdbcEnv&) = delete;
    COdbcEnv& operator=(const COdbcEnv&) = delete;
    explicit operator bool() const { return m_henv != SQL_NULL_HENV; }
    SQLHENV Get() const { return m_henv; }

private:
    SQLHENV m_henv = SQL_NULL_HENV;
};

// A connection handle of an environment, disconnected and freed with its
// owner. False when no handle could be had.
class COdbcDbc {
public:
    explicit COdbcDbc(SQLHENV henv);
    ~COdbcDbc();
    COdbcDbc(const COdbcDbc&) = delete;
    COdbcDbc& operator=(const COdbcDbc&) = delete;
    explicit operator bool() const { return m_hdbc != SQL_NULL_HDBC; }
    SQLHDBC Get() const { return m_hdbc; }
    bool Connected() const { return m_connected; }

    // Seconds that Connect may wait for the server; false when the driver
    // refuses the attribute.
    bool SetLoginTimeout(int seconds);
    // The three values go to the driver separately, so that a source name or
    // password holding ';', '{' or '=' cannot turn into further connection
    // attributes. False with the driver's words in Diagnostics().
    bool Connect(const std::string& source, const std::string& user, const std::string& password);
    // Statements from here on stay in one transaction until Commit().
    bool SetManualCommit();
    bool Commit();
    // Hands the connected handle over; its new owner disconnects and frees it
    // (CloseDatabase does). This owner is empty after.
    SQLHDBC Release();
    std::string Diagnostics() const { return OdbcDiagnosticsText(SQL_HANDLE_DBC, m_hdbc); }

private:
    SQLHDBC m_hdbc = SQL_NULL_HDBC;
    bool m_connected = false;
};

// A statement handle of a connection, freed with its owner. False when no
// handle could be had.
class COdbcStmt {
public:
    explicit COdbcStmt(SQLHDBC hdbc);
    ~COdbcStmt();
    COdbcStmt(const COdbcStmt&) = delete;
    COdbcStmt& operator=(const COdbcStmt&) = delete;
    explicit operator bool() const { return m_hstmt != SQL_NULL_HSTMT; }
    SQLHSTMT Get() const { return m_hstmt; }

    SQLRETURN ExecDirect(const std::string& text) { return OdbcExecDirect(m_hstmt, text); }
    // The number of result columns; false when the driver cannot tell.
    bool ColumnCount(SQLSMALLINT& columns);
    // SQL_SUCCESS or SQL_SUCCESS_WITH_INFO for a row, SQL_NO_DATA after the
    // last one, negative on an error.
    SQLRETURN Fetch() { return SQLFetch(m_hstmt); }
    // Column `column` (from 1) of the current row as text, however long, or
    // `isNull`; false on an error of the driver.
    bool ColumnText(SQLUSMALLINT column, std::string& value, bool& isNull);
    // Hands the handle over; its new owner frees it. This owner is empty after.
    SQLHSTMT Release();
    std::string Diagnostics() const { return OdbcDiagnosticsText(SQL_HANDLE_STMT, m_hstmt); }

private:
    SQLHSTMT m_hstmt = SQL_NULL_HSTMT;
};
