#include "extdb/extdb.h"

#include "extdb/failure.h"
#include "extdb/fence.h"
#include "extdb/galera_session.h"
#include "extdb/rejection_hook.h"
#include "host/odbc_handles.h"
#include "host/zurbase.h"
#include "platform/core/number_text.h"
#include "platform/core/thread.h"
#include "settings/settings.h"

#include <atomic>
#include <cassert>

ExtDBConnection g_extDB;

namespace {
std::atomic<std::uint64_t> g_opens{0};

// MariaDB's driver refuses the statement time-out attribute (01S02, "no
// timeout"), so there the session's own limit stands in for it: without one
// a statement behind a locked table waits the server's lock_wait_timeout, a
// day by default, and the database lock with it.
void LimitStatementsOfTheSession() {
    const int seconds = g_queryTimeout.load();
    if (seconds <= 0 || ExtDBFamilyOfConnection(g_extDB.hdbc) != ExtDBFamily::kMariaDB)
        return;
    COdbcStmt stmt(g_extDB.hdbc);
    // Refused (a server without the variable), the session runs unbounded as
    // the driver leaves it; the samples are written as before, so nothing is
    // reported.
    if (stmt)
        (void)stmt.ExecDirect("SET SESSION max_statement_time=" + zur::FormatInteger(seconds));
}
// The probe of a rejection (see CExtDBProbeScope): kRejected when it ran, so
// the rejection is the record's own; kConfiguration when it was refused too,
// kTransient when the connection failed under it (`state` and `message`
// become the probe's then, what the operator needs).
ExtDBFailure RunProbe(ExtDBProbe probe, ExtDBFamily family, std::string& state,
                      std::string& message) {
    // On the connection as it is: the statement being reported still lives
    // on it, so nothing here may close it.
    COdbcStmt stmt(g_extDB.hdbc);
    if (!stmt)
        return ExtDBFailure::kTransient;
    static_cast<void>(OdbcSetQueryTimeout(stmt.Get(), g_queryTimeout.load()));
    if (stmt.ExecDirect(ProbeStatement(probe)) >= 0)
        return ExtDBFailure::kRejected;
    const std::vector<ExtDBDiag> diags = ReadOdbcDiagnostics(SQL_HANDLE_STMT, stmt.Get());
    if (ClassifyDiags(diags, family) == ExtDBFailure::kTransient)
        return ExtDBFailure::kTransient;
    if (!diags.empty()) {
        state = diags.front().sqlState;
        message = diags.front().message;
    }
    return ExtDBFailure::kConfiguration;
}
} // namespace

std::uint64_t ExtDBOpenCount() {
    return g_opens.load(std::memory_order_relaxed);
}

void CreateExtDBLock() {
    // A lock kept by a worker that could not be stopped stays in use by it;
    // a new start must share it, not make a second one.
    if (!g_extDB.lock)
        g_extDB.lock = std::make_unique<zur::CRecursiveLock>();
}

void DestroyExtDBLock() {
    g_extDB.lock.reset();
}

bool ExtDBLockHeldByCaller() {
    return !g_extDB.lock || g_extDB.lock->IsHeldByCurrentThread();
}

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
    if (!lock.Held())
        return 0;
    // Copies taken under the lock: the settings dialog replaces the texts
    // under the same lock.
    const int opened = OpenDatabase(g_sourceName, g_userName, g_password, &g_extDB.hdbc);
    if (!opened)
        return 0;
    // Before any statement of ours runs on the new session: the one before
    // may still be running the statement this connection is to retry.
    if (!FenceExtDBSession(g_extDB.hdbc)) {
        CloseDatabase(&g_extDB.hdbc);
        return 0;
    }
    g_opens.fetch_add(1, std::memory_order_relaxed);
    LimitStatementsOfTheSession();
    WaitForCausalityOnGalera(g_extDB.hdbc);
    return opened;
}

void CloseExtDB() {
    CExtDBLock lock;
    CloseDatabase(&g_extDB.hdbc);
}

SQLHSTMT AllocExtDBStmt(bool* openFailed) {
    assert(ExtDBLockHeldByCaller() && "the caller holds the database lock");
    if (openFailed)
        *openFailed = false;
    if (g_extDB.hdbc == SQL_NULL_HDBC && OpenExtDB() == 0) {
        if (openFailed)
            *openFailed = true;
        NoteExtDBFailure(ExtDBFailure::kTransient, kOpenFailedState, false);
        return SQL_NULL_HSTMT;
    }
    SQLHSTMT hstmt = SQL_NULL_HSTMT;
    if (SQLAllocStmtWithErrorInfo(g_extDB.hdbc, &hstmt) == 0) {
        // A connection that cannot give a statement is as good as broken;
        // the driver's reason is on the connection handle (08003 when it
        // gives none: the connection is not open).
        NoteExtDBFailure(ExtDBFailure::kTransient,
                         NamedSqlState(ReadOdbcDiagnostics(SQL_HANDLE_DBC, g_extDB.hdbc), "08003"),
                         false);
        CloseExtDB();
        return SQL_NULL_HSTMT;
    }
    // A statement holds the lock while it runs, so its time-out bounds every
    // wait for the lock; one that runs out is rejected and reported like any
    // other. A driver that cannot bound statements refuses the attribute and
    // runs them unbounded, which is no reason to drop the statement.
    static_cast<void>(OdbcSetQueryTimeout(hstmt, g_queryTimeout.load()));
    return hstmt;
}

