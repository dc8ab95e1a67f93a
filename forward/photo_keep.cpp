/*
 * Holds photo records whose database write was held back and writes them later, oldest first.
 * Records enter a deque in memory; the worker moves the whole deque into the spool's PHOTOS table
 * in one transaction, then takes that table row by row, hands each record to SavePhotoRecord and
 * removes it once the call has not held it back. When the spool does not take the records, the
 * same loop works from memory. The mutex guards the deque, while atomics carry the counts, so the
 * figures can be read without a lock.
 */
#include "forward/photo_keep.h"

#include "extdb/extdb.h"
#include "extdb/failure.h"
#include "forward/spool.h"
#include "forward/wall_clock.h"
#include "host/zurbase.h"
#include "platform/core/thread.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <sqlite3.h>

using forward_util::Count;
using forward_util::WallSeconds;

namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS PHOTOS ("
                                " ID INTEGER PRIMARY KEY," // oldest first
                                " QUEUED REAL NOT NULL,"
                                " CAMID INTEGER NOT NULL,"
                                " IMGTIME INTEGER NOT NULL," // the calendar's seconds
                                " URL TEXT NOT NULL,"
                                " BYTES INTEGER NOT NULL)";

std::mutex g_lock; // a leaf
// Oldest at the front: KeepPhotoForLater appends at the back, and a failed move puts its records
// back at the front.
std::deque<PhotoRecord> g_memory;
// g_memoryCount is kept apart from the deque's size because records on their way to the spool have
// left the deque but still wait. The two spool figures are what Totals last read, not a live count
// of the table.
std::atomic<std::uint64_t> g_memoryCount{0}, g_spoolCount{0}, g_spoolBytes{0};
std::atomic<std::uint64_t> g_kept{0}, g_written{0}, g_dropped{0};
// Whether the first kept record of the current spell has been said.
std::atomic<bool> g_said{false};

void Report(const std::string& text) {
    WriteErrorInfo(text);
    CZURAcqThread::ReportMsg(2, 0, std::string(), 0, 1, text, zur::GetCurrentThreadMainWindow());
}

std::uint64_t BytesOf(const PhotoRecord& p) {
    // A flat 48 plus the URL's length: a URL of 100 characters counts as 148 bytes. The result is
    // stored in BYTES, so later sums use what was counted at the insert.
    return 48 + p.imgUrl.size();
}

// The spool lock is held. Reads the table's totals and sets this table's
// part of the other bytes.
bool Totals(sqlite3* db, std::uint64_t& otherBytes) {
    sqlite3_stmt* s = nullptr;
    // Creating the table here lets callers run this against a spool file that has none yet;
    // coalesce turns the NULL sum of an empty table into 0.
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT count(*), coalesce(sum(BYTES), 0) FROM PHOTOS", -1, &s,
                           nullptr) != SQLITE_OK)
        return false;
    const bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) {
        const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        // Takes out this table's former share and adds the new one: with 1000 other bytes, 300 of
        // them from here before and 400 now, the result is 1100. min keeps the unsigned
        // subtraction from wrapping. g_spoolBytes must still hold the old figure here, so it is
        // set afterwards.
        otherBytes = otherBytes - std::min(otherBytes, g_spoolBytes.load()) + bytes;
        g_spoolCount = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
        g_spoolBytes = bytes;
    }
    sqlite3_finalize(s);
    return ok;
}

