/*
 * Writes INI files into temporary directories, calls GetProfileString or WriteProfileString on
 * them, and compares the delivered value or the whole file byte for byte. Reads go mostly through
 * Get, which also watches the end of the buffer; the table of writes compares the raw file first
 * and then reads the value back through Get, so reader and writer are held to the same rules.
 * Directory listings after writes show that no temporary file is left beside the target. The later
 * cases turn to modes, permissions, symbolic links, binary content and the size limit. Each test
 * builds its files in a CTempDir of its own, so the tests do not depend on their order.
 */
#include "platform/core/profile.h"

#include "tests/platform/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using zur::GetProfileString;
using zur::ProfileFileMode;
using zur::WriteProfileString;

using platformtest::CTempDir;
using platformtest::ReadFile;

// Binary mode keeps CR, LF and zero bytes as given. A failing ASSERT_TRUE leaves only this helper:
// the calling test is marked as failed but goes on.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// directory_iterator gives the names in no fixed order, so they are sorted before a caller
// compares the list. It leaves out "." and "..", so a directory with one file gives exactly one
// name.
std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows symbolic links, as stat does. The mask drops the file type and keeps the permission bits
// with setuid, setgid and sticky, so the result compares directly with an octal mode such as 0600.
unsigned FileMode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The delivered bytes, checked for the terminating zero on the way.
std::string Get(const std::string& path, const std::string& section, const std::string& key,
                const std::string& defaultValue, std::size_t capacity = 200) {
    // One byte more than the function is told about, filled with '@': if that last byte has
    // changed, the call wrote past its capacity.
    std::vector<char> buffer(capacity + 1, '@');
    const std::size_t n =
        GetProfileString(path, section, key, defaultValue, buffer.data(), capacity);
    // The count leaves out the terminating zero, so it is at most capacity - 1, 199 for the usual
    // 200. For that reason Get cannot be used with a capacity of 0.
    EXPECT_LT(n, capacity);
    EXPECT_EQ(buffer[n], '\0');
    EXPECT_EQ(buffer[capacity], '@') << "wrote past the capacity";
    return std::string(buffer.data(), n);
}

// Longer than the usual capacity of 200, so both a value and a default of this length must be cut
// to 199 bytes.
const std::string kLong250(250, 'v');
const std::string kGbk = "\xD6\xD0\xCE\xC4\x95\x5C\xB2\x5B"; // trail bytes like '\\' and '['
const std::string kUtf8 = "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93";

struct ReadCase {
    const char* m_name;
    std::optional<std::string> m_content; // no file at all when empty
    std::string m_section;
    std::string m_key;
    std::string m_default;
    // Counts the terminating zero, so a capacity of 1 has room for the empty string only.
    std::size_t m_capacity;
    std::string m_expected;
};

