// Shared by the spool's sources only (spool.cpp, spool_entry.cpp,
// spool_file.cpp): the pieces that the file's upkeep, the entries' framing and
// the reader and writer all lean on. Not for users of CSpool.
#pragma once

#include "forward/spool.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace spool_detail {

constexpr std::int64_t kNoReservation = std::numeric_limits<std::int64_t>::min();

// CRC-32 over the number of samples, the queuing time and the records, so
// that a damaged count or time is found as well as damaged records.
std::int64_t EntryChecksum(std::uint64_t samples, double queuedAt, const void* records,
                           std::size_t bytes);

} // namespace spool_detail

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
