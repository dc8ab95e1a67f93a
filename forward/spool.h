// The spool of store and forward: queued samples kept on disk, in order, so
// that neither a long outage fills the host's memory nor a stop (or a crash)
// of the host loses them.
//
// One SQLite file in WAL mode (synchronous NORMAL: a committed entry survives
// a crash of the process; a power failure may take the last commits, never
// the file), readable by its owner only. Each entry is one row: the whole
// 48-byte records of some queued samples as one blob, their number, when
// they were queued, and a CRC-32 over the three. Entries are read oldest
// first, by row id; entries put in front of the others get ids below theirs.
// An entry whose checksum or number of samples does not hold is never handed
// out: it moves to a table of its own (DAMAGED) where it can be looked at.
// Entries of a file from before the checksums have none; their number of
// samples is still checked.
//
// The file also keeps the identity of the plug-in's last session of the
// KESTO database, so that the next start can end it when the host died.
//
// Thread safety: every operation takes the spool lock, a leaf lock: no other
// lock is taken under it. It is taken under the database lock (the session's
// identity at connecting), never under the forwarding queue lock.
#pragma once

#include "host/records.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Samples to be spooled as one entry; the records lie end to end.
struct SpoolInput {
    const SampleRecord* records;
    std::size_t count;
    // Wall-clock seconds since 1970 at which the oldest of them was queued.
    double queuedAt;
};

struct SpoolEntry {
    std::int64_t id = 0;
    double queuedAt = 0;
    std::vector<SampleRecord> records;
};

class CSpool {
public:
    CSpool();
    ~CSpool();
    CSpool(const CSpool&) = delete;
    CSpool& operator=(const CSpool&) = delete;

    // Opens the file, making it when missing; entries an earlier run left
    // there (one that crashed, too) stay and come first. At most `limitBytes`
    // of records are kept (0: no limit). Another process holding the same
    // file open makes this fail: two writers would mix their orders. False
    // with the reason in LastError.
    bool Open(const std::string& path, std::uint64_t limitBytes);
    // Closes the file. The figures stay as they were (what the file holds is
    // what a status written after the stop must show), except the entries'
    // count, which orders the queue against the spool of this run.
    void Close();
    bool IsOpen() const;
    void SetLimit(std::uint64_t limitBytes);

    // Appends the entries after all others, in one transaction. Beyond the
    // limit the oldest entries go (never those read and not yet finished),
    // the just appended ones too when the limit is smaller than they are;
    // the number of samples dropped is added to `dropped`. False when
    // nothing was appended (disk full, I/O error).
    bool Append(const SpoolInput* entries, std::size_t n, std::uint64_t& dropped);
    // The same, but in front of all entries: for samples older than anything
    // spooled (the worker's own, taken from memory before those spooled).
    bool PushFront(const SpoolInput* entries, std::size_t n, std::uint64_t& dropped);

    // The oldest entries, at least one when there is any, with no more than
    // `maxSamples` records together unless the first alone has more. They are
    // reserved until Finish or Release: the limit never drops them.
    bool ReadOldest(std::size_t maxSamples, std::vector<SpoolEntry>& out);
    // The reserved entries are done with: removes `ids`, and in the same
    // transaction puts `remainder` (samples of theirs still to be written)
    // in front of the others; releases the reservation.
    bool Finish(const std::vector<std::int64_t>& ids, const SpoolInput* remainder);
    // Reserved entries stay as they are, unreserved.
    void Release();

    // Whether the path still names the file that was opened. When the file
    // was deleted or another put in its place, it is closed and the path
    // opened anew (made when missing): kRenewed, with the samples the lost
    // file held (those not in the reader's hand) in `lost`. kFailed when the
    // new one cannot be opened (LastError says why); the spool is then closed.
    enum class Check { kSame, kRenewed, kFailed };
    Check CheckFile(std::uint64_t& lost);