TEST(ProfileRead, Table) {
    // Rules that are easy to lose: a key present with an empty value gives "", not the default.
    // Only the first section of a name is searched, so a key that stands only in a later "[DB]" is
    // not found. A value starts at the first '=' and keeps later ones, so "url=a=b;c" gives
    // "a=b;c", and ';' opens a comment only at the start of a line.
    const std::vector<ReadCase> cases = {
        {"present", "[db]\nuser=alice\n", "db", "user", "dflt", 200, "alice"},
        {"present but empty", "[db]\nuser=\n", "db", "user", "dflt", 200, ""},
        {"only blanks as value", "[db]\nuser = \t \n", "db", "user", "dflt", 200, ""},
        {"missing key", "[db]\nuser=alice\n", "db", "port", "dflt", 200, "dflt"},
        {"missing section", "[db]\nuser=alice\n", "net", "user", "dflt", 200, "dflt"},
        {"missing file", std::nullopt, "db", "user", "dflt", 200, "dflt"},
        {"empty file", "", "db", "user", "dflt", 200, "dflt"},
        {"names ignore case", "[DataBase]\nUserName=bob\n", "dATAbASE", "USERNAME", "d", 200,
         "bob"},
        {"CRLF", "[db]\r\nuser=carol\r\nport=5\r\n", "db", "user", "d", 200, "carol"},
        {"CRLF last key", "[db]\r\nuser=carol\r\nport=5\r\n", "db", "port", "d", 200, "5"},
        {"no final newline", "[db]\nuser=dave", "db", "user", "d", 200, "dave"},
        {"blanks around names and '='", "  [ db ] \t\n\t user \t=\t  eve  \n", "db", "user", "d",
         200, "eve"},
        {"comments skipped", "[db]\n;user=x\n  # user=y\nuser=z\n", "db", "user", "d", 200, "z"},
        {"lines without '=' ignored", "[db]\njunk line\nuser=f\n", "db", "user", "d", 200, "f"},
        {"'=' inside value", "[db]\nurl=a=b;c\n", "db", "url", "d", 200, "a=b;c"},
        {"lines before any section", "user=top\n[db]\nport=1\n", "db", "user", "d", 200, "d"},
        {"section ends at the next", "[a]\n[b]\nk=v\n", "a", "k", "d", 200, "d"},
        {"first key wins", "[db]\nuser=first\nuser=second\n", "db", "user", "d", 200, "first"},
        {"first section wins", "[db]\nport=1\n[DB]\nuser=x\n", "db", "user", "d", 200, "d"},
        {"byte order mark", "\xEF\xBB\xBF[db]\nuser=g\n", "db", "user", "d", 200, "g"},
        {"250 bytes cut to 199", "[db]\nuser=" + kLong250 + "\n", "db", "user", "d", 200,
         kLong250.substr(0, 199)},
        {"default cut to 199", std::nullopt, "db", "user", kLong250, 200, kLong250.substr(0, 199)},
        {"capacity one", "[db]\nuser=alice\n", "db", "user", "d", 1, ""},
        {"GBK value", "[db]\nuser=" + kGbk + "\n", "db", "user", "d", 200, kGbk},
        {"UTF-8 value and names", "[" + kUtf8 + "]\n" + kUtf8 + "=" + kUtf8 + "\n", kUtf8, kUtf8,
         "d", 200, kUtf8},
    };
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    int index = 0;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        // A new name for each case: with a shared path the "missing file" cases would find the
        // file of the case before.
        const std::string path = dir.File("read" + std::to_string(index++) + ".ini");
        if (c.m_content)
            WriteFile(path, *c.m_content);
        EXPECT_EQ(Get(path, c.m_section, c.m_key, c.m_default, c.m_capacity), c.m_expected);
        // Without a capacity: the same value, never cut.
        std::string whole = "stale";
        const std::size_t n = GetProfileString(path, c.m_section, c.m_key, c.m_default, whole);
        EXPECT_EQ(n, whole.size());
        // 1 << 20 bytes are far more than the longest value in the table, 250, so Get cuts nothing
        // here and the two overloads must agree.
        EXPECT_EQ(whole, Get(path, c.m_section, c.m_key, c.m_default, 1u << 20));
    }
}

