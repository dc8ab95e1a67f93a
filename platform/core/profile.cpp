#include "platform/core/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zur {

namespace {

class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd = -1) : m_fd(fd) {}
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    ~CFileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    void Reset(int fd) {
        Close();
        m_fd = fd;
    }
    // A failing close can be the first report of a failed write, so the
    // writer needs to see it.
    bool Close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// The temporary file of a write: it disappears again unless it was renamed
// over the target.
class CTempFile {
public:
    CTempFile() = default;
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    ~CTempFile() {
        m_fd.Close();
        if (!m_path.empty() && !m_committed)
            ::unlink(m_path.c_str());
    }

    bool Create(const std::string& directory, const std::string& baseName) {
        std::string pattern = directory + "/." + baseName + ".XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        m_path = pattern;
        m_fd.Reset(fd);
        return true;
    }

    int Get() const { return m_fd.Get(); }
    bool Close() { return m_fd.Close(); }
    bool RenameTo(const std::string& target) {
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_committed = true;
        return true;
    }

private:
    CFileDescriptor m_fd;
    std::string m_path;
    bool m_committed = false;
};

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadWholeFile(const std::string& path, bool noFollow, std::string& content,
                         struct stat& info) {
    // Non-blocking so that a FIFO in the way cannot hang the open; the type
    // check below refuses it anyway.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (noFollow)
        flags |= O_NOFOLLOW;
    CFileDescriptor fd(::open(path.c_str(), flags));
    if (!fd.IsValid())
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadResult::Failed;
    if (static_cast<unsigned long long>(info.st_size) > kProfileMaxFileSize)
        return ReadResult::Failed;
    content.clear();
    content.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        // The file may have grown since fstat.
        if (content.size() + static_cast<std::size_t>(n) > kProfileMaxFileSize)
            return ReadResult::Failed;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return ReadResult::Ok;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    std::size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

struct ProfileLine {
    std::size_t m_begin = 0;
    std::size_t m_contentEnd = 0; // before the line break (and its CR)
    std::size_t m_end = 0;        // after the line break
    bool m_terminated = false;
    bool m_crlf = false;
};

// Walks the lines without keeping them: a file of nothing but line breaks
// would otherwise cost far more memory than its size.
class CLineCursor {
public:
    explicit CLineCursor(std::string_view text) : m_text(text) {
        // A byte order mark in front would hide the first section.
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF")
            m_pos = 3;
    }

    bool Next(ProfileLine& line) {
        if (m_pos >= m_text.size())
            return false;
        line.m_begin = m_pos;
        const std::size_t newline = m_text.find('\n', m_pos);
        line.m_terminated = newline != std::string_view::npos;
        std::size_t contentEnd = line.m_terminated ? newline : m_text.size();
        line.m_end = line.m_terminated ? newline + 1 : m_text.size();
        line.m_crlf = contentEnd > m_pos && m_text[contentEnd - 1] == '\r';
        if (line.m_crlf)
            --contentEnd;
        line.m_contentEnd = contentEnd;
        m_pos = line.m_end;
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

enum class LineKind { Blank, Comment, Section, Entry, Other };

struct LineMeaning {
    LineKind m_kind = LineKind::Other;
    std::string_view m_name; // section or key name
    std::string_view m_value;
};

LineMeaning Classify(std::string_view content) {
    LineMeaning meaning;
    const std::string_view trimmed = Trim(content);
    if (trimmed.empty()) {
        meaning.m_kind = LineKind::Blank;
    } else if (trimmed.front() == ';' || trimmed.front() == '#') {
        meaning.m_kind = LineKind::Comment;
    } else if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        meaning.m_kind = LineKind::Section;
        meaning.m_name = Trim(trimmed.substr(1, trimmed.size() - 2));
    } else if (const std::size_t eq = trimmed.find('='); eq != std::string_view::npos) {
        const std::string_view key = Trim(trimmed.substr(0, eq));
        if (!key.empty()) {
            meaning.m_kind = LineKind::Entry;
            meaning.m_name = key;
            meaning.m_value = Trim(trimmed.substr(eq + 1));
        }
    }
    return meaning;
}

// Only the first section of a name counts; a later one of the same name is
// invisible, so that reads and writes agree on which line is meant.
bool FindValue(std::string_view text, const std::string& section, const std::string& key,
               std::string_view& value) {
    CLineCursor cursor(text);
    ProfileLine line;
    bool inSection = false;
    while (cursor.Next(line)) {
        const LineMeaning meaning =
            Classify(text.substr(line.m_begin, line.m_contentEnd - line.m_begin));
        if (meaning.m_kind == LineKind::Section) {
            if (inSection)
                return false;
            inSection = EqualsNoCase(meaning.m_name, section);
        } else if (inSection && meaning.m_kind == LineKind::Entry &&
                   EqualsNoCase(meaning.m_name, key)) {
            value = meaning.m_value;
            return true;
        }
    }
    return false;
}

std::size_t Deliver(std::string_view value, char* buffer, std::size_t capacity) {
    if (capacity == 0 || buffer == nullptr)
        return 0;
    const std::size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
    if (n > 0)
        std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != text.npos;
}

bool IsWritableName(std::string_view name) {
    return !name.empty() && !HasLineBreak(name) && Trim(name).size() == name.size();
}

bool IsWritableKey(std::string_view key) {
    return IsWritableName(key) && key.find('=') == key.npos && key.front() != '[' &&
           key.front() != ';' && key.front() != '#';
}

// Produces the new file text; everything outside the one line written or added
// is copied unchanged.
std::string EditProfile(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
    const std::string entry = key + "=" + value;
    if (text.empty())
        return "[" + section + "]\n" + entry + "\n";

    CLineCursor cursor(text);
    ProfileLine line;
    bool eolKnown = false;
    std::string eol = "\n";
    bool inSection = false;
    bool sectionFound = false;
    ProfileLine lastOfSection; // the header or its last non-blank line
    while (cursor.Next(line)) {
        if (!eolKnown && line.m_terminated) {
            eolKnown = true;
            eol = line.m_crlf ? "\r\n" : "\n";
        }
        const std::string_view content(text.data() + line.m_begin,
                                       line.m_contentEnd - line.m_begin);
        const LineMeaning meaning = Classify(content);
        if (meaning.m_kind == LineKind::Section) {
            if (inSection)
                break;
            inSection = EqualsNoCase(meaning.m_name, section);
            if (inSection) {
                sectionFound = true;
                lastOfSection = line;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (meaning.m_kind == LineKind::Entry && EqualsNoCase(meaning.m_name, key)) {
            // The key keeps the spelling it has in the file.
            std::string result = text.substr(0, line.m_begin);
            result.append(meaning.m_name);
            result += '=';
            result += value;
            result.append(text, line.m_contentEnd, std::string::npos);
            return result;
        }
        if (meaning.m_kind != LineKind::Blank)
            lastOfSection = line;
    }

    // A last line ending in a lone CR reads as if the CR were its line break;
    // a full CRLF after it would turn that CR into a byte of the line.
    const std::string separator = text.back() == '\r' ? "\n" : eol;
    if (sectionFound) {
        std::string result = text.substr(0, lastOfSection.m_end);
        if (!lastOfSection.m_terminated)
            result += separator;
        result += entry;
        result += eol;
        result.append(text, lastOfSection.m_end, std::string::npos);
        return result;
    }
    std::string result = text;
    if (text.back() != '\n')
        result += separator;
    result += "[" + section + "]" + eol + entry + eol;
    return result;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void SyncDirectory(const std::string& directory) {
    CFileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename already happened; a directory that cannot be synced only
    // weakens durability, not the content.
    if (fd.IsValid())
        ::fsync(fd.Get());
}

// The path whose directory entry gets replaced: a symbolic link is resolved so
// that the link stays a link.
bool ResolveTarget(const std::string& path, std::string& target) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        target = path;
        return true;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return false;
    target = resolved.get();
    return true;
}

bool WriteProfileImpl(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value, ProfileFileMode mode) {
    if (path.empty() || HasLineBreak(value) || !IsWritableName(section) || !IsWritableKey(key))
        return false;
    std::string target;
    if (!ResolveTarget(path, target))
        return false;

    std::string text;
    struct stat info;
    const ReadResult read = ReadWholeFile(target, true, text, info);
    if (read == ReadResult::Failed)
        return false;
    const bool exists = read == ReadResult::Ok;
    mode_t fileMode = mode == ProfileFileMode::Secret ? 0600 : 0644;
    if (exists)
        fileMode = info.st_mode & 07777;
    if (mode == ProfileFileMode::Secret)
        fileMode &= 0600;

    const std::string newText = EditProfile(text, section, key, value);
    if (newText.size() > kProfileMaxFileSize)
        return false;

    const std::size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : target.substr(0, slash);
    const std::string baseName = slash == std::string::npos ? target : target.substr(slash + 1);
    CTempFile temp;
    if (!temp.Create(directory, baseName))
        return false;
    if (::fchmod(temp.Get(), fileMode) != 0)
        return false;
    if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
        // Best effort: only a privileged writer can hand the file back to its
        // owner, and the content matters more than who owns it.
        if (::fchown(temp.Get(), info.st_uid, info.st_gid) != 0) {
        }
    }
    if (!WriteAll(temp.Get(), newText) || ::fsync(temp.Get()) != 0 || !temp.Close())
        return false;
    if (!temp.RenameTo(target))
        return false;
    SyncDirectory(directory);
    return true;
}

} // namespace

std::size_t GetProfileString(const std::string& path, const std::string& section,
                             const std::string& key, const std::string& defaultValue, char* buffer,
                             std::size_t capacity) {
    try {
        std::string text;
        struct stat info;
        std::string_view value;
        if (ReadWholeFile(path, false, text, info) == ReadResult::Ok &&
            FindValue(text, section, key, value))
            return Deliver(value, buffer, capacity);
    } catch (...) {
        // Out of memory reading the file: the caller still gets its default.
    }
    return Deliver(defaultValue, buffer, capacity);
}

std::size_t GetProfileString(const std::string& path, const std::string& section,
                             const std::string& key, const std::string& defaultValue,
                             std::string& value) {
    try {
        std::string text;
        struct stat info;
        std::string_view found;
        if (ReadWholeFile(path, false, text, info) == ReadResult::Ok &&
            FindValue(text, section, key, found)) {
            value.assign(found);
            return value.size();
        }
    } catch (...) {
        // Out of memory reading the file: the caller still gets its default.
    }
    try {
        value = defaultValue;
    } catch (...) {
        // Not even the default fits: an empty value, which its reader takes
        // as "leave what you have".
        value.clear();
    }
    return value.size();
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, ProfileFileMode mode) {
    try {
        return WriteProfileImpl(path, section, key, value, mode);
    } catch (...) {
        return false;
    }
}

} // namespace zur
