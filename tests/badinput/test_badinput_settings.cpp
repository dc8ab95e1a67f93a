// Settings files that no operator wrote on purpose: very long ones, binary
// garbage, one past the reader's size limit, and a settings folder that the
// process may not write. The loader takes what is there and defaults for the
// rest; a save that cannot be made leaves the file as it was.
#include "settings/settings.h"
#include "tests/support/host_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kestotest::CHostEnvironment;

namespace {

struct CValues {
    int saveAbnormal;
    std::string source, prefix, user;
    bool operator==(const CValues&) const = default;
};

std::ostream& operator<<(std::ostream& o, const CValues& v) {
    return o << "{" << v.saveAbnormal << ", '" << v.source << "', '" << v.prefix << "', '" << v.user
             << "'}";
}

void ForgetSettings() {
    g_saveAbnormal = 0;
    g_sourceName.clear();
    g_tablePrefix.clear();
    g_userName.clear();
    g_password.clear();
}

CValues LoadFrom(const CHostEnvironment& host, const std::string& file) {
    ForgetSettings();
    host.WriteFile("KESTO.ini", file);
    LoadSettings();
    return {g_saveAbnormal.load(), g_sourceName, g_tablePrefix, g_userName};
}

std::string Garbage(std::size_t size) {
    std::mt19937 random(20240301);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random() & 0xFF);
    return out;
}

std::string LongFile() {
    std::string out = "[ERRORDATA]\r\nSAVEDATA=0\r\n[OTHER]\r\n";
    for (int i = 0; i < 9'995; ++i)
        out += "KEY" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
    return out + "[DATABASE]\r\nSOURCENAME=far\r\nPRENAME=DB1\r\nUSER=down\r\n";
}

const CValues kDefaults{1, "kesto", "", "kesto"};

} // namespace

TEST(BadInputSettings, LoaderTakesWhatIsThereAndDefaultsTheRest) {
    CHostEnvironment host;
    const struct {
        const char* what;
        std::string file;
        CValues expected;
    } cases[] = {
        {"10,000 lines, CR LF, the section last", LongFile(), {0, "far", "DB1", "down"}},
        {"64 KB of binary garbage", Garbage(64 * 1024), kDefaults},
        {"garbage, then a section",
         Garbage(64 * 1024) + "\n[DATABASE]\nUSER=after\n",
         {1, "kesto", "", "after"}},
        {"past the reader's 16 MiB", "[DATABASE]\nUSER=big\n" + std::string(17 << 20, '#'),
         kDefaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadFrom(host, c.file), c.expected);
    }
}

// As root every folder is writable; the check runs in a child that has given
// up root, on a folder that only root may write.
TEST(BadInputSettings, SaveIntoAnUnwritableFolderLeavesTheFileAndKeepsTheValues) {
    CHostEnvironment host;
    const std::string before = "[DATABASE]\nSOURCENAME=old\nUSER=old\n";
    host.WriteFile("KESTO.ini", before);
    ASSERT_EQ(::chmod(host.Dir().c_str(), 0555), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        if (::access(".", W_OK) == 0)
            ::_exit(11); // the folder is writable after all: nothing would be tested
        LoadSettings();
        if (g_sourceName != "old")
            ::_exit(12);
        g_sourceName = "new";
        g_userName = "new";
        SaveSettings();
        ::_exit(g_sourceName == "new" && g_userName == "new" ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(host.Dir().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(host.ReadFile("KESTO.ini"), before);
    EXPECT_EQ(host.ErrorLog(), "");
}

// QUERYTIMEOUT, a key that only some installations write: a whole number of
// seconds, 0 for none; anything else keeps the default. A save writes it back
// only when the file had it, so that a file of the five keys stays one.
TEST(BadInputSettings, QueryTimeoutTakesWholeSecondsAndIsWrittenBackOnlyWhenPresent) {
    struct Case {
        const char* line; // under [DATABASE]; none: the key is missing
        int loaded;
        const char* savedLine; // none: not in the saved file
    } cases[] = {
        {nullptr, kDefaultQueryTimeout, nullptr},
        {"QUERYTIMEOUT=5", 5, "QUERYTIMEOUT=5"},
        {"QUERYTIMEOUT=0", 0, "QUERYTIMEOUT=0"},
        {"querytimeout = 12 ", 12, "querytimeout=12"},
        {"QUERYTIMEOUT=", kDefaultQueryTimeout, "QUERYTIMEOUT=30"},
        {"QUERYTIMEOUT=-1", kDefaultQueryTimeout, "QUERYTIMEOUT=30"},
        {"QUERYTIMEOUT=5s", kDefaultQueryTimeout, "QUERYTIMEOUT=30"},
        {"QUERYTIMEOUT=abc", kDefaultQueryTimeout, "QUERYTIMEOUT=30"},
        {"QUERYTIMEOUT=99999999999", kDefaultQueryTimeout, "QUERYTIMEOUT=30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(missing)");
        CHostEnvironment host;
        g_queryTimeout = -7;
        LoadFrom(host, std::string("[DATABASE]\nSOURCENAME=s\n") + (c.line ? c.line : "") + "\n");
        EXPECT_EQ(g_queryTimeout.load(), c.loaded);
        SaveSettings();
        const std::string saved = host.ReadFile("KESTO.ini");
        if (c.savedLine)
            EXPECT_NE(saved.find(std::string(c.savedLine) + "\n"), std::string::npos) << saved;
        else
            EXPECT_EQ(saved.find("QUERYTIMEOUT"), std::string::npos) << saved;
    }
    g_queryTimeout = kDefaultQueryTimeout;
}