// With no capacity there is no room even for the terminating zero, so the buffer has to stay as it
// was. The call is made directly because Get expects a terminator.
TEST(ProfileRead, ZeroCapacityTouchesNothing) {
    CTempDir dir;
    const std::string path = dir.File("a.ini");
    WriteFile(path, "[db]\nuser=alice\n");
    char buffer[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(GetProfileString(path, "db", "user", "dflt", buffer, 0), 0u);
    EXPECT_EQ(std::string(buffer, 4), "xyzw");
}

// On Linux a directory can be opened for reading and only the read itself fails, so a successful
// open alone does not mean that there is a file to search.
TEST(ProfileRead, DirectoryInsteadOfFileGivesDefault) {
    CTempDir dir;
    EXPECT_EQ(Get(dir.Path(), "db", "user", "dflt"), "dflt");
}

struct WriteCase {
    const char* m_name;
    std::optional<std::string> m_before; // no file when empty
    std::string m_section;
    std::string m_key;
    std::string m_value;
    std::string m_after;
};

// Holds what a rewrite from parsed entries would lose: comments, blank lines, blanks around names
// and values, an entry before the first section, and the same key again under another section with
// other letter case.
const std::string kRichFile = "; settings of the host\n"
                              "top=1\n"
                              "\n"
                              "[General]\n"
                              "Name = Host A   \n"
                              "; keep me\n"
                              "\n"
                              "[Database]\n"
                              "  PassWord = old value  \n"
                              "User=alice\n"
                              "\n"
                              "[Other]\n"
                              "password=other\n";

TEST(ProfileWrite, Table) {
    std::string richAfter = kRichFile;
    // The 24 characters are the whole old line without its newline: two blanks, "PassWord", " = ",
    // "old value" and two blanks. The new line drops the blanks but keeps the file's spelling of
    // the key, though the call passes "password".
    richAfter.replace(richAfter.find("  PassWord = old value  "), 24, "PassWord=new");
    // A new key goes after the last entry or comment of its section and before the blank lines
    // that close it, so "z=3" lands under "; note". Added lines take the line ending the file
    // already uses, and a last line without one gets it first, so the new text does not run on
    // from the old.
    const std::vector<WriteCase> cases = {
        {"replace keeps every other byte", kRichFile, "database", "password", "new", richAfter},
        {"add key after last entry or comment", "[a]\nx=1\n; note\n\n\n[b]\ny=2\n", "a", "z", "3",
         "[a]\nx=1\n; note\nz=3\n\n\n[b]\ny=2\n"},
        {"add key to a bare header", "[a]\n[b]\n", "A", "z", "3", "[a]\nz=3\n[b]\n"},
        {"add key after a last line without newline", "[a]\nx=1", "a", "z", "3", "[a]\nx=1\nz=3\n"},
        {"same key in another section untouched", "[b]\nx=1\n[a]\ny=2\n", "a", "x", "5",
         "[b]\nx=1\n[a]\ny=2\nx=5\n"},
        {"add section", "[a]\nx=1\n", "b", "y", "2", "[a]\nx=1\n[b]\ny=2\n"},
        {"add section after a last line without newline", "[a]\nx=1", "b", "y", "2",
         "[a]\nx=1\n[b]\ny=2\n"},
        {"create file", std::nullopt, "s", "k", "v", "[s]\nk=v\n"},
        {"empty file", "", "s", "k", "v", "[s]\nk=v\n"},
        {"CRLF replace", "[a]\r\nx=1\r\ny=2\r\n", "a", "x", "9", "[a]\r\nx=9\r\ny=2\r\n"},
        {"CRLF add key", "[a]\r\nx=1\r\n\r\n[b]\r\n", "a", "y", "2",
         "[a]\r\nx=1\r\ny=2\r\n\r\n[b]\r\n"},
        {"CRLF add section without final newline", "[a]\r\nx=1", "b", "y", "2",
         "[a]\r\nx=1\r\n[b]\r\ny=2\r\n"},
        {"replace with empty value", "[a]\nx=1\n", "a", "x", "", "[a]\nx=\n"},
        {"first section and key are the ones replaced", "[a]\nx=1\nx=2\n[A]\nx=3\n", "a", "x", "9",
         "[a]\nx=9\nx=2\n[A]\nx=3\n"},
        {"GBK value", "[a]\n", "a", "k", kGbk, "[a]\nk=" + kGbk + "\n"},
    };
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    int index = 0;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        const std::string path = dir.File("write" + std::to_string(index++) + ".ini");
        if (c.m_before)
            WriteFile(path, *c.m_before);
        ASSERT_TRUE(WriteProfileString(path, c.m_section, c.m_key, c.m_value));
        EXPECT_EQ(ReadFile(path), c.m_after);
        // Reading back shows that the reader settles on the entry that was written, also where a
        // key or section occurs twice.
        EXPECT_EQ(Get(path, c.m_section, c.m_key, "dflt"), c.m_value);
    }
    // Nothing but the files themselves: no temporary stays behind.
    EXPECT_EQ(ListDirectory(dir.Path()).size(), cases.size());
}

TEST(ProfileWrite, RefusesWhatWouldBreakTheFile) {
    struct Refused {
        const char* m_name;
        std::string m_section;
        std::string m_key;
        std::string m_value;
    };
    // Most of these names or values would come back as something else: key "x=y" with value "v"
    // makes the line "x=y=v", which reads as key "x" with value "y=v"; a line feed in the value
    // starts a line of its own; "[x]" and ";x" turn into a header and a comment; and the reader
    // strips blanks around names.
    const std::vector<Refused> cases = {
        {"LF in value", "a", "x", "one\ntwo"},
        {"CR in value", "a", "x", "one\r"},
        {"empty key", "a", "", "v"},
        {"'=' in key", "a", "x=y", "v"},
        {"blank around key", "a", " x", "v"},
        {"key like a header", "a", "[x]", "v"},
        {"key like a comment", "a", ";x", "v"},
        {"empty section", "", "x", "v"},
        {"LF in section", "a\nb", "x", "v"},
        {"blank around section", "a ", "x", "v"},
    };
    CTempDir dir;
    const std::string path = dir.File("keep.ini");
    // Section "a" and key "x" exist, so a refusal cannot come from something being absent, and the
    // CRLF endings would show an unwanted rewrite.
    const std::string before = "[a]\r\nx=1\r\n";
    WriteFile(path, before);
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.m_name);
        EXPECT_FALSE(WriteProfileString(path, c.m_section, c.m_key, c.m_value));
        EXPECT_EQ(ReadFile(path), before);
    }
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"keep.ini"});
}

