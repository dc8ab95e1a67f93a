// Any file content, then a write of one key: the write either refuses and
// leaves the file as it was, or a read gives the value back; reading never
// crashes.
#include "platform/core/profile.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {
std::string Dir() {
    static std::string dir = [] {
        char t[] = "/tmp/fuzz-profile-XXXXXX";
        return std::string(::mkdtemp(t));
    }();
    return dir;
}
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input: section \0 key \0 value \0 file content.
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t a = in.find('\0'), b, c;
    if (a == std::string::npos || (b = in.find('\0', a + 1)) == std::string::npos ||
        (c = in.find('\0', b + 1)) == std::string::npos)
        return 0;
    const std::string section = in.substr(0, a), key = in.substr(a + 1, b - a - 1);
    const std::string value = in.substr(b + 1, c - b - 1), content = in.substr(c + 1);
    const std::string path = Dir() + "/f.ini";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    char buf[200];
    zur::GetProfileString(path, section, key, "d", buf, sizeof buf);
    if (zur::WriteProfileString(path, section, key, value)) {
        const std::size_t n = zur::GetProfileString(path, section, key, "", buf, sizeof buf);
        // Values read back trimmed of blanks and cut to the capacity.
        std::string expect = value;
        while (!expect.empty() && (expect.back() == ' ' || expect.back() == '\t'))
            expect.pop_back();
        std::size_t lead = 0;
        while (lead < expect.size() && (expect[lead] == ' ' || expect[lead] == '\t'))
            ++lead;
        expect = expect.substr(lead).substr(0, sizeof buf - 1);
        if (std::string(buf, n) != expect)
            std::abort();
    } else if (Slurp(path) != content) {
        std::abort();
    }
    return 0;
}
