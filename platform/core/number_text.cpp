/*
 * Writes and reads numbers with std::to_chars and std::from_chars, which ignore the process
 * locale. The formatters fill a local buffer large enough for the longest result and return it as
 * a string. The strict parsers check the form of the whole text first, then convert, and store the
 * result only on success. LeadingInteger is the lenient reader: it stops at the first non-digit
 * and clamps instead of failing.
 */
#include "platform/core/number_text.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

namespace zur {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits from `at` on; the position after the last one.
std::size_t SkipDigits(std::string_view text, std::size_t at) {
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    return at;
}

// Digits on both sides of the point are counted together, so "5." and ".5" pass while "." fails.
// An exponent mark needs digits after it, so "1e" fails too.
bool IsDecimalForm(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    const std::size_t whole = SkipDigits(text, at);
    std::size_t digits = whole - at;
    at = whole;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction = SkipDigits(text, at + 1);
        digits += fraction - (at + 1);
        at = fraction;
    }
    if (digits == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        const std::size_t exponent = SkipDigits(text, at);
        if (exponent == at)
            return false;
        at = exponent;
    }
    return at == text.size();
}

} // namespace

std::string FormatGeneral(double value) {
    // The longest is "-1.23457e+308".
    std::array<char, 32> text;
    const auto r =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::general, 6);
    return std::string(text.data(), r.ptr);
}

std::string FormatInteger(std::int64_t value) {
    std::array<char, 24> text;
    const auto r = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), r.ptr);
}

std::string FormatInteger(std::int64_t value, int width) {
    std::string text = FormatInteger(value);
    // The zeros go in after a minus sign: -5 with width 4 becomes "-005". A text already that long
    // is not cut.
    if (width > 0 && text.size() < static_cast<std::size_t>(width))
        text.insert(value < 0 ? 1 : 0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

std::string FormatFixed(double value, int decimals) {
    if (decimals < 0)
        decimals = 0;
    // Up to 309 digits before the point, a sign and the point itself.
    std::string text(static_cast<std::size_t>(decimals) + 320, '\0');
    const auto r = std::to_chars(text.data(), text.data() + text.size(), value,
                                 std::chars_format::fixed, decimals);
    text.resize(static_cast<std::size_t>(r.ptr - text.data()));
    // With no decimals to_chars leaves out the point, so 12 gets it here and becomes "12.";
    // infinity and not-a-number stay without one.
    if (decimals == 0 && std::isfinite(value))
        text += '.';
    return text;
}

bool ParseDecimal(std::string_view text, double& out) {
    // from_chars would accept "inf" and "nan", so the form is checked first. This also guarantees
    // a non-empty text for front() below; from_chars itself takes no leading plus.
    if (!IsDecimalForm(text))
        return false;
    if (text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    // from_chars may return a subnormal such as 1e-310 without an error, so it is refused here; a
    // true zero passes.
    if (value != 0 && std::fabs(value) < DBL_MIN)
        return false;
    out = value;
    return true;
}

bool ParseInteger(std::string_view text, std::int64_t& out) {
    const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // The first test refuses both an empty text and a lone sign, which makes reading text[0] below
    // valid.
    if (sign == text.size() || SkipDigits(text, sign) != text.size())
        return false;
    if (text[0] == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    out = value;
    return true;
}

std::int64_t LeadingInteger(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // Gathered on the negative side, which holds the larger magnitude.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        const int digit = text[at] - '0';
        // Tests for overflow before multiplying. With value at -922337203685477580, a digit 8
        // still fits and gives exactly kLowest, while for a 9 the bound is -922337203685477579 and
        // the value is clamped.
        if (value < (kLowest + digit) / 10) {
            value = kLowest;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // kLowest has no positive counterpart in 64 bits, so negating it would overflow.
    return value == kLowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

} // namespace zur
