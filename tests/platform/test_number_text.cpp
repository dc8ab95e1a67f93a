// The number texts are the C locale's printf and strtod forms, and stay so
// when the process runs under a locale whose decimal point is a comma.
#include "platform/core/number_text.h"
#include "tests/support/decimal_comma_locale.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

using namespace zur;
using kestotest::CDecimalCommaLocale;

namespace {

// The longest text asked of it is -DBL_MAX under "%#.3f": a sign, 309 digits, the point and three
// decimals, 314 characters, so 512 bytes hold it with the terminating zero. A wider format would
// be cut by snprintf without a sign of it.
std::string Printf(const char* format, double v) {
    char text[512];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string PrintfInt(const char* format, long long v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Copies the bytes because reading an integer through a double pointer would break the aliasing
// rules. Any pattern is allowed, so subnormals, infinities and NaNs with odd payloads come out as
// well.
double FromBits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

float FloatFromBits(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Every form that %g has (plain, exponent either way, the switch-over points
// and their rounding), the ends of double's range, the specials, the float
// values that samples carry widened to double, then random bit patterns of
// both widths and random values with one decimal, as the acquisition makes.
std::vector<double> Values() {
    // Widening shows digits that the decimal literal did not have: 0.1f becomes 0.10000000149...,
    // and 16777217.0f is already 16777216, since a float has 24 bits of precision.
    const float floats[] = {3.14159274f, 25.5f,       -7.25f,  0.1f,     1e-05f,
                            1234567.0f,  16777217.0f, 3.4e38f, -3.4e38f, 1.17549435e-38f,
                            1.4e-45f,    0.3f,        99.9f};
    // The neighbours matter here. With six significant digits 999999.0 stays "999999" but 999999.5
    // rounds up to "1e+06"; 9.99999e-5 keeps its exponent while 0.000099999951 rounds to "0.0001",
    // so the form has to be chosen after rounding. 1234565.0 and 1234575.0 are exact ties, which
    // go to the even digit: 1.23456e+06 and 1.23458e+06.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  25.5,
                                  -25.5,
                                  100.0,
                                  1e-5,
                                  1e-4,
                                  0.00012345,
                                  9.99999e-5,
                                  0.000099999951,
                                  123456.0,
                                  999999.0,
                                  999999.5,
                                  1000000.0,
                                  1234565.0,
                                  1234575.0,
                                  0.5,
                                  2.5e-5,
                                  1e100,
                                  -1e-100,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  DBL_MIN,
                                  DBL_TRUE_MIN,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::nan(""),
                                  -std::nan("")};
    for (const float f : floats)
        values.push_back(static_cast<double>(f));
    // The seed is fixed and the standard prescribes this generator's sequence, so a failing value
    // turns up again on the next run, and repeated calls of Values agree.
    std::mt19937_64 random(20240301);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(FromBits(random()));
        values.push_back(static_cast<double>(FloatFromBits(static_cast<std::uint32_t>(random()))));
        // The remainder is 0 to 2000000, so tenths runs from -1000000 to 1000000 and the value
        // from -100000.0 to 100000.0. The cast to a signed type comes before the subtraction,
        // which would otherwise wrap for remainders below 1000000.
        const auto tenths = static_cast<std::int64_t>(random() % 2000001) - 1000000;
        values.push_back(static_cast<double>(static_cast<float>(tenths / 10.0)));
    }
    return values;
}

// Four parallel columns: entry i of each belongs to entry i of the values they were made from.
struct CTexts {
    std::vector<std::string> general, fixed0, fixed1, fixed3;
};

CTexts HelperTexts(const std::vector<double>& values) {
    CTexts t;
    for (const double v : values) {
        t.general.push_back(FormatGeneral(v));
        t.fixed0.push_back(FormatFixed(v, 0));
        t.fixed1.push_back(FormatFixed(v, 1));
        t.fixed3.push_back(FormatFixed(v, 3));
    }
    return t;
}

CTexts PrintfTexts(const std::vector<double>& values) {
    CTexts t;
    for (const double v : values) {
        t.general.push_back(Printf("%g", v));
        // The '#' flag keeps the decimal point even with no decimals, so 38 gives "38." and not
        // "38", which is the form FormatFixed has to match.
        t.fixed0.push_back(Printf("%#.0f", v));
        t.fixed1.push_back(Printf("%#.1f", v));
        t.fixed3.push_back(Printf("%#.3f", v));
    }
    return t;
}

// Indexes got and want by the positions in values without checking their sizes, so both must have
// been built from this same vector. It stops after ten differing values, which keeps a general
// breakage from printing some sixty thousand lines.
void ExpectSameTexts(const std::vector<double>& values, const CTexts& got, const CTexts& want) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < values.size() && shown < 10; ++i) {
        // Comparing texts, not numbers, tells "-0" from "0" and lets NaN be compared at all.
        const bool same = got.general[i] == want.general[i] && got.fixed0[i] == want.fixed0[i] &&
                          got.fixed1[i] == want.fixed1[i] && got.fixed3[i] == want.fixed3[i];
        if (!same) {
            ++shown;
            // "%a" names the value exactly in hexadecimal, where "%g" could print the same text
            // for two different doubles. After it come the pairs, got before want.
            ADD_FAILURE() << Printf("%a", values[i]) << ": " << got.general[i] << " / "
                          << want.general[i] << ", " << got.fixed0[i] << " / " << want.fixed0[i]
                          << ", " << got.fixed1[i] << " / " << want.fixed1[i] << ", "
                          << got.fixed3[i] << " / " << want.fixed3[i];
        }
    }
}

// The two minimum values are here because their magnitude does not fit the same signed type, so
// formatting by negating first would overflow.
const std::vector<long long> kIntegers = {
    0, 1, -1, 5, -5, 42, -42, 100, 2009, INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN, 1000000, -1000000};

// Texts that strtod reads whole in the C locale and ParseDecimal takes, and
// texts it refuses: blanks, other forms, partial numbers, out of range.
const char* const kDecimals[] = {"25.5",
                                 "-25.5",
                                 "+7",
                                 "0",
                                 "-0",
                                 ".5",
                                 "5.",
                                 "-.5",
                                 "1e3",
                                 "1E-3",
                                 "1e+3",
                                 "00012.5",
                                 "3.14159",
                                 "1e-05",
                                 "1.23457e+06",
                                 "1.7976931348623157e308",
                                 "2.2250738585072014e-308"};
// strtod itself would read several of these: "0x10", "inf", "nan", or the "12" of "12abc".
// "1e-310" is refused because it lies below DBL_MIN, while 2.2250738585072014e-308, which is
// DBL_MIN, is among the accepted texts.
const char* const kNotDecimals[] = {
    "",         " 1",    "1 ",     "25,5",   ".",      "+",     "-",    "1e",   "1e+",
    "e5",       "1.2.3", "--1",    "+-1",    "0x10",   "0x1p3", "inf",  "-inf", "nan",
    "infinity", "1e309", "-1e309", "1e-400", "1e-310", "1,5e3", "12abc"};

// Back to the C locale at the end of a scope.
struct CBackToC {
    // As a destructor it also runs when a failed ASSERT leaves the test early. The locale belongs
    // to the whole process, so a comma left behind would reach the tests that follow.
    ~CBackToC() { std::setlocale(LC_ALL, "C"); }
};

} // namespace

