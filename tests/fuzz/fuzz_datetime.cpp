// Date-time texts and day counts: parsing and formatting agree, conversions
// never leave the valid range unnoticed, and nothing crashes.
#include "platform/core/datetime.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    zur::CDateTime t;
    // Parsing may accept a text only in the exact form that Format writes; a rejected text is no
    // failure.
    if (zur::ParseDateTime(text, t) && t.Format("%Y-%m-%d %H:%M:%S") != text)
        std::abort();
    if (size >= 12) {
        zur::CDateTime raw;
        std::memcpy(&raw.m_dt, data, 8);
        std::memcpy(&raw.m_status, data + 8, 4);
        const std::string f = raw.Format("%Y-%m-%d %H:%M:%S");
        if (raw.IsValid()) {
            zur::CDateTime back;
            if (!zur::ParseDateTime(f, back) || back != raw)
                std::abort();
            std::int64_t step;
            // From 20 bytes on, the step has bytes 12 to 19 to itself; shorter input reuses the
            // first 8, so the copy stays inside the data.
            std::memcpy(&step, data + (size >= 20 ? 12 : 0), sizeof step);
            // The remainder keeps the sign and bounds the step to 399999999999 seconds either way.
            // A sum can still leave the valid range, and then the difference is not checked.
            const zur::CDateTime moved = raw + zur::CDateTimeSpan::FromSeconds(step % 400000000000);
            if (moved.IsValid() && (moved - raw).GetTotalSeconds() != step % 400000000000)
                std::abort();
        } else if (!f.empty()) {
            std::abort();
        }
    }
    return 0;
}
