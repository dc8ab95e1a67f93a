// The spool's reader and writer: entries appended or put in front, the
// oldest read and reserved until they are finished or released, the oldest
// dropped beyond the limit, and damaged ones set aside. The file's opening
// and upkeep are in spool_file.cpp, an entry's row and checksum in
// spool_entry.cpp.
#include "forward/spool_internal.h"
#include "forward/wall_clock.h"

#include <algorithm>
#include <ctime>
#include <sqlite3.h>

using forward_util::WallSeconds;
using spool_detail::kNoReservation;

// Stores 0 when the table is empty or the read fails, the same value OldestQueuedAt documents for
// an empty spool. ReadTotals ends with this call.
void CSpool::RefreshOldest() {
    sqlite3_stmt* s = m_oldestQueued.get();
    double at = 0;
    if (s && sqlite3_step(s) == SQLITE_ROW)
        at = sqlite3_column_double(s, 0);
    if (s)
        sqlite3_reset(s);
    m_oldestQueuedAt = at;
}

// Runs inside the caller's transaction: the first failing insert ends the loop, and the entries
// already inserted rely on the rollback to disappear.
bool CSpool::InsertAll(const SpoolInput* entries, std::size_t n, bool inFront) {
    if (!inFront) {
        for (std::size_t i = 0; i < n; ++i)
            if (!Insert(entries[i], nullptr))
                return false;
        return true;
    }
    sqlite3_stmt* s = m_minId.get();
    const int rc = sqlite3_step(s);
    // min() over an empty table still answers one row, holding NULL, so emptiness shows in the
    // column type and not in the step's result.
    const bool empty = rc == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_NULL;
    const std::int64_t min = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    if (rc != SQLITE_ROW)
        return Fail("cannot read the spool");
    if (empty)
        return InsertAll(entries, n, false);
    // Ids are handed out upwards from here so that the entries keep their order among themselves:
    // with a smallest id of 5 and three entries they become 2, 3 and 4. Ids may go below zero.
    std::int64_t id = min - static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < n; ++i, ++id)
        if (!Insert(entries[i], &id))
            return false;
    return true;
}

// Needs a surrounding transaction, like InsertAll. The row's blob length is what the counters
// lose, matching what Insert added: 480 bytes take 10 samples off. An id without a row counts as
// success and leaves the counters alone.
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
    // With a limit of 1000 bytes and 300 in the other tables, 700 remain for the spool; with 5000
    // there, the subtraction stops at 999 and leaves 1. A limit of 0 skips the loop.
    while (limit != 0 && m_bytes.load() > limit) {
        // Only ids above the bound qualify, so entries pushed in front during a reservation are
        // spared along with the reserved ones.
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
        // Id and size are copied out before this, as the reset ends the row; without it the next
        // turn could not bind the statement again.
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
    // Kept apart from the caller's total, because a rollback brings the dropped entries back.
    std::uint64_t droppedHere = 0;
    const bool ok =
        InTransaction([&] { return InsertAll(entries, n, false) && DropBeyondLimit(droppedHere); });
    if (ok)
        dropped += droppedHere;
    return ok;
}

// The new entries get the lowest ids, so without a reservation they are also the first that the
// limit drops.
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
    // the size asked for. Damaged ones are set aside and the next looked at.
    bool setAside = false;
    do {
        // One pass looks at 64 rows at most, so fewer than `maxSamples` may come back although
        // more are stored.
        sqlite3_bind_int64(s, 1, 64);
        std::size_t samples = 0;
        int rc = SQLITE_DONE;
        try {
            ReadRows(s, maxSamples, samples, rc, out);
        } catch (...) {
            // No memory for the records: nothing is read, nothing reserved.
            sqlite3_reset(s);
            out.clear();
            m_damaged.clear();
            m_error = "out of memory";
            return false;
        }
        // SQLITE_ROW is no error here: ReadRows also stops on a row that no longer fits. With 1000
        // asked for and entries of 600 and 500, it leaves with 600 samples and that code.
        if (samples < maxSamples && rc != SQLITE_DONE && rc != SQLITE_ROW) {
            sqlite3_reset(s);
            out.clear();
            m_damaged.clear();
            return Fail("cannot read the spool");
        }
        sqlite3_reset(s);
        // A pass that met only damaged rows is repeated. It ends because each such pass has
        // removed those rows, so the next starts behind them.
        setAside = !m_damaged.empty();
        if (setAside && !SetDamagedAside()) {
            out.clear();
            return false;
        }
    } while (out.empty() && setAside);
    // Rows come in id order, so the last id covers the whole batch. CheckFile subtracts the
    // reserved samples from those it reports lost. An empty result sets no reservation.
    if (!out.empty()) {
        m_reserved = true;
        m_reservedUpTo = out.back().id;
        m_reservedSamples = 0;
        for (const SpoolEntry& e : out)
            m_reservedSamples += e.records.size();
    }
    return true;
}

// Copying to DAMAGED and removing from SPOOL share one transaction, so a row ends up in exactly
// one of the two tables.
bool CSpool::SetDamagedAside() {
    const double now = WallSeconds();
    const bool ok = InTransaction([&] {
        for (const Damaged& d : m_damaged) {
            sqlite3_stmt* s = m_setAside.get();
            sqlite3_bind_double(s, 1, now);
            sqlite3_bind_text(s, 2, d.reason, -1, SQLITE_STATIC);
            sqlite3_bind_int64(s, 3, d.id);
            const int rc = sqlite3_step(s);
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            if (rc != SQLITE_DONE)
                return Fail("cannot set a damaged entry aside");
            if (!Remove(d.id))
                return false;
        }
        return true;
    });
    // Counted only after the commit. On failure the rows are still in SPOOL, and a later
    // ReadOldest finds them again, which is why the list can be cleared either way.
    if (ok) {
        for (const Damaged& d : m_damaged) {
            ++m_damagedEntries;
            m_damagedSamples += d.samples;
        }
    }
    m_damaged.clear();
    return ok;
}

void CSpool::TakeDamaged(std::uint64_t& entries, std::uint64_t& samples) {
    std::lock_guard<std::mutex> lock(m_lock);
    entries = m_damagedEntries;
    samples = m_damagedSamples;
    m_damagedEntries = m_damagedSamples = 0;
}

// Removal comes first, so the remainder's id is derived from what is left: with 4 and 5 finished
// and 6 waiting, it becomes 5 and is read next. On failure the reservation stays, and the caller
// can try again or call Release.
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
        m_reservedSamples = 0;
    }
    return ok;
}

// Touches memory only: the rows never left the file, so the next ReadOldest starts with them
// again, and the limit may drop them meanwhile.
void CSpool::Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reserved = false;
    m_reservedUpTo = kNoReservation;
    m_reservedSamples = 0;
}