TEST(NumberText, AgreesWithTheCLocalesPrintf) {
    ASSERT_STREQ(std::localeconv()->decimal_point, ".") << "the program starts in the C locale";
    const std::vector<double> values = Values();
    ExpectSameTexts(values, HelperTexts(values), PrintfTexts(values));
    // A few written out, so that the rule shows without printf.
    const struct {
        double value;
        const char* general;
        const char* fixed1;
    } known[] = {{25.5, "25.5", "25.5"},
                 {-0.0, "-0", "-0.0"},
                 {1e-5, "1e-05", "0.0"},
                 {1234567.0, "1.23457e+06", "1234567.0"},
                 {static_cast<double>(3.14159274f), "3.14159", "3.1"},
                 {37.5, "37.5", "37.5"},
                 {100.0, "100", "100.0"}};
    for (const auto& k : known) {
        EXPECT_EQ(FormatGeneral(k.value), k.general);
        EXPECT_EQ(FormatFixed(k.value, 1), k.fixed1);
    }
    EXPECT_EQ(FormatFixed(38.0, 0), "38.");
}

// The width counts the sign and never cuts: for width 5, -5 gives "-0005" and 1000000 stays whole;
// for width 2, 5 gives "05" and -5 stays "-5".
TEST(NumberText, IntegersAgreeWithPercentD) {
    for (const long long v : kIntegers) {
        EXPECT_EQ(FormatInteger(v), PrintfInt("%lld", v));
        EXPECT_EQ(FormatInteger(v, 2), PrintfInt("%02lld", v));
        EXPECT_EQ(FormatInteger(v, 5), PrintfInt("%05lld", v));
    }
}

