// The five settings, read from and written to the settings file in the
// current directory.
#include "platform/core/protect.h"
#include "settings/settings.h"
#include "tests/support/host_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using kestotest::CHostEnvironment;

namespace {

struct Values {
    int saveAbnormal;
    std::string source, prefix, user, password;
    bool operator==(const Values&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Values& v) {
    return o << "{" << v.saveAbnormal << ", '" << v.source << "', '" << v.prefix << "', '"
             << v.user << "', '" << v.password << "'}";
}

// Copies the globals, so a snapshot stays as it was when a later load or SetUp changes them.
Values Current() {
    return {g_saveAbnormal.load(), g_sourceName, g_tablePrefix, g_userName, g_password};
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // As the library is when loaded: empty texts, flag off.
        g_saveAbnormal = 0;
        g_sourceName.clear();
        g_tablePrefix.clear();
        g_userName.clear();
        g_password.clear();
        ::setenv("KESTO_DEFAULT_PASSWORD", "deployment-default", 1);
    }
    void TearDown() override { ::unsetenv("KESTO_DEFAULT_PASSWORD"); }
    // Replaces the file, loads it and returns a snapshot. The globals are not cleared first, so a
    // test that loads twice calls SetUp or resets the value it checks in between.
    Values Load(const std::string& file) {
        m_host.WriteFile("KESTO.ini", file);
        LoadSettings();
        return Current();
    }
    CHostEnvironment m_host;
};

} // namespace

TEST_F(Settings, WithoutAFileEveryKeyTakesItsDefault) {
    LoadSettings();
    // SetUp left the flag at 0, so the 1 here comes from the load and not from the starting state.
    EXPECT_EQ(Current(), (Values{1, "kesto", "", "kesto", "deployment-default"}));
}

TEST_F(Settings, WithoutADeploymentPasswordTheDefaultIsEmpty) {
    ::unsetenv("KESTO_DEFAULT_PASSWORD");
    LoadSettings();
    EXPECT_EQ(g_password, "");
}

// The text is read as a leading integer and any nonzero number becomes 1: " 7x" gives 7 and so 1,
// -3 gives 1, while "abc" and an empty value give 0. The OTHER line leaves SAVEDATA missing, which
// yields the default 1 and not 0.
TEST_F(Settings, SaveDataReadsLikeAtoiReducedToZeroOrOne) {
    struct Case {
        const char* line;
        int expected;
    } cases[] = {
        {"SAVEDATA=0", 0}, {"SAVEDATA=abc", 0}, {"SAVEDATA=", 0},   {"SAVEDATA=1", 1},
        {"SAVEDATA=2", 1}, {"SAVEDATA=-3", 1},  {"SAVEDATA= 7x", 1}, {"OTHER=0", 1},
    };
    for (const Case& c : cases) {
        // Without this, a 1 left by the previous case could pass for a value read in this one.
        g_saveAbnormal = 0;
        EXPECT_EQ(Load(std::string("[ERRORDATA]\n") + c.line + "\n").saveAbnormal, c.expected)
            << c.line;
    }
}

// A key that is present but empty differs from a missing one: SOURCENAME stays at the empty text
// from SetUp and does not become "kesto". PASSWORD is missing here, so it still takes the
// deployment default.
TEST_F(Settings, PresentEmptyValuesLeaveTheTextsAsTheyWere) {
    EXPECT_EQ(Load("[DATABASE]\nSOURCENAME=\nUSER=\nPRENAME=\n"),
              (Values{1, "", "", "", "deployment-default"}));
}

TEST_F(Settings, LongValuesAreCutTo199BytesAndNamesMatchInAnyCase) {
    const std::string user(250, 'u');
    const Values v = Load("[database]\nsourcename=北京站\nPreName=DB1\nuser=" + user +
                          "\n[ErrorData]\nsavedata=0\n");
    EXPECT_EQ(v, (Values{0, "北京站", "DB1", std::string(199, 'u'), "deployment-default"}));
}

