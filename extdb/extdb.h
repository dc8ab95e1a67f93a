// The one shared connection to the KESTO database and everything that runs
// statements on it.
#pragma once

#include "extdb/failure.h"
#include "extdb/time_text.h"
#include "extdb/truncate.h"
#include "host/records.h"
#include "platform/core/sync.h"

#include <memory>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <vector>

struct ExtDBConnection {
    // Zero while closed; only OpenDatabase and CloseDatabase write it.
    SQLHDBC hdbc = SQL_NULL_HDBC;
    // Exists between CreateExtDBLock and DestroyExtDBLock (start-up and
    // shutdown); guards hdbc, every statement handle and the settings texts.
    std::unique_ptr<zur::CRecursiveLock> lock;
};

extern ExtDBConnection g_extDB;

constexpr const char* kKestoErrorPrefix = "KESTO Error SQL: ";
constexpr const char* kSampleQueryErrorPrefix = "SL323 Error SQL: ";

void CreateExtDBLock();
void DestroyExtDBLock();

// Whether the calling thread may use the connection now: it holds the
// database lock, or there is no lock (outside the started state, where no
// statement runs). What "the caller holds the lock" below asserts in debug
// builds.
bool ExtDBLockHeldByCaller();

// Holds the database lock for a scope; re-entrant. Does nothing when the lock
// does not exist (outside the started state), which keeps a stray call from
// crashing the host; no statement runs then (see OpenExtDB).
class ZUR_SCOPED_CAPABILITY CExtDBLock {
public:
    CExtDBLock() ZUR_ACQUIRE(g_extDB.lock);
    ~CExtDBLock() ZUR_RELEASE();
    CExtDBLock(const CExtDBLock&) = delete;
    CExtDBLock& operator=(const CExtDBLock&) = delete;
    bool Held() const { return m_lock != nullptr; }

private:
    zur::CRecursiveLock* m_lock;
};

// Non-zero when the connection was opened. Outside the started state nothing
// is opened: a connection made then would be used unguarded and outlive the
// shutdown that closes it.
int OpenExtDB();
void CloseExtDB();
// The caller holds the lock. None when the connection cannot be had (so
// always outside the started state); `openFailed`, when given, tells whether
// that was because the connection could not be opened.
SQLHSTMT AllocExtDBStmt(bool* openFailed = nullptr) ZUR_REQUIRES(g_extDB.lock);
// 0 when the driver rejected the statement, 1 otherwise (also when no
// statement could be had). Texts of any length run whole. A parameter value
// that the driver refuses to bind counts as a rejection: executed without it,
// the statement would store something else than it was given.
int ExecExtDBSQL(const std::string& text, const std::vector<std::string>& params = {});
// Reports a sample or photograph refused before any statement was built
// (a time that is no date, a value that is no number): to the error log and
// the message view, like a rejected statement, but the connection stays.
void ReportRefusedData(const std::string& message);
constexpr const char* kDataErrorPrefix = "KESTO Error data: ";

// The caller holds the lock.
void ReportSQLError(const char* prefix, const std::string& text, SQLHSTMT hstmt)
    ZUR_REQUIRES(g_extDB.lock);

// One operation's statement from AllocExtDBStmt, released with
// SQLFreeStmtWithErrorInfo when the operation ends, however it ends. Lives
// only while its creator holds the lock.
class CExtDBStmt {
public:
    CExtDBStmt() ZUR_REQUIRES(g_extDB.lock) : m_hstmt(AllocExtDBStmt(&m_openFailed)) {}
    ~CExtDBStmt();
    CExtDBStmt(const CExtDBStmt&) = delete;
    CExtDBStmt& operator=(const CExtDBStmt&) = delete;
    explicit operator bool() const { return m_hstmt != SQL_NULL_HSTMT; }
    SQLHSTMT Get() const { return m_hstmt; }
    // No statement because the connection could not be opened.
    bool OpenFailed() const { return m_openFailed; }
    SQLRETURN ExecDirect(const std::string& text) ZUR_REQUIRES(g_extDB.lock);
    // The rejection of the statement: ReportSQLError reports it, frees the
    // statement and closes the shared connection; this object is empty after.
    void ReportFreeAndCloseConnection(const char* prefix, const std::string& text)
        ZUR_REQUIRES(g_extDB.lock);

private:
    bool m_openFailed = false;
    SQLHSTMT m_hstmt;
};

enum class ExtDBRow { kNone, kFound, kRejected, kNoConnection };
// The existence queries of the sample, station and photo paths: only whether
// a first row comes back counts, and only after a plain SQL_SUCCESS. A
// rejection is reported with `errorPrefix`; no statement means no row, and
// kNoConnection when the connection could not be opened. The caller holds the
// lock.
ExtDBRow QueryFirstRow(const std::string& text, const char* errorPrefix) ZUR_REQUIRES(g_extDB.lock);

// The text of a probe (extdb/failure.h) on the tables under the current
// prefix. The caller holds the lock.
std::string ProbeStatement(ExtDBProbe probe) ZUR_REQUIRES(g_extDB.lock);

// The prefix rule of every statement: "PREFIX.TABLE", or the bare table name.
std::string QualifiedTableName(const std::string& prefix, const char* table);

int RTUNodeExists(std::int32_t stationId);
// The station query with its whole answer, for a caller that asks for many
// stations and need not try a database that could not be opened again.
ExtDBRow QueryRTUNode(std::int32_t stationId);
int RTSQExists(std::int32_t sensorId, const zur::CDateTime& time);
void SaveRTSQ(std::int32_t sensorId, const zur::CDateTime& time, float value, std::int32_t cycle,
              std::int32_t state, std::int32_t ts);

// Records one photograph in CAMIMGS (the work of the SavePhotoFile export).
// kHeldBack only under a retry scope: a transient failure (or no connection
// at all) met it, unreported, and nothing of it may be taken as written.
enum class PhotoWrite { kWritten, kRejected, kHeldBack };
PhotoWrite SavePhotoRecord(const PhotoRecord& photo);
// The image id of a camera and time: "%d_%d%02d%02d%02d%02d%02d" as the C
// locale writes it.
std::string ImageId(std::int32_t camId, const zur::CDateTime& time);
