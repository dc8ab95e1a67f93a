// The id of a list row text: positive only when the text ends in "(digits)",
// and then the value of exactly those digits.
#include "host/zurbase.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int id = GetIDFromNameID(text);
    if (id < 0)
        std::abort();
    if (id == 0)
        return 0;
    const std::size_t open = text.rfind('(');
    if (open == std::string::npos || text.back() != ')')
        std::abort();
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(digits) != id)
        std::abort();
    return 0;
}