TEST(ProfileWrite, FileModes) {
    struct ModeCase {
        const char* m_name;
        std::optional<unsigned> m_existing;
        ProfileFileMode m_mode;
        unsigned m_expected;
    };
    // Normal gives a new file 0644 and otherwise leaves the mode alone, even one as narrow as
    // 0600. Secret ends at 0600 whatever was there before.
    const std::vector<ModeCase> cases = {
        {"new normal", std::nullopt, ProfileFileMode::Normal, 0644},
        {"new secret", std::nullopt, ProfileFileMode::Secret, 0600},
        {"existing keeps its mode", 0664, ProfileFileMode::Normal, 0664},
        {"existing private stays private", 0600, ProfileFileMode::Normal, 0600},
        {"secret narrows 0644", 0644, ProfileFileMode::Secret, 0600},
        {"secret narrows 0770", 0770, ProfileFileMode::Secret, 0600},
    };
    CTempDir dir;
    int index = 0;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        const std::string path = dir.File("mode" + std::to_string(index++) + ".ini");
        if (c.m_existing) {
            WriteFile(path, "[a]\nx=1\n");
            // The mode a newly created file gets depends on the process's umask, so the starting
            // mode is set explicitly.
            ASSERT_EQ(::chmod(path.c_str(), *c.m_existing), 0);
        }
        ASSERT_TRUE(WriteProfileString(path, "a", "x", "2", c.m_mode));
        EXPECT_EQ(FileMode(path), c.m_expected);
    }
}