TEST_F(Settings, SaveThenLoadGivesBackAllFiveWithThePasswordProtected) {
    g_saveAbnormal = 0;
    g_sourceName = "kesto_pg";
    g_tablePrefix = "DB1";
    g_userName = "operator";
    g_password = "s3cr;et{=}口令";
    SaveSettings();
    const std::string file = m_host.ReadFile("KESTO.ini");
    EXPECT_EQ(file.find("s3cr;et"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the file begins with this text. What follows the ZPROT1: mark varies from save to save and
    // is left out.
    EXPECT_EQ(file.rfind("[ERRORDATA]\nSAVEDATA=0\n[DATABASE]\nSOURCENAME=kesto_pg\nPRENAME=DB1\n"
                         "USER=operator\nPASSWORD=ZPROT1:",
                         0),
              0u)
        << file;
    struct stat st;
    ASSERT_EQ(::stat("KESTO.ini", &st), 0);
    // Only the owner may read or write the file, since it holds the password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Values saved = Current();
    // Clears the globals so that the values compared next can only have come from the file.
    SetUp();
    LoadSettings();
    EXPECT_EQ(Current(), saved);

    // The same password saved again is stored differently.
    SaveSettings();
    EXPECT_NE(m_host.ReadFile("KESTO.ini"), file);
    LoadSettings();
    EXPECT_EQ(g_password, "s3cr;et{=}口令");
}

TEST_F(Settings, LongPasswordsComeBackAfterASaveAndKeepTheirFirst199Bytes) {
    // Three-byte characters up to the size, the last one or two bytes ASCII:
    // the 250-byte one is cut inside a character, since the rule counts bytes.
    const auto cjk = [](std::size_t size) {
        std::string text;
        while (text.size() + 3 <= size)
            text += "令";
        return text + std::string(size - text.size(), 'x');
    };
    for (const std::size_t size : {104u, 105u, 199u, 250u}) {
        for (const std::string& password : {std::string(size, 'p'), cjk(size)}) {
            SCOPED_TRACE(std::to_string(size) + (password[0] == 'p' ? " ASCII" : " CJK"));
            // The cut counts bytes: for the 250-byte CJK text, 199 bytes are 66 whole characters
            // and the first byte of the next.
            const std::string expected = password.substr(0, 199);
            SetUp();
            g_password = password;
            SaveSettings();
            SetUp();
            LoadSettings();
            EXPECT_EQ(g_password, expected);
            // Typed into the file by hand, the same rule.
            SetUp();
            EXPECT_EQ(Load("[DATABASE]\nPASSWORD=" + password + "\n").password, expected);
        }
    }
}

// A value without the ZPROT1: mark is taken as the password itself, so one typed by hand works at
// once and disappears from the file in clear form when the settings are next saved.
TEST_F(Settings, AClearPasswordIsTakenAndProtectedAtTheNextSave) {
    EXPECT_EQ(Load("[DATABASE]\nPASSWORD=plain\n").password, "plain");
    SaveSettings();
    const std::string file = m_host.ReadFile("KESTO.ini");
    EXPECT_EQ(file.find("plain"), std::string::npos);
    EXPECT_NE(file.find("PASSWORD=ZPROT1:"), std::string::npos);
}

TEST_F(Settings, APasswordThatCannotBeOpenedIsNeverUsedAsTheStoredText) {
    std::string stored;
    ASSERT_TRUE(zur::ProtectSecret("right", stored));
    // Flipping one bit near the end keeps the mark at the front, so the value is still recognised
    // as protected but cannot be opened. The load then falls back to the default password.
    stored[stored.size() - 3] ^= 1; // damaged on disk
    EXPECT_EQ(Load("[DATABASE]\nPASSWORD=" + stored + "\n").password, "deployment-default");
}

// A save changes the values of known keys in place and keeps comments, unknown keys, spacing and
// CRLF line ends. Missing keys go to the end of their section, here PRENAME and PASSWORD after
// EXTRA, and a missing section goes to the end of the file.
TEST_F(Settings, SavingKeepsForeignContentOfTheFileByteForByte) {
    const std::string before = "; site notes\r\n[OTHER]\r\nKEY = keep me \r\n\r\n[DATABASE]\r\n"
                               "SOURCENAME=old\r\n; the user below is the night shift\r\n"
                               "USER=old\r\nEXTRA=1\r\n";
    m_host.WriteFile("KESTO.ini", before);
    LoadSettings();
    g_sourceName = "new";
    SaveSettings();
    const std::string after = m_host.ReadFile("KESTO.ini");
    const std::size_t pw = after.find("PASSWORD=ZPROT1:");
    ASSERT_NE(pw, std::string::npos);
    // The protected text differs at every save, so it is taken from the result and put into the
    // expected text; the rest is compared exactly.
    const std::size_t pwEnd = after.find("\r\n", pw);
    const std::string expected = "; site notes\r\n[OTHER]\r\nKEY = keep me \r\n\r\n[DATABASE]\r\n"
                                 "SOURCENAME=new\r\n; the user below is the night shift\r\n"
                                 "USER=old\r\nEXTRA=1\r\nPRENAME=\r\n" +
                                 after.substr(pw, pwEnd - pw) + "\r\n[ERRORDATA]\r\nSAVEDATA=1\r\n";
    EXPECT_EQ(after, expected);
}

TEST_F(Settings, OlderInstallationsAreReadFromTheirFileUntilTheFirstSave) {
    m_host.WriteFile("HAV.ini", "[DATABASE]\nSOURCENAME=legacy\n");
    LoadSettings();
    EXPECT_EQ(g_sourceName, "legacy");
    // The save writes KESTO.ini and not the older file, which is why the changed HAV.ini below has
    // no effect.
    SaveSettings();
    SetUp();
    m_host.WriteFile("HAV.ini", "[DATABASE]\nSOURCENAME=stale\n");
    LoadSettings();
    EXPECT_EQ(g_sourceName, "legacy"); // KESTO.ini now exists and wins
}

TEST_F(Settings, AnUnwritableFileLosesNothingInMemoryAndReportsNothing) {
    // A directory where the file should be: no user, root included, can
    // replace it with a file.
    ASSERT_EQ(::mkdir("KESTO.ini", 0700), 0);
    LoadSettings();
    g_sourceName = "new";
    g_password = "kept";
    SaveSettings();
    EXPECT_EQ(g_sourceName, "new");
    EXPECT_EQ(g_password, "kept");
    struct stat st;
    ASSERT_EQ(::stat("KESTO.ini", &st), 0);
    // The directory is still there, so the failed save did not remove or replace what stood at the
    // path.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(m_host.ErrorLog(), "");
}

TEST_F(Settings, GarbageAndHugeLinesReadAsDefaults) {
    std::string garbage(100000, '\0');
    // 7919 is odd, so the products run through all 256 byte values in every 256 steps, which puts
    // NULs, line ends, brackets and equals signs into the text.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919) % 256);
    EXPECT_EQ(Load(garbage).source, "kesto");
    SetUp();
    // A line of five million bytes is still read as one USER value and cut to the usual 199 bytes.
    EXPECT_EQ(Load("[DATABASE]\nUSER=" + std::string(5'000'000, 'x') + "\n").user,
              std::string(199, 'x'));
}
