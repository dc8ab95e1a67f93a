// Initialisation files: "[section]" lines opening sections of "key=value" lines.
// Names match without regard to ASCII letter case; values are bytes and pass
// unchanged (UTF-8 and GBK alike). Writes change only the line they are about
// and replace the file atomically, so a crash never leaves half a file behind.
#pragma once

#include <cstddef>
#include <string>

namespace zur {

// Anything larger is not an initialisation file of ours: reads give the
// default, writes refuse rather than rewrite it.
constexpr std::size_t kProfileMaxFileSize = 16u * 1024u * 1024u;

enum class ProfileFileMode {
    Normal, // a new file gets 0644, an existing one keeps its mode
    Secret, // a new file gets 0600, an existing one loses its group/other bits
};

// Delivers the stored value (or defaultValue when the file, the section or the
// key is missing or the file cannot be read) into buffer, cut to capacity - 1
// bytes and always zero-terminated when capacity > 0. Returns the number of
// bytes delivered without the terminating zero. Blanks around keys and values
// are not part of them.
std::size_t GetProfileString(const std::string& path, const std::string& section,
                             const std::string& key, const std::string& defaultValue, char* buffer,
                             std::size_t capacity);

// The same lookup without a capacity: the value (or defaultValue) whole, for
// values whose stored form may be longer than what their reader keeps of what
// they stand for (a protected secret). Returns value.size(). Out of memory
// gives the default, as above, or an empty value when not even that fits.
std::size_t GetProfileString(const std::string& path, const std::string& section,
                             const std::string& key, const std::string& defaultValue,
                             std::string& value);

// Replaces the value of the first matching key of the first matching section,
// or adds the key to that section, or adds the section at the end, or creates
// the file; every other byte of the file stays as it was. A symbolic link at
// path is written through, so the link survives. Returns false, leaving the
// file untouched, when the value holds CR or LF, when a name cannot be written
// so that it reads back (empty, blanks at either end, line breaks, a key with
// '=' or starting with '[', ';' or '#'), or on any failure of the file system.
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, ProfileFileMode mode = ProfileFileMode::Normal);

} // namespace zur
