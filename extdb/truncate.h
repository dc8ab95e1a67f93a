// Truncation toward zero into the 32-bit range: the cycle that both workers
// write beside a sample's value, and the bar's pixel and percent values.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// A value beyond the range stays at its end and not-a-number gives 0: a plain
// conversion of either would be undefined.
inline std::int32_t TruncateToInt32(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// The cycle of a sample: its value truncated toward zero.
inline std::int32_t CycleOfValue(float value) {
    return TruncateToInt32(static_cast<double>(value));
}
