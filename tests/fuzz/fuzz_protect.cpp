// A stored password changed in any way never opens to anything, and the
// decoder never crashes on any text.
#include "platform/core/protect.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/fuzz-protect-XXXXXX";
    ::setenv("XDG_CONFIG_HOME", ::mkdtemp(dir), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string good = [] {
        std::string s;
        if (!zur::ProtectSecret("control-room", s))
            std::abort();
        return s;
    }();
    std::string clear;
    // As a whole stored text.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    if (zur::UnprotectSecret(raw, clear) == zur::UnprotectStatus::Opened && raw != good)
        std::abort();
    // As edits of a good one: (position, byte) pairs.
    std::string mutated = good;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        mutated[data[i] % mutated.size()] = static_cast<char>(data[i + 1]);
    if (size % 2)
        mutated.resize(data[size - 1] % (mutated.size() + 1));
    if (mutated != good &&
        zur::UnprotectSecret(mutated, clear) == zur::UnprotectStatus::Opened)
        std::abort();
    return 0;
}
