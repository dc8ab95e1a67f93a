// Calendar date-time of the platform: the 12-byte value that host records carry
// (an automation day count from 1899-12-30 00:00 plus a status), second
// resolution, spans, formatting, and the local "now" behind a settable clock.
#pragma once

#include <cstdint>
#include <string>

namespace zur {

constexpr std::int32_t kDateTimeValid = 0;
constexpr std::int32_t kDateTimeInvalid = 1;

// A span of time; the whole of it is a day count, like the date-time itself.
struct CDateTimeSpan {
    double m_span = 0.0;

    static CDateTimeSpan FromParts(std::int64_t days, int hours, int minutes, int seconds);
    static CDateTimeSpan FromSeconds(std::int64_t seconds);

    double GetTotalDays() const { return m_span; }
    // Whole seconds, rounded to the nearest; components below follow from it.
    std::int64_t GetTotalSeconds() const;
    std::int64_t GetDays() const;
    int GetHours() const;
    int GetMinutes() const;
    int GetSeconds() const;
};

struct DateParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

#pragma pack(push, 4)
// Laid out exactly as the host's records carry it: 8-byte day count, 4-byte status.
struct CDateTime {
    double m_dt = 0.0;
    std::int32_t m_status = kDateTimeValid;

    // Years 100 to 9999, like the automation date; anything else is invalid.
    static CDateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                               int second = 0);
    // Seconds relative to 1899-12-30 00:00.
    static CDateTime FromSeconds(std::int64_t seconds);
    static CDateTime Invalid();

    bool IsValid() const;
    // Rounded to the nearest second; only meaningful when IsValid().
    std::int64_t ToSeconds() const;
    bool GetParts(DateParts& parts) const;

    // Supports %Y %m %d %H %M %S and %%; other characters are copied. An invalid
    // value formats as the empty text.
    std::string Format(const char* format) const;

    CDateTime operator+(const CDateTimeSpan& span) const;
    CDateTime operator-(const CDateTimeSpan& span) const;
    CDateTimeSpan operator-(const CDateTime& other) const;
    bool operator==(const CDateTime& o) const { return Compare(o) == 0; }
    bool operator!=(const CDateTime& o) const { return Compare(o) != 0; }
    bool operator<(const CDateTime& o) const { return Compare(o) < 0; }
    bool operator<=(const CDateTime& o) const { return Compare(o) <= 0; }
    bool operator>(const CDateTime& o) const { return Compare(o) > 0; }
    bool operator>=(const CDateTime& o) const { return Compare(o) >= 0; }

private:
    int Compare(const CDateTime& o) const;
};
#pragma pack(pop)

static_assert(sizeof(CDateTime) == 12, "host records carry the date-time in 12 bytes");

// Parses "YYYY-MM-DD HH:MM:SS"; false on anything else or an impossible date.
bool ParseDateTime(const std::string& text, CDateTime& out);

// The platform clock: every "now" of the system comes from here, so that tests
// can freeze it and move it (also backwards).
class CPlatformClock {
public:
    static CDateTime Now();
    static void SetFixed(const CDateTime& now);
    static void Advance(const CDateTimeSpan& span);
    static void UseSystem();
};

} // namespace zur
