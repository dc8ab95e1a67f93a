// One spool entry as a row of the file: how it is bound for writing, and how
// a row is read back into an entry and checked (its number of samples and
// its checksum) before it is handed out.
#include "forward/spool_internal.h"

#include <cstring>
#include <sqlite3.h>
#include <zlib.h>

namespace spool_detail {

// CRC-32 over the number of samples, the queuing time and the records, so
// that a damaged count or time is found as well as damaged records.
std::int64_t EntryChecksum(std::uint64_t samples, double queuedAt, const void* records,
                           std::size_t bytes) {
    unsigned char head[16];
    std::memcpy(head, &samples, 8);
    std::memcpy(head + 8, &queuedAt, 8);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, head, sizeof head);
    // zlib takes lengths as uInt: a blob of any size in pieces.
    const auto* at = static_cast<const Bytef*>(records);
    while (bytes > 0) {
        const uInt piece = bytes > (1u << 30) ? (1u << 30) : static_cast<uInt>(bytes);
        crc = ::crc32(crc, at, piece);
        at += piece;
        bytes -= piece;
    }
    return static_cast<std::int64_t>(crc);
}

} // namespace spool_detail

using spool_detail::EntryChecksum;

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
    sqlite3_bind_blob64(s, column++, entry.count ? entry.records : &kNone, bytes, SQLITE_STATIC);
    sqlite3_bind_int64(s, column, EntryChecksum(entry.count, entry.queuedAt, entry.records, bytes));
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

void CSpool::ReadRows(sqlite3_stmt* s, std::size_t maxSamples, std::size_t& samples, int& rc,
                      std::vector<SpoolEntry>& out) {
    while (samples < maxSamples && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
        const std::size_t count = bytes / sizeof(SampleRecord);
        const std::int64_t id = sqlite3_column_int64(s, 0);
        const double queuedAt = sqlite3_column_double(s, 1);
        const std::int64_t said = sqlite3_column_int64(s, 3);
        const char* reason = nullptr;
        if (said < 0 || bytes % sizeof(SampleRecord) != 0 ||
            static_cast<std::uint64_t>(said) != count)
            reason = "its number of samples does not match its records";
        else if (sqlite3_column_type(s, 4) != SQLITE_NULL &&
                 sqlite3_column_int64(s, 4) !=
                     EntryChecksum(count, queuedAt, sqlite3_column_blob(s, 2), bytes))
            reason = "its checksum does not match";
        if (reason) {
            m_damaged.push_back({id, said > 0 ? static_cast<std::uint64_t>(said) : 0, reason});
            continue;
        }
        if (!out.empty() && samples + count > maxSamples)
            break;
        SpoolEntry entry;
        entry.id = id;
        entry.queuedAt = queuedAt;
        entry.records.resize(count);
        if (count)
            std::memcpy(entry.records.data(), sqlite3_column_blob(s, 2),
                        count * sizeof(SampleRecord));
        samples += count;
        out.push_back(std::move(entry));
    }
}
