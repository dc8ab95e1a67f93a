/*
 * Checks date arithmetic on a day count held as a double, where whole days run from 1899-12-30 and
 * the fraction is the time of day. Values go through formatting, parsing, building from parts and
 * span arithmetic, and are compared as text or by the type's own equality, which absorbs rounding
 * in the double. The last test drives the process-wide clock, which is static state and so is
 * handed back to system time at its end.
 */
#include "platform/core/datetime.h"

#include <gtest/gtest.h>

using namespace zur;

TEST(DateTime, AutomationDayCountsAcrossTheEpochAndLeapYears) {
    struct Case {
        // Below zero the whole part counts back and the fraction still counts forward: -1.25 is
        // day -1 (12-29) plus 0.25 day, 06:00. So -0.5 names the same noon as 0.5 would.
        double dt;
        const char* text;
    } cases[] = {
        {0.0, "1899-12-30 00:00:00"},
        {1.0, "1899-12-31 00:00:00"},
        {-1.25, "1899-12-29 06:00:00"}, // the time counts away from zero
        {-0.5, "1899-12-30 12:00:00"},
        {2.0, "1900-01-01 00:00:00"},
        {60.0, "1900-02-28 00:00:00"},
        {61.0, "1900-03-01 00:00:00"}, // 1900 is no leap year
        {36585.0, "2000-02-29 00:00:00"},
        {39887.354224537, "2009-03-15 08:30:05"},
        {45352.4409722222, "2024-03-01 10:35:00"},
    };
    for (const Case& c : cases) {
        const CDateTime t{c.dt, kDateTimeValid};
        EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), c.text) << c.dt;
        CDateTime parsed;
        ASSERT_TRUE(ParseDateTime(c.text, parsed)) << c.text;
        // The literals are rounded decimals, 45352.4409722222 falling about 2 microseconds short
        // of 10:35:00, so this holds only while equality tolerates such differences.
        EXPECT_EQ(parsed, t) << c.text;
    }
}

TEST(DateTime, FromPartsRejectsImpossibleDates) {
    EXPECT_TRUE(CDateTime::FromParts(2024, 2, 29).IsValid());
    EXPECT_FALSE(CDateTime::FromParts(2023, 2, 29).IsValid());
    // A century year is a leap year only when divisible by 400.
    EXPECT_FALSE(CDateTime::FromParts(1900, 2, 29).IsValid());
    EXPECT_FALSE(CDateTime::FromParts(2024, 13, 1).IsValid());
    EXPECT_FALSE(CDateTime::FromParts(2024, 1, 1, 24).IsValid());
    EXPECT_FALSE(CDateTime::FromParts(10000, 1, 1).IsValid());
    EXPECT_EQ(CDateTime::Invalid().Format("%Y"), "");
    CDateTime out;
    for (const char* bad : {"2024-02-30 00:00:00", "2024-1-01 00:00:00", "2024-01-01T00:00:00",
                            "2024-01-01 00:00:0x", ""})
        EXPECT_FALSE(ParseDateTime(bad, out)) << bad;
}

TEST(DateTime, HourStepsStayOnWholeHours) {
    CDateTime t = CDateTime::FromParts(2024, 1, 1, 0, 0, 0);
    const CDateTimeSpan hour = CDateTimeSpan::FromParts(0, 1, 0, 0);
    for (int i = 0; i < 1000; ++i)
        t = t + hour;
    // 1000 hours are 41 days and 16 hours, which leads from January 1 to February 11.
    EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), "2024-02-11 16:00:00");
    // The same steps on the raw day count drift; the value never shows it.
    double raw = CDateTime::FromParts(2024, 1, 1).m_dt;
    // 1/24 has no exact binary form, so the sum may miss 11/24 slightly; cutting off instead of
    // rounding could then show 10:59:59.
    for (int i = 0; i < 11; ++i)
        raw += 1.0 / 24;
    EXPECT_EQ((CDateTime{raw, 0}).Format("%H:%M:%S"), "11:00:00");
}

TEST(DateTime, SpansAndComparisons) {
    const CDateTime a = CDateTime::FromParts(2024, 3, 1, 10, 35, 0);
    const CDateTime b = a - CDateTimeSpan::FromParts(365, 0, 0, 0);
    // February 29, 2024 lies between, so 365 days back reaches March 2, not March 1.
    EXPECT_EQ(b.Format("%Y-%m-%d %H:%M"), "2023-03-02 10:35");
    const CDateTimeSpan d = a - b;
    EXPECT_EQ(d.GetDays(), 365);
    const CDateTimeSpan s = CDateTimeSpan::FromParts(0, 2, 30, 15);
    EXPECT_EQ(s.GetHours(), 2);
    EXPECT_EQ(s.GetMinutes(), 30);
    EXPECT_EQ(s.GetSeconds(), 15);
    EXPECT_LT(b, a);
    // 1e-7 day is about 9 milliseconds.
    EXPECT_EQ(a, CDateTime(a.m_dt + 1e-7, 0)); // below half a second is the same time
    EXPECT_EQ(CDateTime::FromParts(2024, 12, 31, 23, 59, 59).Format("100%%: %Y/%m/%d"),
              "100%: 2024/12/31");
}

TEST(Clock, FixedClockMovesOnlyWhenTold) {
    const CDateTime t = CDateTime::FromParts(2024, 3, 1, 10, 37, 42);
    CPlatformClock::SetFixed(t);
    EXPECT_EQ(CPlatformClock::Now(), t);
    CPlatformClock::Advance(CDateTimeSpan::FromParts(0, 0, 5, 0));
    EXPECT_EQ(CPlatformClock::Now().Format("%H:%M:%S"), "10:42:42");
    // A negative span moves the fixed clock back.
    CPlatformClock::Advance(CDateTimeSpan::FromParts(0, 0, -10, 0));
    EXPECT_EQ(CPlatformClock::Now().Format("%H:%M:%S"), "10:32:42");
    CPlatformClock::UseSystem();
    EXPECT_TRUE(CPlatformClock::Now().IsValid());
}