    // Entries found damaged by ReadOldest since the last call, and their
    // samples as the entries said; moved to DAMAGED. Both zeroed.
    void TakeDamaged(std::uint64_t& entries, std::uint64_t& samples);

    // The identity of the database session last kept; empty when none.
    std::string Session();
    bool KeepSession(const std::string& text);

    // Read without the lock, for the status.
    std::uint64_t Entries() const { return m_entries.load(); }
    // The same as one object, for a reader that must see it in order with
    // other counters (the forwarding queue's).
    const std::atomic<std::uint64_t>& EntriesCounter() const { return m_entries; }
    std::uint64_t Samples() const { return m_samples.load(std::memory_order_relaxed); }
    std::uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    // When the oldest entry was queued; 0 when the spool is empty.
    double OldestQueuedAt() const { return m_oldestQueuedAt.load(std::memory_order_relaxed); }

    std::string LastError() const;
    const std::string& Path() const { return m_path; }

    // For the other tables of the spool file (the quarantine): `fn` runs on
    // the connection of the spool this process has open, under its lock;
    // false when none is open, else what `fn` answers. `fn` may take no
    // other lock. The spool's own limit leaves the bytes that `fn` reports
    // through `otherBytes` to those tables: both count against SPOOLLIMIT.
    static bool WithOpenSpool(
        const std::function<bool(sqlite3* db, std::uint64_t limitBytes, std::uint64_t spoolBytes,
                                 std::uint64_t& otherBytes)>& fn);

private:
    struct DbCloser {
        void operator()(sqlite3* db) const;
    };
    struct StmtFinalizer {
        void operator()(sqlite3_stmt* s) const;
    };
    using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

    bool OpenFile(const std::string& path, std::uint64_t limitBytes);
    // All below: the spool lock is held.
    bool OpenLocked();
    void CloseLocked();
    bool Exec(const char* sql);
    bool Prepare(StmtPtr& stmt, const char* sql);
    bool Insert(const SpoolInput& entry, const std::int64_t* id);
    bool InsertAll(const SpoolInput* entries, std::size_t n, bool inFront);
    bool DropBeyondLimit(std::uint64_t& dropped);
    bool Remove(std::int64_t id);
    bool ReadTotals();
    bool Migrate();
    // Moves the entries in m_damaged to DAMAGED, in one transaction.
    bool SetDamagedAside();
    // Steps `s` for entries until `maxSamples`; throws std::bad_alloc.
    void ReadRows(sqlite3_stmt* s, std::size_t maxSamples, std::size_t& samples, int& rc,
                  std::vector<SpoolEntry>& out);
    void RefreshOldest();
    bool Fail(const char* what);
    void ReleaseStatements();
    // Runs `body` in one transaction; rolled back when it fails.
    template <typename Fn> bool InTransaction(Fn body);

    mutable std::mutex m_lock;
    std::unique_ptr<sqlite3, DbCloser> m_db;
    StmtPtr m_insert, m_insertWithId, m_readOldest, m_delete, m_sizeOf, m_oldestDroppable, m_minId,
        m_oldestQueued, m_setAside, m_readSession, m_keepSession;
    std::string m_path;
    std::string m_error;
    std::uint64_t m_limit = 0;
    // Entries with ids up to this one are reserved by ReadOldest.
    std::int64_t m_reservedUpTo;
    bool m_reserved = false;
    std::uint64_t m_reservedSamples = 0;
    // The file opened, as the file system knows it.
    std::uint64_t m_device = 0, m_inode = 0;
    // Found damaged while reading, not yet set aside: id, samples, reason.
    struct Damaged {
        std::int64_t id;
        std::uint64_t samples;
        const char* reason;
    };
    std::vector<Damaged> m_damaged;
    std::uint64_t m_damagedEntries = 0, m_damagedSamples = 0;

    std::atomic<std::uint64_t> m_entries{0}, m_samples{0}, m_bytes{0};
    std::uint64_t m_otherBytes = 0; // the other tables' (WithOpenSpool)
    std::atomic<double> m_oldestQueuedAt{0};
};
