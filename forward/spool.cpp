#include "forward/spool.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sqlite3.h>

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS SPOOL ("
    " ID INTEGER PRIMARY KEY," // the order: oldest first
    " QUEUED REAL NOT NULL,"   // when the entry's oldest sample was queued
    " SAMPLES INTEGER NOT NULL,"
    " RECORDS BLOB NOT NULL)"; // SAMPLES records of 48 bytes, end to end

constexpr std::int64_t kNoReservation = std::numeric_limits<std::int64_t>::min();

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

bool CSpool::OpenFile(const std::string& path, std::uint64_t limitBytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_db.reset();
    m_otherBytes = 0;
    m_path = path;
    m_limit = limitBytes;
    m_reserved = false;
    m_reservedUpTo = kNoReservation;
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_db.reset(db);
    if (rc != SQLITE_OK) {
        Fail("cannot open the spool file");
        m_db.reset();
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
        Exec("PRAGMA journal_size_limit=16777216") && Exec(kSchema) &&
        Prepare(m_insert, "INSERT INTO SPOOL (QUEUED, SAMPLES, RECORDS) VALUES (?, ?, ?)") &&
        Prepare(m_insertWithId,
                "INSERT INTO SPOOL (ID, QUEUED, SAMPLES, RECORDS) VALUES (?, ?, ?, ?)") &&
        Prepare(m_readOldest, "SELECT ID, QUEUED, RECORDS FROM SPOOL ORDER BY ID LIMIT ?") &&
        Prepare(m_delete, "DELETE FROM SPOOL WHERE ID = ?") &&
        Prepare(m_sizeOf, "SELECT length(RECORDS) FROM SPOOL WHERE ID = ?") &&
        Prepare(m_oldestDroppable,
                "SELECT ID, length(RECORDS) FROM SPOOL WHERE ID > ? ORDER BY ID LIMIT 1") &&
        Prepare(m_minId, "SELECT min(ID) FROM SPOOL") &&
        Prepare(m_oldestQueued, "SELECT QUEUED FROM SPOOL ORDER BY ID LIMIT 1") && ReadTotals();
    if (!ok) {
        ReleaseStatements();
        m_db.reset();
        m_entries = m_samples = m_bytes = 0;
        m_oldestQueuedAt = 0;
    }
    return ok;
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

void CSpool::ReleaseStatements() {
    for (StmtPtr* s : {&m_insert, &m_insertWithId, &m_readOldest, &m_delete, &m_sizeOf,
                       &m_oldestDroppable, &m_minId, &m_oldestQueued})
        s->reset();
}

void CSpool::Close() {
    std::lock_guard<std::mutex> open(g_openSpoolLock);
    if (g_openSpool == this)
        g_openSpool = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    // Statements first: a connection with statements left cannot close.
    ReleaseStatements();
    m_db.reset();
    m_reserved = false;
    m_reservedUpTo = kNoReservation;
    // What a closed spool holds is no one's to wait for in this run.
    m_entries = m_samples = m_bytes = 0;
    m_oldestQueuedAt = 0;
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

void CSpool::RefreshOldest() {
    sqlite3_stmt* s = m_oldestQueued.get();
    double at = 0;
    if (s && sqlite3_step(s) == SQLITE_ROW)
        at = sqlite3_column_double(s, 0);
    if (s)
        sqlite3_reset(s);
    m_oldestQueuedAt = at;
}

template <typename Fn> bool CSpool::InTransaction(Fn body) {
    if (!Exec("BEGIN IMMEDIATE"))
        return false;
    const auto entries = m_entries.load(), samples = m_samples.load(), bytes = m_bytes.load();
    if (body() && Exec("COMMIT")) {
        RefreshOldest();
        return true;
    }
    const std::string error = m_error;
    Exec("ROLLBACK");
    m_error = error;
    m_entries = entries;
    m_samples = samples;
    m_bytes = bytes;
    return false;
}

bool CSpool::Insert(const SpoolInput& entry, const std::int64_t* id) {
    sqlite3_stmt* s = id ? m_insertWithId.get() : m_insert.get();
    int column = 1;
    if (id)
        sqlite3_bind_int64(s, column++, *id);
    sqlite3_bind_double(s, column++, entry.queuedAt);
    sqlite3_bind_int64(s, column++, static_cast<sqlite3_int64>(entry.count));
    const auto bytes = entry.count * sizeof(SampleRecord);
    // A zero-length blob bound from a null pointer would be stored as NULL.
    static const SampleRecord kNone{};
    sqlite3_bind_blob64(s, column, entry.count ? entry.records : &kNone, bytes, SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE)
        return Fail("cannot write to the spool");
    ++m_entries;
    m_samples += entry.count;
    m_bytes += bytes;
    return true;
}

bool CSpool::InsertAll(const SpoolInput* entries, std::size_t n, bool inFront) {
    if (!inFront) {
        for (std::size_t i = 0; i < n; ++i)
            if (!Insert(entries[i], nullptr))
                return false;
        return true;
    }
    sqlite3_stmt* s = m_minId.get();
    const int rc = sqlite3_step(s);
    const bool empty = rc == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_NULL;
    const std::int64_t min = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    if (rc != SQLITE_ROW)
        return Fail("cannot read the spool");
    if (empty)
        return InsertAll(entries, n, false);
    std::int64_t id = min - static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < n; ++i, ++id)
        if (!Insert(entries[i], &id))
            return false;
    return true;
}

bool CSpool::Remove(std::int64_t id) {
    // The size of what goes, before it goes.
    sqlite3_stmt* size = m_sizeOf.get();
    sqlite3_bind_int64(size, 1, id);
    const int found = sqlite3_step(size);
    const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(size, 0));
    sqlite3_reset(size);
    if (found == SQLITE_DONE)
        return true; // gone already
    if (found != SQLITE_ROW)
        return Fail("cannot read the spool");
    sqlite3_stmt* s = m_delete.get();
    sqlite3_bind_int64(s, 1, id);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE)
        return Fail("cannot remove from the spool");
    --m_entries;
    m_samples -= bytes / sizeof(SampleRecord);
    m_bytes -= bytes;
    return true;
}

bool CSpool::DropBeyondLimit(std::uint64_t& dropped) {
    sqlite3_stmt* s = m_oldestDroppable.get();
    // The file's other tables take their part of the limit first; the
    // spool keeps at least one byte's worth so that a limit still holds.
    const std::uint64_t limit = m_limit == 0 ? 0 : m_limit - std::min(m_limit - 1, m_otherBytes);
    while (limit != 0 && m_bytes.load() > limit) {
        sqlite3_bind_int64(s, 1, m_reserved ? m_reservedUpTo : kNoReservation);
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW) {
            sqlite3_reset(s);
            if (rc == SQLITE_DONE)
                return true; // only reserved entries are left
            return Fail("cannot read the spool");
        }
        const std::int64_t id = sqlite3_column_int64(s, 0);
        const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        sqlite3_reset(s);
        sqlite3_stmt* d = m_delete.get();
        sqlite3_bind_int64(d, 1, id);
        const int deleted = sqlite3_step(d);
        sqlite3_reset(d);
        if (deleted != SQLITE_DONE)
            return Fail("cannot remove from the spool");
        --m_entries;
        m_samples -= bytes / sizeof(SampleRecord);
        m_bytes -= bytes;
        dropped += bytes / sizeof(SampleRecord);
    }
    return true;
}