TEST(NumberText, ParseDecimalTakesTheCFormWholeAndNothingElse) {
    for (const char* text : kDecimals) {
        // No text in kDecimals means -1, so a call that returned true without storing a result
        // would show.
        double v = -1;
        EXPECT_TRUE(ParseDecimal(text, v)) << text;
        EXPECT_EQ(v, std::strtod(text, nullptr)) << text;
    }
    for (const char* text : kNotDecimals) {
        double v = -1;
        EXPECT_FALSE(ParseDecimal(text, v)) << text;
        EXPECT_EQ(v, -1) << text << ": left alone";
    }
    // What FormatGeneral writes reads back as strtod reads it, and is refused
    // where strtod finds it out of range.
    for (const double v : Values()) {
        // Infinities and NaNs are written as "inf" and "nan", which ParseDecimal refuses by rule.
        if (!std::isfinite(v))
            continue;
        const std::string text = FormatGeneral(v);
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would be taken for a new error.
        errno = 0;
        const double want = std::strtod(text.c_str(), nullptr);
        // Six digits can push a value out of range: DBL_MIN is written "2.22507e-308", slightly
        // below DBL_MIN itself, and strtod may then report ERANGE. The expectation therefore comes
        // from strtod and not from the value.
        const bool inRange = errno == 0;
        double back = 0;
        ASSERT_EQ(ParseDecimal(text, back), inRange) << text;
        if (inRange) {
            ASSERT_EQ(back, want) << text;
        }
    }
}

TEST(NumberText, ParseIntegerAndLeadingInteger) {
    const struct {
        const char* text;
        bool whole;
        std::int64_t value;
    } whole[] = {{"12", true, 12},
                 {"-5", true, -5},
                 {"+7", true, 7},
                 {"9223372036854775807", true, LLONG_MAX},
                 {"-9223372036854775808", true, LLONG_MIN},
                 {"9223372036854775808", false, 0},
                 {"", false, 0},
                 {"-", false, 0},
                 {"+-5", false, 0},
                 {" 5", false, 0},
                 {"1.5", false, 0},
                 {"0x10", false, 0}};
    for (const auto& c : whole) {
        // -99 is no result in the table; after a refusal it must still be there.
        std::int64_t v = -99;
        EXPECT_EQ(ParseInteger(c.text, v), c.whole) << c.text;
        EXPECT_EQ(v, c.whole ? c.value : -99) << c.text;
    }
    // Where atoi's result is defined, the same; beyond int's range atoi has
    // none, and the run of digits keeps its sign.
    for (const char* text : {"1", "0", "2", "-3", " 7x", "\t\n+12", "abc", "", "- 5", "0x1", "00",
                             "12abc", "-0", "2147483647", "-2147483648"})
        EXPECT_EQ(LeadingInteger(text), std::atoi(text)) << text;
    // 4294967296 is 2 to the 32nd, beyond int but kept in full here. The longer runs of digits
    // stop at the 64-bit limits in place of wrapping.
    EXPECT_EQ(LeadingInteger("4294967296"), 4294967296LL);
    EXPECT_EQ(LeadingInteger("99999999999999999999999"), LLONG_MAX);
    EXPECT_EQ(LeadingInteger("-99999999999999999999999"), LLONG_MIN);
    EXPECT_EQ(LeadingInteger("-9223372036854775808"), LLONG_MIN);
}

TEST(NumberText, UnderADecimalCommaLocaleTheTextsStayTheCLocales) {
    const std::vector<double> values = Values();
    // The reference texts must be made before the switch below, while the process is still in the
    // C locale.
    const CTexts inC = HelperTexts(values);
    std::vector<std::string> integers;
    for (const long long v : kIntegers)
        integers.push_back(FormatInteger(v) + FormatInteger(v, 5));

    const CDecimalCommaLocale commaLocale;
    ASSERT_FALSE(commaLocale.Name().empty()) << commaLocale.Error();
    // Set up before Use, so that a failed assertion after the switch still goes back to "C". Being
    // declared after commaLocale, it is destroyed first, and the locale is left before that object
    // goes.
    const CBackToC backToC;
    ASSERT_TRUE(commaLocale.Use()) << commaLocale.Name();
    // printf itself has changed: without that this case would show nothing.
    ASSERT_EQ(Printf("%g", 25.5), "25,5");
    // strtod now stops at the '.', which is no longer its decimal point, and returns 25.
    ASSERT_EQ(std::strtod("25.5", nullptr), 25.0);

    // Compared with the texts saved earlier, since printf can no longer supply the C forms.
    ExpectSameTexts(values, HelperTexts(values), inC);
    for (std::size_t i = 0; i < kIntegers.size(); ++i)
        EXPECT_EQ(FormatInteger(kIntegers[i]) + FormatInteger(kIntegers[i], 5), integers[i]);
    double v = 0;
    EXPECT_TRUE(ParseDecimal("25.5", v));
    EXPECT_EQ(v, 25.5);
    EXPECT_TRUE(ParseDecimal("-1.5e-3", v));
    EXPECT_EQ(v, -1.5e-3);
    // The comma stays refused even though it is now the locale's own decimal point.
    EXPECT_FALSE(ParseDecimal("25,5", v));
    EXPECT_EQ(LeadingInteger(" 7x"), 7);
}
