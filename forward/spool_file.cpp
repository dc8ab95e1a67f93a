// The spool file itself: making and opening it (owner-only, locked against a
// second process), bringing a file of an earlier layout to this one, closing
// it, noticing it deleted or replaced under us, and the database session's
// identity kept in it. The entries' reading and writing are in spool.cpp.
#include "forward/spool_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using spool_detail::kNoReservation;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS SPOOL ("
    " ID INTEGER PRIMARY KEY," // the order: oldest first
    " QUEUED REAL NOT NULL,"   // when the entry's oldest sample was queued
    " SAMPLES INTEGER NOT NULL,"
    " RECORDS BLOB NOT NULL," // SAMPLES records of 48 bytes, end to end
    " CHECKSUM INTEGER);"     // EntryChecksum; none in files of before
    "CREATE TABLE IF NOT EXISTS DAMAGED ("
    " NO INTEGER PRIMARY KEY,"
    " SPOOLID INTEGER, QUEUED REAL, SAMPLES INTEGER, RECORDS BLOB, CHECKSUM INTEGER,"
    " FOUND REAL NOT NULL," // when it was found, seconds since 1970
    " REASON TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS SESSION ("
    " ONE INTEGER PRIMARY KEY CHECK (ONE = 1),"
    " IDENTITY TEXT NOT NULL)";

// Files of this layout say so; those of before (no checksums, no DAMAGED,
// no SESSION) have 0 and are brought to it when opened.
constexpr int kLayout = 2;

} // namespace

void CSpool::DbCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void CSpool::StmtFinalizer::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

namespace {
// The spool of the process, for WithOpenSpool; taken before a spool's own
// lock, never under it.
std::mutex g_openSpoolLock;
CSpool* g_openSpool = nullptr;
} // namespace

CSpool::CSpool() : m_reservedUpTo(kNoReservation) {}

bool CSpool::WithOpenSpool(
    const std::function<bool(sqlite3*, std::uint64_t, std::uint64_t, std::uint64_t&)>& fn) {
    std::lock_guard<std::mutex> open(g_openSpoolLock);
    CSpool* spool = g_openSpool;
    if (!spool)
        return false;
    std::lock_guard<std::mutex> lock(spool->m_lock);
    if (!spool->m_db)
        return false;
    return fn(spool->m_db.get(), spool->m_limit, spool->m_bytes.load(), spool->m_otherBytes);
}

CSpool::~CSpool() {
    Close();
}

bool CSpool::Fail(const char* what) {
    m_error = std::string(what) + ": " +
              (m_db ? sqlite3_errmsg(m_db.get()) : std::string("the spool is not open"));
    return false;
}

