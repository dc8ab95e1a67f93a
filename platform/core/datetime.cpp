/*
 * Turns the fractional day count of a date-time into whole seconds from 1899-12-30 00:00 and back,
 * and does its arithmetic and comparisons on those seconds. Valid date-times are built by
 * FromSeconds, which refuses anything outside the years 100 to 9999; reading one back goes through
 * AutomationToSeconds, which applies the same limits to the stored double. Calendar fields are
 * worked out by way of day numbers counted from 1970-01-01. The clock at the end shares one atomic
 * value between threads: a frozen second count or a marker for system time.
 */
#include "platform/core/datetime.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zur {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 of a proleptic Gregorian date (the usual era-based
// calculation, exact for every year of the valid range).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the very end of a year. For 1970-01-01 this gives year 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February are mp 10 and 11 of a year that began in March, so their civil year is
    // one higher.
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr std::int64_t kEpochDays = DaysFromCivil(1899, 12, 30);
constexpr std::int64_t kMinSeconds = (DaysFromCivil(100, 1, 1) - kEpochDays) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds =
    (DaysFromCivil(9999, 12, 31) - kEpochDays) * kSecondsPerDay + kSecondsPerDay - 1;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The automation date counts the time of day away from zero on both sides of
// the epoch: -1.25 is 1899-12-29 06:00, not 1899-12-28 18:00.
double SecondsToAutomation(std::int64_t seconds) {
    // -64800 seconds first divide into day 0 and tod -64800; the correction makes that day -1 and
    // tod 21600, a quarter of a day, and the result is -1.25.
    std::int64_t day = seconds / kSecondsPerDay;
    std::int64_t tod = seconds % kSecondsPerDay;
    if (tod < 0) {
        tod += kSecondsPerDay;
        --day;
    }
    const double frac = static_cast<double>(tod) / kSecondsPerDay;
    return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

bool AutomationToSeconds(double dt, std::int64_t& seconds) {
    if (!std::isfinite(dt))
        return false;
    const double dayPart = std::trunc(dt);
    const double frac = std::fabs(dt - dayPart);
    // This coarse check comes before the cast to integer, since converting a double too large for
    // 64 bits is undefined. The exact limits are tested on the seconds at the end.
    if (dayPart < static_cast<double>(kMinSeconds / kSecondsPerDay) - 1 ||
        dayPart > static_cast<double>(kMaxSeconds / kSecondsPerDay) + 1)
        return false;
    // A fraction that rounds up to 86400 carries into the next day: 1.999999 becomes day 2 at
    // 00:00.
    auto tod = static_cast<std::int64_t>(std::llround(frac * kSecondsPerDay));
    seconds = static_cast<std::int64_t>(dayPart) * kSecondsPerDay + tod;
    // -0.25 lies on day 0 just as 0.25 does.
    return seconds >= kMinSeconds && seconds <= kMaxSeconds;
}

std::int64_t RoundSeconds(double days) {
    return static_cast<std::int64_t>(std::llround(days * kSecondsPerDay));
}

} // namespace

CDateTimeSpan CDateTimeSpan::FromParts(std::int64_t days, int hours, int minutes, int seconds) {
    return FromSeconds(days * kSecondsPerDay + hours * 3600LL + minutes * 60LL + seconds);
}

CDateTimeSpan CDateTimeSpan::FromSeconds(std::int64_t seconds) {
    return CDateTimeSpan{static_cast<double>(seconds) / kSecondsPerDay};
}

std::int64_t CDateTimeSpan::GetTotalSeconds() const {
    // A span that is not finite or reaches 1e9 days counts as 0, which keeps the rounding within
    // 64 bits.
    return std::isfinite(m_span) && std::fabs(m_span) < 1e9 ? RoundSeconds(m_span) : 0;
}
std::int64_t CDateTimeSpan::GetDays() const { return GetTotalSeconds() / kSecondsPerDay; }
int CDateTimeSpan::GetHours() const {
    // The remainder takes the sign of the span, so -90000 seconds read as -1 day and -1 hour.
    return static_cast<int>(GetTotalSeconds() % kSecondsPerDay / 3600);
}
int CDateTimeSpan::GetMinutes() const { return static_cast<int>(GetTotalSeconds() % 3600 / 60); }
int CDateTimeSpan::GetSeconds() const { return static_cast<int>(GetTotalSeconds() % 60); }

CDateTime CDateTime::FromParts(int year, int month, int day, int hour, int minute, int second) {
    // The month is tested before the day because DaysInMonth indexes its table with the month
    // unchecked.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return Invalid();
    const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                                            static_cast<unsigned>(day)) -
                              kEpochDays;
    return FromSeconds(days * kSecondsPerDay + hour * 3600LL + minute * 60LL + second);
}

CDateTime CDateTime::FromSeconds(std::int64_t seconds) {
    if (seconds < kMinSeconds || seconds > kMaxSeconds)
        return Invalid();
    return CDateTime{SecondsToAutomation(seconds), kDateTimeValid};
}