CExtDBStmt::~CExtDBStmt() {
    assert(ExtDBLockHeldByCaller() && "the caller holds the database lock");
    if (m_hstmt != SQL_NULL_HSTMT)
        SQLFreeStmtWithErrorInfo(g_extDB.hdbc, m_hstmt);
}

SQLRETURN CExtDBStmt::ExecDirect(const std::string& text) {
    assert(ExtDBLockHeldByCaller() && "the caller holds the database lock");
    return OdbcExecDirect(m_hstmt, text);
}

void CExtDBStmt::ReportFreeAndCloseConnection(const char* prefix, const std::string& text) {
    const SQLHSTMT hstmt = m_hstmt;
    m_hstmt = SQL_NULL_HSTMT;
    ReportSQLError(prefix, text, hstmt);
}

ExtDBRow QueryFirstRow(const std::string& text, const char* errorPrefix) {
    assert(ExtDBLockHeldByCaller() && "the caller holds the database lock");
    CExtDBStmt stmt;
    if (!stmt)
        return stmt.OpenFailed() ? ExtDBRow::kNoConnection : ExtDBRow::kNone;
    const SQLRETURN rc = stmt.ExecDirect(text);
    if (rc < 0) {
        stmt.ReportFreeAndCloseConnection(errorPrefix, text);
        return ExtDBRow::kRejected;
    }
    // Anything but a plain success (a notice, no data) answers "no row"
    // without a fetch; a failed fetch is no row either, and not reported.
    if (rc != SQL_SUCCESS)
        return ExtDBRow::kNone;
    const SQLRETURN fetched = SQLFetch(stmt.Get());
    return fetched == SQL_SUCCESS || fetched == SQL_SUCCESS_WITH_INFO ? ExtDBRow::kFound
                                                                      : ExtDBRow::kNone;
}

int ExecExtDBSQL(const std::string& text, const std::vector<std::string>& params) {
    CExtDBLock lock;
    // The statement's own copy; it holds the whole text, however long.
    const std::string sql = text;
    // The driver reads the lengths at execution: they outlive the statement.
    std::vector<SQLLEN> lengths(params.size());
    CExtDBStmt stmt;
    if (!stmt)
        return 1;
    for (std::size_t i = 0; i < params.size(); ++i) {
        lengths[i] = static_cast<SQLLEN>(params[i].size());
        const SQLRETURN bound =
            SQLBindParameter(stmt.Get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                             SQL_C_CHAR, SQL_VARCHAR, params[i].empty() ? 1 : params[i].size(), 0,
                             const_cast<char*>(params[i].data()), lengths[i], &lengths[i]);
        if (!SQL_SUCCEEDED(bound)) {
            stmt.ReportFreeAndCloseConnection(kKestoErrorPrefix, sql);
            return 0;
        }
    }
    if (stmt.ExecDirect(sql) < 0) {
        stmt.ReportFreeAndCloseConnection(kKestoErrorPrefix, sql);
        return 0;
    }
    return 1;
}

void ReportRefusedData(const std::string& message) {
    CExtDBLock lock;
    NoteExtDBFailure(ExtDBFailure::kRejected, "", true);
    const std::string text = kDataErrorPrefix + message + "\n";
    WriteErrorInfo(text);
    CZURAcqThread::ReportMsg(2, 0, std::string(), 0, 1, text, zur::GetCurrentThreadMainWindow());
}

void ReportSQLError(const char* prefix, const std::string& text, SQLHSTMT hstmt) {
    assert(ExtDBLockHeldByCaller() && "the caller holds the database lock");
    // Read before anything else is called on the handle, which would clear
    // them, and before it is released, which takes them with it.
    const ExtDBFamily family = ExtDBFamilyOfConnection(g_extDB.hdbc);
    const std::vector<ExtDBDiag> diags = ReadOdbcDiagnostics(SQL_HANDLE_STMT, hstmt);
    std::string dbMessage = diags.empty() ? std::string() : diags.front().message;
    ExtDBFailure failure = ClassifyDiags(diags, family);
    std::string state = NamedSqlState(diags);
    if (failure == ExtDBFailure::kRejected && InExtDBRetryScope() &&
        CurrentExtDBProbe() != ExtDBProbe::kNone && !diags.empty() &&
        MayBeConfiguration(diags.front(), family)) {
        failure = RunProbe(CurrentExtDBProbe(), family, state, dbMessage);
        if (failure == ExtDBFailure::kRejected && NamesMissingObject(diags.front()))
            failure = ExtDBFailure::kConfiguration;
    }
    if (failure != ExtDBFailure::kRejected && InExtDBRetryScope()) {
        // Held back for another try: the caller reports the outage, once.
        NoteExtDBFailure(failure, state, false, dbMessage);
        SQLFreeStmtWithErrorInfo(g_extDB.hdbc, hstmt);
        CloseExtDB();
        return;
    }
    NoteExtDBFailure(failure, state, true);
    KeepReportedRejection({state, diags.empty() ? 0 : diags.front().native, dbMessage});
    const std::string message = std::string(prefix) + text + "\n";
    WriteErrorInfo(message);
    // Before the release: the diagnostics belong to the statement handle.
    WriteSQLErrorInfo(g_extDB.hdbc, hstmt);
    CZURAcqThread::ReportMsg(2, 0, std::string(), 0, 1, message, zur::GetCurrentThreadMainWindow());
    SQLFreeStmtWithErrorInfo(g_extDB.hdbc, hstmt);
    CloseExtDB();
}