// Memory into the spool's table, in one transaction; false when no spool is
// open or it failed (the records stay in memory).
bool MoveToSpool() {
    std::deque<PhotoRecord> moving;
    {
        // Swapping the deque out keeps the mutex brief and lets the disk work run without it, so
        // KeepPhotoForLater can go on appending meanwhile.
        std::lock_guard<std::mutex> lock(g_lock);
        moving.swap(g_memory);
    }
    // Nothing to move counts as success without opening the spool, so WriteKeptPhotos still goes
    // on to the rows already in the table.
    bool moved = moving.empty();
    if (!moved)
        moved = CSpool::WithOpenSpool([&](sqlite3* db, std::uint64_t, std::uint64_t,
                                          std::uint64_t& otherBytes) {
            // Totals comes first because it creates the table that the INSERT below is prepared
            // against.
            if (!Totals(db, otherBytes) ||
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
            sqlite3_stmt* s = nullptr;
            bool ok = sqlite3_prepare_v2(db,
                                         "INSERT INTO PHOTOS (QUEUED, CAMID, IMGTIME, URL, BYTES) "
                                         "VALUES (?, ?, ?, ?, ?)",
                                         -1, &s, nullptr) == SQLITE_OK;
            // One time for the whole batch: QUEUED is when the records went to the spool, not when
            // each was kept. Their order rests on ID, which follows the order of the inserts.
            const double now = WallSeconds();
            for (const PhotoRecord& p : moving) {
                if (!ok)
                    break;
                sqlite3_bind_double(s, 1, now);
                sqlite3_bind_int(s, 2, p.camId);
                sqlite3_bind_int64(s, 3, p.imgTime.ToSeconds());
                sqlite3_bind_text(s, 4, p.imgUrl.data(), static_cast<int>(p.imgUrl.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(BytesOf(p)));
                ok = sqlite3_step(s) == SQLITE_DONE;
                // The statement must be reset before it can be bound and stepped again for the
                // next record.
                sqlite3_reset(s);
            }
            sqlite3_finalize(s);
            ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            if (!ok)
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            // Reading the totals after COMMIT raises g_spoolCount before g_memoryCount is lowered
            // below, so the moved records are briefly counted twice rather than missing from
            // KeptPhotosWaiting.
            return ok && Totals(db, otherBytes);
        });
    if (moved) {
        g_memoryCount -= moving.size();
        return true;
    }
    // Back in front of what came meanwhile: they are older.
    std::lock_guard<std::mutex> lock(g_lock);
    g_memory.insert(g_memory.begin(), moving.begin(), moving.end());
    return false;
}

// The oldest record of the spool's table; false when there is none (or no
// spool).
bool OldestSpooled(std::int64_t& id, PhotoRecord& photo) {
    return CSpool::WithOpenSpool([&](sqlite3* db, std::uint64_t, std::uint64_t, std::uint64_t&) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT ID, CAMID, IMGTIME, URL FROM PHOTOS ORDER BY ID LIMIT 1",
                               -1, &s, nullptr) != SQLITE_OK)
            return false;
        const bool found = sqlite3_step(s) == SQLITE_ROW;
        if (found) {
            id = sqlite3_column_int64(s, 0);
            photo.camId = sqlite3_column_int(s, 1);
            photo.imgTime = zur::CDateTime::FromSeconds(sqlite3_column_int64(s, 2));
            // The text is fetched before its length, so that sqlite3_column_bytes gives the size
            // of this UTF-8 form. A NULL text has length 0, and the empty literal then stands in
            // for it.
            const auto* url = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
            photo.imgUrl.assign(url ? url : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(s, 3)));
        }
        sqlite3_finalize(s);
        return found;
    });
}

void RemoveSpooled(std::int64_t id) {
    CSpool::WithOpenSpool([&](sqlite3* db, std::uint64_t, std::uint64_t, std::uint64_t& other) {
        const std::string sql = "DELETE FROM PHOTOS WHERE ID = " + std::to_string(id);
        // Totals runs only after a successful delete; it lowers g_spoolCount and the bytes this
        // table adds to the spool's.
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
               Totals(db, other);
    });
}

void WrittenOne(bool& anyWritten) {
    anyWritten = true;
    ++g_written;
}

} // namespace