CDateTime CDateTime::Invalid() { return CDateTime{0.0, kDateTimeInvalid}; }

bool CDateTime::IsValid() const {
    std::int64_t s;
    return m_status == kDateTimeValid && AutomationToSeconds(m_dt, s);
}

std::int64_t CDateTime::ToSeconds() const {
    std::int64_t s = 0;
    // The status is not looked at here, so the result of Invalid(), with its day count of 0, gives
    // 0 just as the epoch does.
    return AutomationToSeconds(m_dt, s) ? s : 0;
}

bool CDateTime::GetParts(DateParts& p) const {
    std::int64_t s = 0;
    if (m_status != kDateTimeValid || !AutomationToSeconds(m_dt, s))
        return false;
    std::int64_t day = s / kSecondsPerDay;
    std::int64_t tod = s % kSecondsPerDay;
    if (tod < 0) {
        tod += kSecondsPerDay;
        --day;
    }
    CivilFromDays(day + kEpochDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(tod / 3600);
    p.minute = static_cast<int>(tod % 3600 / 60);
    p.second = static_cast<int>(tod % 60);
    return true;
}

std::string CDateTime::Format(const char* format) const {
    DateParts p;
    if (!GetParts(p))
        return {};
    std::string out;
    char buf[16];
    for (const char* c = format; *c; ++c) {
        // A lone % at the end of the format is copied; taking it as a code would step over the
        // terminator.
        if (*c != '%' || c[1] == '\0') {
            out += *c;
            continue;
        }
        ++c;
        switch (*c) {
        case 'Y': std::snprintf(buf, sizeof buf, "%04d", p.year); break;
        case 'm': std::snprintf(buf, sizeof buf, "%02d", p.month); break;
        case 'd': std::snprintf(buf, sizeof buf, "%02d", p.day); break;
        case 'H': std::snprintf(buf, sizeof buf, "%02d", p.hour); break;
        case 'M': std::snprintf(buf, sizeof buf, "%02d", p.minute); break;
        case 'S': std::snprintf(buf, sizeof buf, "%02d", p.second); break;
        case '%': std::snprintf(buf, sizeof buf, "%%"); break;
        default: std::snprintf(buf, sizeof buf, "%%%c", *c); break;
        }
        out += buf;
    }
    return out;
}

CDateTime CDateTime::operator+(const CDateTimeSpan& span) const {
    // The valid range covers about 3.6 million days, so a longer span could not end inside it. The
    // span is rounded to whole seconds before it is added.
    if (!IsValid() || !std::isfinite(span.m_span) || std::fabs(span.m_span) > 4e6)
        return Invalid();
    return FromSeconds(ToSeconds() + span.GetTotalSeconds());
}

CDateTime CDateTime::operator-(const CDateTimeSpan& span) const {
    return *this + CDateTimeSpan{-span.m_span};
}

CDateTimeSpan CDateTime::operator-(const CDateTime& other) const {
    return CDateTimeSpan::FromSeconds(ToSeconds() - other.ToSeconds());
}

int CDateTime::Compare(const CDateTime& o) const {
    const std::int64_t a = ToSeconds(), b = o.ToSeconds();
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool ParseDateTime(const std::string& text, CDateTime& out) {
    int y, mo, d, h, mi, s;
    char tail;
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return false;
    // sscanf alone would also accept blanks and signs inside a field, such as " 123" for the year.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (text[i] < '0' || text[i] > '9')
            return false;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6)
        return false;
    // A well-formed text with an impossible date, such as 2023-02-29, sets out to an invalid
    // value; a malformed one leaves it untouched.
    out = CDateTime::FromParts(y, mo, d, h, mi, s);
    return out.IsValid();
}

namespace {
// Seconds since the epoch of the date-time while frozen; INT64_MIN follows the
// system's local time.
constexpr std::int64_t kSystemClock = INT64_MIN;
std::atomic<std::int64_t> g_fixedSeconds{kSystemClock};

CDateTime SystemLocalNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return CDateTime::FromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
}
} // namespace

CDateTime CPlatformClock::Now() {
    // Loaded once, so that the test and the use see the same setting even if another thread
    // changes it.
    const std::int64_t fixed = g_fixedSeconds.load();
    return fixed == kSystemClock ? SystemLocalNow() : CDateTime::FromSeconds(fixed);
}

void CPlatformClock::SetFixed(const CDateTime& now) { g_fixedSeconds.store(now.ToSeconds()); }

void CPlatformClock::Advance(const CDateTimeSpan& span) {
    std::int64_t cur = g_fixedSeconds.load();
    std::int64_t next;
    do {
        // Advancing a running clock freezes it at the present time plus the span. When another
        // thread changes the setting in between, cur is reloaded and the sum is made again, so no
        // advance is lost.
        const std::int64_t base = cur == kSystemClock ? SystemLocalNow().ToSeconds() : cur;
        next = base + span.GetTotalSeconds();
    } while (!g_fixedSeconds.compare_exchange_weak(cur, next));
}

void CPlatformClock::UseSystem() { g_fixedSeconds.store(kSystemClock); }

} // namespace zur
