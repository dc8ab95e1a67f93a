// Numbers as text in the one form that statements, files and fixed captions
// use: the C locale's, whatever locale the process runs under. A host with
// windows runs under the operator's locale (the toolkit takes it from the
// environment when it starts), and there the printf family and strtod give
// and take a decimal comma: 25.5 would reach a statement as "25,5", and a
// "25.5" read back would stop at the point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zur {

// What printf's "%g" gives in the C locale: six significant digits, trailing
// zeros and a trailing point dropped, the exponent form (at least two
// exponent digits) below 1e-4 and from 1e6 on. "-0" for negative zero, "inf",
// "-inf", "nan" and "-nan" as glibc writes them.
std::string FormatGeneral(double value);

// "%d": decimal, a minus sign when negative.
std::string FormatInteger(std::int64_t value);
// "%0<width>d": zeros after the sign up to `width` characters in all.
std::string FormatInteger(std::int64_t value, int width);

// "%#.<decimals>f": `decimals` digits after the point, and the point even
// when there are none. Infinity and not-a-number as in FormatGeneral.
std::string FormatFixed(double value, int decimals);

// True when the whole of `text` is a decimal number in the C form, stored in
// `out`: an optional sign, digits with at most one point and at least one
// digit, an optional exponent (e or E, an optional sign, digits). Blanks,
// hexadecimal, infinity and not-a-number forms are no number here: such a
// text never reaches a statement. False, leaving `out` alone, also when the
// value lies beyond double's range, too large or so small that only a
// subnormal number or zero stands for it (where strtod sets ERANGE).
bool ParseDecimal(std::string_view text, double& out);

// True when the whole of `text` is an optional sign and decimal digits
// within the 64-bit range, stored in `out`.
bool ParseInteger(std::string_view text, std::int64_t& out);

// The integer at the start of `text` as atoi reads it in the C locale:
// white space skipped, an optional sign, digits up to the first non-digit;
// no digits give 0. Beyond the 64-bit range it stays at the range's end, so a
// long run of digits is never mistaken for zero.
std::int64_t LeadingInteger(std::string_view text);

} // namespace zur
