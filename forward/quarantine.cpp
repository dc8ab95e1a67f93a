/*
 * Stores records the database has rejected as rows of the spool's QUARANTINE table.
 * StartQuarantine installs two hooks; each turns its record into a common row for Keep, which
 * creates the table if needed, rereads its totals, checks the size limits and inserts, all inside
 * the spool's callback. A row that is refused or fails is counted as not kept, and the first such
 * loss of a run is logged. Atomics mirror the table's totals, so the figures can be read without
 * the spool's lock.
 */
#include "forward/quarantine.h"

#include "forward/quarantine_schema.h"
#include "forward/spool.h"
#include "forward/wall_clock.h"
#include "host/zurbase.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <sqlite3.h>
#include <string>

using forward_util::WallSeconds;

namespace {

std::atomic<std::uint64_t> g_samples{0}, g_photos{0}, g_bytes{0}, g_notKept{0};
// Said once a run in the error log, not once a record.
std::atomic<bool> g_notKeptSaid{false};

// Reads the table's totals; the spool lock is held.
bool ReadTotals(sqlite3* db, std::uint64_t& otherBytes) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT KIND, count(*), coalesce(sum(BYTES), 0) FROM QUARANTINE "
                           "GROUP BY KIND",
                           -1, &s, nullptr) != SQLITE_OK)
        return false;
    // Summed in locals first: a read that breaks off leaves the published figures and otherBytes
    // as they were. An empty table gives no rows, and the totals stay 0.
    std::uint64_t samples = 0, photos = 0, bytes = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // A kind other than 'photo', NULL included, is counted as a sample.
        const auto* kind = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        (kind && std::string(kind) == quarantine::kPhoto ? photos : samples) += n;
        bytes += static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        return false;
    g_samples = samples;
    g_photos = photos;
    // This table's part of the other tables' bytes.
    otherBytes = otherBytes - std::min(otherBytes, g_bytes.load()) + bytes;
    // Set after the line above, which needs the former figure: 500 other bytes, 200 of them from
    // here before and 264 now, give 564.
    g_bytes = bytes;
    return true;
}

// One shape for both kinds of record. kind must be one of the quarantine constants themselves,
// since Keep compares the pointer and not the text.
struct CRow {
    const char* kind;
    std::int32_t id;
    std::string time;
    bool hasValue;
    double value;
    std::int32_t state, ts;
    std::string url;
};

void Keep(const CRow& row, const ExtDBRejection& why) {
    // What the row costs on disk, near enough: its texts and numbers.
    const std::uint64_t bytes =
        64 + why.sqlState.size() + why.message.size() + row.time.size() + row.url.size();
    const bool kept = CSpool::WithOpenSpool(
        [&](sqlite3* db, std::uint64_t limit, std::uint64_t spoolBytes, std::uint64_t& otherBytes) {
            // The totals are read anew for each row, so the checks below go by what the table
            // holds now.
            if (sqlite3_exec(db, quarantine::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
                !ReadTotals(db, otherBytes))
                return false;
            // A limit of 0 means none. With a limit of 1000000 this table may reach 250000: at
            // 249900 a row of 188 bytes is refused, since 250088 is over, even if the spool has
            // room. The second test keeps the spool, the other tables and this row together within
            // the whole limit.
            if (limit != 0 &&
                (g_bytes.load() + bytes > limit / 4 || spoolBytes + otherBytes + bytes > limit))
                return false;
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "INSERT INTO QUARANTINE (KEPT, SQLSTATE, NATIVE, MESSAGE, KIND, "
                                   "SENID, TIME, FACTV, STATE, TS, URL, BYTES) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                   -1, &s, nullptr) != SQLITE_OK)
                return false;
            sqlite3_bind_double(s, 1, WallSeconds());
            sqlite3_bind_text(s, 2, why.sqlState.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 3, why.native);
            sqlite3_bind_text(s, 4, why.message.c_str(), -1, SQLITE_TRANSIENT);
            // kind points to a constant that outlives the statement, so SQLite need not copy it as
            // it does the other texts.
            sqlite3_bind_text(s, 5, row.kind, -1, SQLITE_STATIC);
            sqlite3_bind_int(s, 6, row.id);
            sqlite3_bind_text(s, 7, row.time.c_str(), -1, SQLITE_TRANSIENT);
            // Parameters left unbound are NULL, so a photo's row has no FACTV, STATE or TS.
            if (row.hasValue) {
                sqlite3_bind_double(s, 8, row.value);
                sqlite3_bind_int(s, 9, row.state);
                sqlite3_bind_int(s, 10, row.ts);
            }
            // A photo with an empty URL gets an empty text, while a sample's URL stays NULL.
            if (!row.url.empty() || row.kind == quarantine::kPhoto)
                sqlite3_bind_text(s, 11, row.url.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 12, static_cast<sqlite3_int64>(bytes));
            const bool done = sqlite3_step(s) == SQLITE_DONE;
            sqlite3_finalize(s);
            if (done) {
                // Both figures rise by the same amount; otherwise the next ReadTotals would take
                // the wrong share out of otherBytes.
                otherBytes += bytes;
                g_bytes += bytes;
                ++(row.kind == quarantine::kPhoto ? g_photos : g_samples);
            }
            return done;
        });
    if (kept)
        return;
    ++g_notKept;
    // exchange lets just the first loss since StartQuarantine through to the log; later ones show
    // only in the count.
    if (!g_notKeptSaid.exchange(true))
        WriteErrorInfo("KESTO: a rejected " + std::string(row.kind) +
                       " could not be kept in the quarantine (no spool file open, or the "
                       "quarantine's part of SPOOLLIMIT is full); it is lost, as are the "
                       "next ones that cannot be kept (kesto_quarantine_not_kept_total)\n");
}

void SampleHook(const RejectedSample& sample, const ExtDBRejection& why) {
    try {
        Keep({quarantine::kSample, sample.sensorId, sample.time.Format("%Y-%m-%d %H:%M:%S"), true,
              static_cast<double>(sample.value), sample.state, sample.ts, std::string()},
             why);
    } catch (...) {
        // No memory for the row's texts: the record is lost as without the
        // quarantine; it was reported.
        ++g_notKept;
    }
}

void PhotoHook(const PhotoRecord& photo, const ExtDBRejection& why) {
    try {
        // The zeros only fill the row: hasValue is false, so Keep binds none of them.
        Keep({quarantine::kPhoto, photo.camId, photo.imgTime.Format("%Y-%m-%d %H:%M:%S"), false, 0,
              0, 0, photo.imgUrl},
             why);
    } catch (...) {
        // The exception ends here, as in SampleHook, so the caller of the hook goes on.
        ++g_notKept;
    }
}

} // namespace

void StartQuarantine() {
    // Cleared before the hooks go in, so the first loss of the new run is logged again. The counts
    // are not reset.
    g_notKeptSaid = false;
    SetRejectionHooks(SampleHook, PhotoHook);
}

void StopQuarantine() {
    SetRejectionHooks(nullptr, nullptr);
}

QuarantineFigures GetQuarantineFigures() {
    return {g_samples.load(), g_photos.load(), g_bytes.load(), g_notKept.load()};
}

void KeepRejectedSample(const RejectedSample& sample, const ExtDBRejection& why) {
    // Goes through the hook and not straight to Keep, so an exception is caught and counted here
    // too.
    SampleHook(sample, why);
}

void KeepRejectedPhoto(const PhotoRecord& photo, const ExtDBRejection& why) {
    PhotoHook(photo, why);
}
