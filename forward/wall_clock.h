// Two small helpers that the forwarding room's sources share: the wall clock
// in seconds since 1970 (what the status, the spool and the quarantine keep
// their times in), and a count as text in the C locale's form, whatever
// locale the host has set, for the reports of the error log.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace forward_util {

inline double WallSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline std::string Count(std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    return text;
}

} // namespace forward_util
