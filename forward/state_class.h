// The state class of a sample, which decides whether the forwarding worker
// writes it. Header only: the host's acquisition counts abnormal samples and
// its check of what was written skips them by the same rule.
#pragma once

#include <cstdint>

// (state mod 10000) div 1000, truncating.
inline std::int32_t StateClass(std::int32_t state) {
    return (state % 10000) / 1000;
}

// A class above 2: left out unless SAVEDATA asks for abnormal samples too.
inline bool IsAbnormalState(std::int32_t state) {
    return StateClass(state) > 2;
}