// Runs the write as an unprivileged user when we are root, since root writes
// into read-only directories anyway.
bool WriteWithoutPrivilege(const std::string& path) {
    if (::geteuid() != 0)
        return WriteProfileString(path, "a", "x", "2");
    // The privileges are given up in a child process, because after setuid the process could not
    // become root again for the remaining tests.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped the process may no longer change its
        // group. The exit code carries the result: 2 for privileges not dropped, 1 for written, 0
        // for refused. _exit leaves without flushing the stdio buffers copied from the parent, so
        // their text is not printed twice.
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(!dropped ? 2 : WriteProfileString(path, "a", "x", "2") ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
    // A child ended by a signal counts as not having written.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(ProfileWrite, ReadOnlyDirectoryFailsAndKeepsTheFile) {
    CTempDir dir;
    // The unprivileged child has to pass through this directory to reach the file below it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    // The writable directory shows that only the permission makes the difference.
    for (const unsigned directoryMode : {0555u, 0777u}) {
        SCOPED_TRACE(directoryMode);
        // to_string writes decimal, so 0555 makes a directory named "365" and 0777 one named
        // "511".
        const std::string sub = dir.File(std::to_string(directoryMode));
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        const std::string path = sub + "/app.ini";
        WriteFile(path, "[a]\nx=1\n");
        // The file itself is writable by everyone, so a refusal can only come from its directory:
        // the write needs to be able to create entries there.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        // Comes last, since without root no file could be put into a directory of mode 0555. chmod
        // also sets the exact bits, which mkdir would pass through the umask.
        ASSERT_EQ(::chmod(sub.c_str(), directoryMode), 0);
        const bool writable = directoryMode == 0777u;
        EXPECT_EQ(WriteWithoutPrivilege(path), writable);
        EXPECT_EQ(ReadFile(path), writable ? "[a]\nx=2\n" : "[a]\nx=1\n");
        EXPECT_EQ(ListDirectory(sub), std::vector<std::string>{"app.ini"});
    }
}

TEST(ProfileRobustness, BinaryGarbageGivesDefaultAndCanBeAppendedTo) {
    CTempDir dir;
    const std::string path = dir.File("garbage.ini");
    std::string garbage(1 << 20, '\0');
    std::uint32_t state = 12345;
    for (char& c : garbage) {
        // A simple linear generator; unsigned arithmetic wraps modulo 2 to the 32nd, so the bytes
        // are the same on every run. The top eight bits are taken because the low ones repeat
        // after short periods.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
        if (c == '\n')
            c = '\0';
    }
    // With the newlines gone the garbage is a single line, and a zero at its start means that this
    // line cannot open with '['. So no section "a" can be found, and the write has to end the line
    // before it appends one.
    garbage[0] = '\0';
    WriteFile(path, garbage);
    EXPECT_EQ(Get(path, "a", "x", "dflt"), "dflt");
    ASSERT_TRUE(WriteProfileString(path, "a", "x", "1"));
    EXPECT_EQ(ReadFile(path), garbage + "\n[a]\nx=1\n");
    EXPECT_EQ(Get(path, "a", "x", "dflt"), "1");
}

TEST(ProfileRobustness, HugeLines) {
    CTempDir dir;
    const std::string line(5 * 1000 * 1000, 'x');
    const std::string around = dir.File("around.ini");
    // The long line has five million bytes on either side of its '='. The keys before and after it
    // must still be found, and the last one has no newline either.
    WriteFile(around, "[s]\nk=v\n" + line + "=" + line + "\n[t]\nk=w");
    EXPECT_EQ(Get(around, "s", "k", "d"), "v");
    EXPECT_EQ(Get(around, "t", "k", "d"), "w");
    EXPECT_EQ(Get(around, "s", "missing", "d"), "d");
    const std::string alone = dir.File("alone.ini");
    WriteFile(alone, line);
    EXPECT_EQ(Get(alone, "s", "k", "d"), "d");
}

TEST(ProfileRobustness, OversizedFileIsNeitherReadNorRewritten) {
    CTempDir dir;
    const std::string path = dir.File("big.ini");
    std::string big = "[a]\nx=1\n";
    // The entry stands in the first eight bytes and the rest is one long comment, one byte over
    // the limit. A reader that took just the beginning would deliver "1", so the default shows
    // that the file is refused as a whole.
    big.resize(zur::kProfileMaxFileSize + 1, ';');
    WriteFile(path, big);
    EXPECT_EQ(Get(path, "a", "x", "d"), "d");
    EXPECT_FALSE(WriteProfileString(path, "a", "x", "2"));
    // EXPECT_TRUE on the comparison keeps a failure from printing both huge texts, as EXPECT_EQ
    // would.
    EXPECT_TRUE(ReadFile(path) == big);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"big.ini"});

    // Nor does a write produce a file that could not be read back.
    const std::string nearly = dir.File("nearly.ini");
    std::string text = "[a]\nx=1\n";
    // Two bytes are left below the limit. Replacing "1" by "1234" adds three and would end one
    // byte over, so it is refused; "123" adds two and ends exactly at the limit, which is still
    // allowed.
    text.resize(zur::kProfileMaxFileSize - 2, ';');
    WriteFile(nearly, text);
    EXPECT_EQ(Get(nearly, "a", "x", "d"), "1");
    EXPECT_FALSE(WriteProfileString(nearly, "a", "x", "1234"));
    EXPECT_TRUE(ReadFile(nearly) == text);
    EXPECT_TRUE(WriteProfileString(nearly, "a", "x", "123"));
    EXPECT_EQ(Get(nearly, "a", "x", "d"), "123");
}

TEST(ProfileWrite, SymlinkIsWrittenThroughAndSurvives) {
    CTempDir dir;
    ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
    const std::string target = dir.File("real/app.ini");
    const std::string link = dir.File("app.ini");
    WriteFile(target, "[a]\nx=1\n");
    // The link's target is relative and is resolved from the directory the link is in, not from
    // the working directory. Putting a new file in place at the link's own path would replace the
    // link and leave the target old; the checks below look at both.
    ASSERT_EQ(::symlink("real/app.ini", link.c_str()), 0);

    ASSERT_TRUE(WriteProfileString(link, "a", "x", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/app.ini");
    EXPECT_EQ(ReadFile(target), "[a]\nx=2\n");
    EXPECT_EQ(Get(link, "a", "x", "d"), "2");
    EXPECT_EQ(ListDirectory(dir.File("real")), std::vector<std::string>{"app.ini"});

    // A dangling link gives no file to write through to.
    const std::string dangling = dir.File("dangling.ini");
    ASSERT_EQ(::symlink("nowhere/app.ini", dangling.c_str()), 0);
    EXPECT_FALSE(WriteProfileString(dangling, "a", "x", "2"));
    // is_symlink looks at the link itself, so it holds although the target does not exist.
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
}

} // namespace
