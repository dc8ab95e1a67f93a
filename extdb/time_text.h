// How a time appears in the statements on the KESTO tables. Header only: the
// host's own look at the database (zurhost) asks with the very same text.
#pragma once

#include "platform/core/datetime.h"

#include <string>

// Four-digit year, then month, day, hour (24-hour clock), minute and second,
// each with two digits.
constexpr const char* kTimeTextFormat = "%Y-%m-%d %H:%M:%S";

// The ODBC timestamp escape of a time, {ts '2009-03-15 08:30:05'}: both
// drivers take it, and a bound timestamp parameter would not match on SQLite
// (it stores fractions that the escape then never equals).
inline std::string TimeText(const zur::CDateTime& time) {
    return "{ts '" + time.Format(kTimeTextFormat) + "'}";
}