bool CSpool::Append(const SpoolInput* entries, std::size_t n, std::uint64_t& dropped) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_db)
        return Fail("cannot write to the spool");
    std::uint64_t droppedHere = 0;
    const bool ok =
        InTransaction([&] { return InsertAll(entries, n, false) && DropBeyondLimit(droppedHere); });
    if (ok)
        dropped += droppedHere;
    return ok;
}

bool CSpool::PushFront(const SpoolInput* entries, std::size_t n, std::uint64_t& dropped) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_db)
        return Fail("cannot write to the spool");
    std::uint64_t droppedHere = 0;
    const bool ok =
        InTransaction([&] { return InsertAll(entries, n, true) && DropBeyondLimit(droppedHere); });
    if (ok)
        dropped += droppedHere;
    return ok;
}

bool CSpool::ReadOldest(std::size_t maxSamples, std::vector<SpoolEntry>& out) {
    std::lock_guard<std::mutex> lock(m_lock);
    out.clear();
    if (!m_db)
        return Fail("cannot read the spool");
    sqlite3_stmt* s = m_readOldest.get();
    // Entries hold a block of samples or one batch each: a few rows reach
    // the size asked for.
    sqlite3_bind_int64(s, 1, 64);
    std::size_t samples = 0;
    int rc = SQLITE_DONE;
    try {
        ReadRows(s, maxSamples, samples, rc, out);
    } catch (...) {
        // No memory for the records: nothing is read, nothing reserved.
        sqlite3_reset(s);
        out.clear();
        m_error = "out of memory";
        return false;
    }
    if (samples < maxSamples && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        sqlite3_reset(s);
        out.clear();
        return Fail("cannot read the spool");
    }
    sqlite3_reset(s);
    if (!out.empty()) {
        m_reserved = true;
        m_reservedUpTo = out.back().id;
    }
    return true;
}

void CSpool::ReadRows(sqlite3_stmt* s, std::size_t maxSamples, std::size_t& samples, int& rc,
                      std::vector<SpoolEntry>& out) {
    while (samples < maxSamples && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
        const std::size_t count = bytes / sizeof(SampleRecord);
        if (!out.empty() && samples + count > maxSamples)
            break;
        SpoolEntry entry;
        entry.id = sqlite3_column_int64(s, 0);
        entry.queuedAt = sqlite3_column_double(s, 1);
        entry.records.resize(count);
        if (count)
            std::memcpy(entry.records.data(), sqlite3_column_blob(s, 2),
                        count * sizeof(SampleRecord));
        samples += count;
        out.push_back(std::move(entry));
    }
}

bool CSpool::Finish(const std::vector<std::int64_t>& ids, const SpoolInput* remainder) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_db)
        return Fail("cannot write to the spool");
    const bool ok = InTransaction([&] {
        for (std::int64_t id : ids)
            if (!Remove(id))
                return false;
        return !remainder || remainder->count == 0 || InsertAll(remainder, 1, true);
    });
    if (ok) {
        m_reserved = false;
        m_reservedUpTo = kNoReservation;
    }
    return ok;
}

void CSpool::Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reserved = false;
    m_reservedUpTo = kNoReservation;
}