bool CSpool::Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        m_error = std::string(sql) + ": " + (message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool CSpool::Prepare(StmtPtr& stmt, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
        return Fail(sql);
    stmt.reset(s);
    return true;
}

bool CSpool::Open(const std::string& path, std::uint64_t limitBytes) {
    // Outside the spool lock: WithOpenSpool takes this one first.
    std::lock_guard<std::mutex> open(g_openSpoolLock);
    const bool ok = OpenFile(path, limitBytes);
    if (ok)
        g_openSpool = this;
    else if (g_openSpool == this)
        g_openSpool = nullptr;
    return ok;
}

bool CSpool::OpenFile(const std::string& path, std::uint64_t limitBytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    CloseLocked();
    m_path = path;
    m_limit = limitBytes;
    return OpenLocked();
}

bool CSpool::OpenLocked() {
    // A file made anew holds none of the other tables' rows.
    m_otherBytes = 0;
    m_reserved = false;
    m_reservedUpTo = kNoReservation;
    m_reservedSamples = 0;
    // Made (or found) here, before SQLite sees it: readable by the owner
    // only (the plant's samples are nobody else's), a symbolic link refused,
    // and its identity kept to notice a file deleted or replaced later. The
    // WAL file SQLite makes beside it takes the same permissions.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || ((st.st_mode & 077) && ::fchmod(fd, 0600) != 0)) {
        m_error = "cannot open the spool file: " + std::string(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        m_entries = m_samples = m_bytes = 0;
        m_oldestQueuedAt = 0;
        return false;
    }
    ::close(fd);
    m_device = static_cast<std::uint64_t>(st.st_dev);
    m_inode = static_cast<std::uint64_t>(st.st_ino);
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(m_path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_db.reset(db);
    if (rc != SQLITE_OK) {
        Fail("cannot open the spool file");
        m_db.reset();
        m_entries = m_samples = m_bytes = 0;
        m_oldestQueuedAt = 0;
        return false;
    }
    // The exclusive lock is taken with the first read below and kept until
    // the file is closed: a second host on the same working directory is
    // refused rather than let in to interleave its samples with ours. A
    // process that dies gives the lock up with its descriptors.
    const bool ok =
        Exec("PRAGMA locking_mode=EXCLUSIVE") && Exec("PRAGMA journal_mode=WAL") &&
        Exec("PRAGMA synchronous=NORMAL") &&
        // Keeps the WAL file from staying at the size of the largest burst.
        Exec("PRAGMA journal_size_limit=16777216") && Migrate() &&
        Prepare(m_insert,
                "INSERT INTO SPOOL (QUEUED, SAMPLES, RECORDS, CHECKSUM) VALUES (?, ?, ?, ?)") &&
        Prepare(m_insertWithId, "INSERT INTO SPOOL (ID, QUEUED, SAMPLES, RECORDS, CHECKSUM) "
                                "VALUES (?, ?, ?, ?, ?)") &&
        Prepare(m_readOldest, "SELECT ID, QUEUED, RECORDS, SAMPLES, CHECKSUM FROM SPOOL ORDER "
                              "BY ID LIMIT ?") &&
        Prepare(m_delete, "DELETE FROM SPOOL WHERE ID = ?") &&
        Prepare(m_sizeOf, "SELECT length(RECORDS) FROM SPOOL WHERE ID = ?") &&
        Prepare(m_oldestDroppable,
                "SELECT ID, length(RECORDS) FROM SPOOL WHERE ID > ? ORDER BY ID LIMIT 1") &&
        Prepare(m_minId, "SELECT min(ID) FROM SPOOL") &&
        Prepare(m_oldestQueued, "SELECT QUEUED FROM SPOOL ORDER BY ID LIMIT 1") &&
        Prepare(m_setAside,
                "INSERT INTO DAMAGED (SPOOLID, QUEUED, SAMPLES, RECORDS, CHECKSUM, FOUND, REASON) "
                "SELECT ID, QUEUED, SAMPLES, RECORDS, CHECKSUM, ?, ? FROM SPOOL WHERE ID = ?") &&
        Prepare(m_readSession, "SELECT IDENTITY FROM SESSION WHERE ONE = 1") &&
        Prepare(m_keepSession, "INSERT OR REPLACE INTO SESSION (ONE, IDENTITY) VALUES (1, ?)") &&
        ReadTotals();
    if (!ok) {
        ReleaseStatements();
        m_db.reset();
        m_entries = m_samples = m_bytes = 0;
        m_oldestQueuedAt = 0;
    }
    return ok;
}

bool CSpool::Migrate() {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK)
        return Fail("cannot read the spool");
    const StmtPtr owned(s);
    if (sqlite3_step(s) != SQLITE_ROW)
        return Fail("cannot read the spool");
    const int layout = sqlite3_column_int(s, 0);
    if (layout == kLayout)
        return true;
    if (layout > kLayout) {
        m_error = "the spool file was made by a later version of the plug-in";
        return false;
    }
    // A file of before keeps its entries; they get no checksum, only their
    // number of samples is checked when they are read.
    return InTransaction([&] {
        sqlite3_stmt* has = nullptr;
        if (sqlite3_prepare_v2(m_db.get(),
                               "SELECT count(*) FROM pragma_table_info('SPOOL') WHERE name = "
                               "'CHECKSUM'",
                               -1, &has, nullptr) != SQLITE_OK)
            return Fail("cannot read the spool");
        const StmtPtr hasOwned(has);
        const bool exists = sqlite3_step(has) == SQLITE_ROW;
        const bool old = exists && sqlite3_column_int(has, 0) == 0;
        sqlite3_stmt* any = nullptr;
        const bool table =
            sqlite3_prepare_v2(m_db.get(), "SELECT 1 FROM sqlite_master WHERE name = 'SPOOL'", -1,
                               &any, nullptr) == SQLITE_OK &&
            sqlite3_step(any) == SQLITE_ROW;
        sqlite3_finalize(any);
        return (!table || !old || Exec("ALTER TABLE SPOOL ADD COLUMN CHECKSUM INTEGER")) &&
               Exec(kSchema) && Exec("PRAGMA user_version = 2");
    });
}

void CSpool::ReleaseStatements() {
    for (StmtPtr* s :
         {&m_insert, &m_insertWithId, &m_readOldest, &m_delete, &m_sizeOf, &m_oldestDroppable,
          &m_minId, &m_oldestQueued, &m_setAside, &m_readSession, &m_keepSession})
        s->reset();
}

void CSpool::CloseLocked() {
    // Statements first: a connection with statements left cannot close.
    ReleaseStatements();
    m_db.reset();
    m_reserved = false;
    m_reservedUpTo = kNoReservation;
    m_reservedSamples = 0;
    m_damaged.clear();
    // The queue of this run no longer waits behind what the file holds.
    m_entries = 0;
}

void CSpool::Close() {
    std::lock_guard<std::mutex> open(g_openSpoolLock);
    if (g_openSpool == this)
        g_openSpool = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    CloseLocked();
}

bool CSpool::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_db != nullptr;
}

void CSpool::SetLimit(std::uint64_t limitBytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_limit = limitBytes;
}

std::string CSpool::LastError() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_error;
}

bool CSpool::ReadTotals() {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db.get(),
                           "SELECT count(*), coalesce(sum(length(RECORDS)), 0) FROM SPOOL", -1, &s,
                           nullptr) != SQLITE_OK)
        return Fail("cannot read the spool");
    const StmtPtr owned(s);
    if (sqlite3_step(s) != SQLITE_ROW)
        return Fail("cannot read the spool");
    m_entries = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    m_bytes = bytes;
    m_samples = bytes / sizeof(SampleRecord);
    RefreshOldest();
    return true;
}

CSpool::Check CSpool::CheckFile(std::uint64_t& lost) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_db)
        return Check::kSame;
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == m_device &&
        static_cast<std::uint64_t>(st.st_ino) == m_inode)
        return Check::kSame;
    // Those in the reader's hand are written from there, or put in front of
    // the new file.
    const std::uint64_t held = m_samples.load();
    lost = held > m_reservedSamples ? held - m_reservedSamples : 0;
    CloseLocked();
    m_samples = m_bytes = 0;
    m_oldestQueuedAt = 0;
    return OpenLocked() ? Check::kRenewed : Check::kFailed;
}

std::string CSpool::Session() {
    std::lock_guard<std::mutex> lock(m_lock);
    sqlite3_stmt* s = m_readSession.get();
    if (!s)
        return {};
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char*>(text);
    sqlite3_reset(s);
    return out;
}

bool CSpool::KeepSession(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    sqlite3_stmt* s = m_keepSession.get();
    if (!s)
        return Fail("cannot write to the spool");
    sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE || Fail("cannot write to the spool");
}