void KeepPhotoForLater(const PhotoRecord& photo, const ExtDBOutcome& why) {
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // With 10000 records in the deque the oldest gives way to the new one: the size stays at
        // 10000, so g_memoryCount is left alone below and g_dropped rises by one.
        if (g_memory.size() >= kPhotoMemoryRecords) {
            g_memory.pop_front();
            dropped = true;
        }
        g_memory.push_back(photo);
    }
    ++g_kept;
    if (dropped)
        ++g_dropped;
    else
        ++g_memoryCount;
    // exchange returns the former value, so just the first record of a spell gets past this line,
    // even when several threads keep records at once.
    if (g_said.exchange(true))
        return;
    const std::string state = why.sqlState.empty() ? std::string("none") : why.sqlState;
    if (why.failure == ExtDBFailure::kConfiguration)
        Report("KESTO: the KESTO database is set up so that no photo record can be written "
               "(SQLSTATE " +
               state + ": " + why.message +
               "): photo records are kept and written once that is mended\n");
    else
        Report("KESTO: a photo record met an unreachable KESTO database (SQLSTATE " + state +
               "): photo records are kept and written when it answers\n");
}

bool WriteKeptPhotos(bool& anyWritten) {
    anyWritten = false;
    if (KeptPhotosWaiting() == 0)
        return true;
    const bool spooled = MoveToSpool();
    std::uint64_t done = 0;
    for (;;) {
        std::int64_t id = 0;
        PhotoRecord photo;
        // The table comes first because its rows are older than what reached memory after the
        // move. When the move failed, spooled is false and the whole pass works from memory.
        bool fromSpool = spooled && OldestSpooled(id, photo);
        if (!fromSpool) {
            std::lock_guard<std::mutex> lock(g_lock);
            if (g_memory.empty())
                break;
            // A copy, with the record left in place: the mutex is free during the database write,
            // and a record that is held back still waits for the next pass.
            photo = g_memory.front();
        }
        // anyWritten keeps its value here: a pass that got through three records and was then held
        // back returns false with anyWritten true.
        if (SavePhotoRecord(photo) == PhotoWrite::kHeldBack)
            return false;
        // Written or rejected (reported and quarantined): it leaves.
        if (fromSpool) {
            RemoveSpooled(id);
        } else {
            std::lock_guard<std::mutex> lock(g_lock);
            if (!g_memory.empty())
                g_memory.pop_front();
            --g_memoryCount;
        }
        TakeExtDBOutcome();
        WrittenOne(anyWritten);
        ++done;
    }
    // The tests run left to right, so g_said is cleared only when this pass got a record through
    // and nothing waits any more. Records that arrived meanwhile keep the spell open and the
    // closing report unsaid.
    if (done && KeptPhotosWaiting() == 0 && g_said.exchange(false))
        Report("KESTO: the photo records kept through the outage are written\n");
    return true;
}

void SpoolKeptPhotos() {
    // Read before the move, so that it can serve as the number of lost records if the move fails.
    const std::uint64_t waiting = g_memoryCount.load();
    if (waiting == 0 || MoveToSpool())
        return;
    g_dropped += waiting;
    WriteErrorInfo("KESTO: " + Count(waiting) +
                   " kept photo records could not be kept in the spool at the stop and are "
                   "lost\n");
    std::lock_guard<std::mutex> lock(g_lock);
    g_memory.clear();
    g_memoryCount = 0;
}

void LoadKeptPhotos() {
    CSpool::WithOpenSpool([](sqlite3* db, std::uint64_t, std::uint64_t, std::uint64_t& other) {
        // g_spoolBytes starts at 0, so the first call simply adds the table's bytes to the others.
        // The count it sets makes KeptPhotosWaiting non-zero, which takes WriteKeptPhotos past its
        // early return.
        return Totals(db, other);
    });
    if (g_spoolCount.load() != 0)
        WriteErrorInfo("KESTO: " + Count(g_spoolCount.load()) +
                       " photo records kept in the spool are written before the new ones\n");
}

std::uint64_t KeptPhotosWaiting() {
    return g_memoryCount.load() + g_spoolCount.load();
}

PhotoKeepFigures GetPhotoKeepFigures() {
    // Separate loads, so the figures may stem from slightly different moments.
    return {g_memoryCount.load(), g_spoolCount.load(), g_kept.load(), g_written.load(),
            g_dropped.load()};
}
