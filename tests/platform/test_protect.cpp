/*
 * Seals secrets with ProtectSecret, opens them with UnprotectSecret, and in between damages the
 * stored text or the key file to see that opening then fails. The stored text is a marker followed
 * by the base64 form of a 24-byte nonce, a 16-byte tag and as many bytes as the secret has. The
 * key is a file under the configuration directory and is made when it is missing, so ProtectTest
 * points XDG_CONFIG_HOME at a temporary directory before a test body runs. Environment variables
 * belong to the whole process; guards in the fixture put them back afterwards.
 */
#include "platform/core/profile.h"
#include "platform/core/protect.h"

#include "tests/platform/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sodium.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using zur::IsProtectedSecret;
using zur::ProtectSecret;
using zur::UnprotectSecret;
using zur::UnprotectStatus;

const std::string kMarker = "ZPROT1:";

using platformtest::CTempDir;
using platformtest::ReadFile;

// Puts an environment variable back the way it was.
class CEnvironmentGuard {
public:
    // Keeps the pointer to the name, so the name must outlive the guard, as a string literal does.
    // The value is copied, because the text getenv returns may change with a later setenv.
    explicit CEnvironmentGuard(const char* name) : m_name(name) {
        if (const char* value = std::getenv(name))
            m_old = value;
    }
    // A copy would put the variable back a second time, at the end of its own life.
    CEnvironmentGuard(const CEnvironmentGuard&) = delete;
    CEnvironmentGuard& operator=(const CEnvironmentGuard&) = delete;
    ~CEnvironmentGuard() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty when the variable was not set, which differs from set to "": the first is undone by
    // unsetenv, the second by setenv.
    std::optional<std::string> m_old;
};

// lstat reports a symbolic link itself and not its target, so a key path that has become a link is
// seen as one.
unsigned FileMode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<unsigned char> DecodePayload(const std::string& stored) {
    const std::string text = stored.substr(kMarker.size());
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough; it is shortened to the real length afterwards. With no end pointer passed,
    // sodium_base642bin fails unless it has read the whole text.
    std::vector<unsigned char> payload(text.size());
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(payload.data(), payload.size(), text.data(), text.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    payload.resize(length);
    return payload;
}

std::string EncodePayload(const std::vector<unsigned char>& payload) {
    std::vector<char> text(
        sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), payload.data(), payload.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return kMarker + text.data();
}

class ProtectTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running. sodium_init returns 1 when it has
    // been called before, so only a negative value is an error.
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_GE(sodium_init(), 0);
        UseConfigHome(m_dir.File("config"));
    }

    void UseConfigHome(const std::string& path) {
        m_configHome = path;
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", path.c_str(), 1), 0);
    }
    // Follows m_configHome and not the environment, so after a test sets the variable by itself
    // this path can differ from the one in use.
    std::string KeyDirectory() const { return m_configHome + "/zurplatform"; }
    std::string KeyPath() const { return KeyDirectory() + "/secret.key"; }

    // Uses EXPECT_TRUE because the ASSERT forms return without a value and do not compile in a
    // function that returns one. After a failure the caller goes on with whatever stored holds.
    std::string MustProtect(const std::string& clear) {
        std::string stored;
        EXPECT_TRUE(ProtectSecret(clear, stored));
        return stored;
    }

    // Expects Failed with the output emptied, whatever it held before.
    void ExpectFailed(const std::string& stored) {
        std::string clear = "junk";
        EXPECT_EQ(UnprotectSecret(stored, clear), UnprotectStatus::Failed) << stored;
        EXPECT_TRUE(clear.empty());
    }

    // Built with the fixture, before SetUp changes the variable, so the guards record the values
    // from outside the test.
    CEnvironmentGuard m_xdgGuard{"XDG_CONFIG_HOME"};
    CEnvironmentGuard m_homeGuard{"HOME"};
    CTempDir m_dir;
    std::string m_configHome;
};

// 66 characters of three bytes make exactly 198, and the "x" brings it to 199, the most that a
// buffer of 200 holds with its terminating zero.
std::string Utf8Password199() {
    std::string password;
    while (password.size() < 198)
        password += "\xE5\xAF\x86"; // three bytes each
    return password + "x";
}

TEST_F(ProtectTest, RoundTrip) {
    // The last secret is given with its length, since as a C string it would end at its first
    // byte, a zero.
    const std::vector<std::string> secrets = {"", "s3cret", Utf8Password199(),
                                              std::string("\0\x01\xFF=\n", 5)};
    ASSERT_EQ(secrets[2].size(), 199u);
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret.size());
        const std::string stored = MustProtect(secret);
        EXPECT_TRUE(IsProtectedSecret(stored));
        EXPECT_EQ(stored.rfind(kMarker, 0), 0u);
        // Only visible ASCII without blanks: the profile writer refuses line breaks in a value and
        // its reader strips blanks around one.
        for (const char c : stored)
            EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << static_cast<int>(c);
        // The empty string is found in any text, so the search says nothing for it.
        if (!secret.empty()) {
            EXPECT_EQ(stored.find(secret), std::string::npos);
        }
        std::string clear = "junk";
        EXPECT_EQ(UnprotectSecret(stored, clear), UnprotectStatus::Opened);
        EXPECT_EQ(clear, secret);
    }
}

TEST_F(ProtectTest, StoredTextSurvivesTheProfileFile) {
    const std::string password = Utf8Password199();
    const std::string path = m_dir.File("app.ini");
    ASSERT_TRUE(zur::WriteProfileString(path, "Database", "Password", MustProtect(password),
                                        zur::ProfileFileMode::Secret));
    // The stored text is longer than the password: 24 + 16 + 199 = 239 bytes make 320 base64
    // characters, 327 with the marker. A buffer of 200 would cut it, and a cut text does not open.
    std::vector<char> buffer(4096);
    const std::size_t n =
        zur::GetProfileString(path, "database", "password", "", buffer.data(), buffer.size());
    std::string clear;
    EXPECT_EQ(UnprotectSecret(std::string(buffer.data(), n), clear), UnprotectStatus::Opened);
    EXPECT_EQ(clear, password);
}

TEST_F(ProtectTest, TwoProtectionsDiffer) {
    const std::string first = MustProtect("same");
    const std::string second = MustProtect("same");
    EXPECT_NE(first, second);
    std::string clear;
    EXPECT_EQ(UnprotectSecret(second, clear), UnprotectStatus::Opened);
    EXPECT_EQ(clear, "same");
}

// The output is emptied on failure and replaced on success, so the input has to be fully used
// before the output is touched when both are the same string.
TEST_F(ProtectTest, OutputMayBeTheInput) {
    std::string text = MustProtect("pw");
    EXPECT_EQ(UnprotectSecret(text, text), UnprotectStatus::Opened);
    EXPECT_EQ(text, "pw");
}

TEST_F(ProtectTest, UnmarkedTextPassesThrough) {
    // Near misses of the marker: lower case, no colon, a blank in front. They count as plain text
    // and come back unchanged as NotProtected, whereas a marked text that cannot be opened is
    // Failed and gives nothing.
    for (const std::string stored : {"plain password", "", "zprot1:AAAA", "ZPROT1", " ZPROT1:"}) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(IsProtectedSecret(stored));
        std::string clear = "junk";
        EXPECT_EQ(UnprotectSecret(stored, clear), UnprotectStatus::NotProtected);
        EXPECT_EQ(clear, stored);
    }
}

TEST_F(ProtectTest, EveryBitFlipFails) {
    const std::string stored = MustProtect("flip me!");
    const std::vector<unsigned char> payload = DecodePayload(stored);
    ASSERT_EQ(payload.size(), 24u + 16u + 8u);
    // Shows that decoding and encoding again changes nothing, so the failures below come from the
    // flipped bit alone. The 48 bytes give 384 cases.
    ASSERT_EQ(EncodePayload(payload), stored);
    for (std::size_t byte = 0; byte < payload.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<unsigned char> altered = payload;
            altered[byte] ^= static_cast<unsigned char>(1u << bit);
            SCOPED_TRACE(byte * 8 + static_cast<std::size_t>(bit));
            ExpectFailed(EncodePayload(altered));
        }
    }
}

TEST_F(ProtectTest, DamagedTextFails) {
    const std::string stored = MustProtect("cut me");
    for (std::size_t length = kMarker.size(); length < stored.size(); ++length)
        ExpectFailed(stored.substr(0, length));
    std::vector<unsigned char> payload = DecodePayload(stored);
    payload.pop_back();
    ExpectFailed(EncodePayload(payload)); // well-formed, one byte short
    payload.resize(24 + 16 - 1);
    ExpectFailed(EncodePayload(payload)); // shorter than nonce and tag
    // All of these still begin with the marker, so they have to be Failed and must not pass
    // through as plain text. An appended or inserted blank is not skipped either.
    for (const std::string& bad :
         {stored + "A", stored + "=", stored + " ", stored.substr(0, 10) + " " + stored.substr(10),
          kMarker + "!!!!", kMarker}) {
        ExpectFailed(bad);
    }
    std::string clear;
    // The undamaged text still opens, so the key was the right one throughout and the damage alone
    // caused the failures.
    EXPECT_EQ(UnprotectSecret(stored, clear), UnprotectStatus::Opened);
}

TEST_F(ProtectTest, KeyFileAndDirectoryArePrivate) {
    MustProtect("x");
    EXPECT_EQ(FileMode(KeyDirectory()), 0700u);
    EXPECT_EQ(FileMode(KeyPath()), 0600u);
    const auto key = ReadFile(KeyPath());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    // Only the key: no temporary stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(KeyDirectory()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ProtectTest, LostKeyCannotOpenAndANewOneIsMade) {
    const std::string stored = MustProtect("gone");
    const auto oldKey = ReadFile(KeyPath());
    ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
    // This call fails but also makes a new key file, which is read directly after it with no
    // ProtectSecret in between.
    ExpectFailed(stored);
    const auto newKey = ReadFile(KeyPath());
    ASSERT_TRUE(newKey);
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(FileMode(KeyPath()), 0600u);
    std::string clear;
    EXPECT_EQ(UnprotectSecret(MustProtect("new"), clear), UnprotectStatus::Opened);
    EXPECT_EQ(clear, "new");
}

TEST_F(ProtectTest, UnfitKeyFileIsRefusedAndKept) {
    struct Spoil {
        const char* m_name;
        // A plain function pointer; the lambdas below convert to it because they capture nothing.
        // An ASSERT inside one leaves only that lambda.
        void (*m_apply)(const std::string& keyPath);
    };
    std::vector<Spoil> spoils = {
        {"mode 0644", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0644), 0); }},
        {"mode 0640", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }},
        {"31 bytes", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 31), 0); }},
        {"33 bytes", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 33), 0); }},
        {"symbolic link",
         [](const std::string& p) {
             // The link leads to the same key bytes with the same mode and owner, so only its
             // being a link makes it unfit.
             ASSERT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
         }},
    };
    // Only root can hand a file to someone else.
    if (::geteuid() == 0)
        spoils.push_back({"other owner", [](const std::string& p) {
                              ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                          }});
    for (const Spoil& spoil : spoils) {
        SCOPED_TRACE(spoil.m_name);
        // A configuration directory of its own for each case, so that MustProtect makes a fresh
        // key and not one that an earlier case has spoiled.
        UseConfigHome(m_dir.File(std::string("config-") + spoil.m_name));
        const std::string stored = MustProtect("pw");
        spoil.m_apply(KeyPath());
        const auto keyBefore = ReadFile(KeyPath());
        const unsigned modeBefore = FileMode(KeyPath());

        std::string untouched = "untouched";
        // ProtectSecret leaves its output alone when it refuses, unlike UnprotectSecret, which
        // empties it.
        EXPECT_FALSE(ProtectSecret("pw", untouched));
        EXPECT_EQ(untouched, "untouched");
        ExpectFailed(stored);
        // An unfit key is not replaced the way a missing one is: a new key in its place would
        // leave everything sealed under the old one unopenable, even after the mode or owner is
        // put right.
        EXPECT_EQ(ReadFile(KeyPath()), keyBefore);
        EXPECT_EQ(FileMode(KeyPath()), modeBefore);
    }
}

TEST_F(ProtectTest, KeyDirectoryWritableByOthersIsRefused) {
    const std::string stored = MustProtect("pw");
    // The key file keeps its own mode, but write permission on a directory is enough to replace
    // the files in it, so the directory counts as well.
    ASSERT_EQ(::chmod(KeyDirectory().c_str(), 0777), 0);
    std::string untouched = "untouched";
    EXPECT_FALSE(ProtectSecret("pw", untouched));
    EXPECT_EQ(untouched, "untouched");
    ExpectFailed(stored);
}

TEST_F(ProtectTest, FallsBackToHomeConfig) {
    const std::string home = m_dir.File("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    const std::string keyPath = home + "/.config/zurplatform/secret.key";
    // Unset, empty and relative alike: XDG asks for an absolute path.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        SCOPED_TRACE(xdg ? xdg : "(unset)");
        if (xdg)
            ASSERT_EQ(::setenv("XDG_CONFIG_HOME", xdg, 1), 0);
        else
            ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
        const std::string stored = MustProtect("home");
        EXPECT_EQ(FileMode(keyPath), 0600u);
        std::string clear;
        EXPECT_EQ(UnprotectSecret(stored, clear), UnprotectStatus::Opened);
        // Points back at the fixture's directory, whose key is a different one; the next pass sets
        // or removes the variable again.
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", m_configHome.c_str(), 1), 0);
        // Sealed under the home key, so the other key cannot open it.
        ExpectFailed(stored);
    }
    // The relative value must not have been used either, which would have left a directory in the
    // working directory.
    EXPECT_FALSE(std::filesystem::exists("relative"));
}

} // namespace

TEST_F(ProtectTest, BytesOutsideTheAlphabetNeverOpen) {
    std::string stored;
    ASSERT_TRUE(zur::ProtectSecret("control-room", stored));
    // The decoder underneath reads some of these as letters of its alphabet.
    for (const char bad : {'\xc9', '\x80', '\xff', '-', '_', ' ', '\0'}) {
        // Starts behind the marker, since a changed marker would make the text NotProtected and
        // not Failed. The 12-byte secret gives 52 bytes and so 72 characters, the last two of them
        // padding, which are altered as well.
        for (std::size_t i = std::string("ZPROT1:").size(); i < stored.size(); ++i) {
            std::string changed = stored;
            changed[i] = bad;
            std::string clear = "untouched";
            // The cast through unsigned char prints '\xc9' as 201, where a signed char would give
            // a negative number.
            EXPECT_EQ(zur::UnprotectSecret(changed, clear), zur::UnprotectStatus::Failed)
                << "byte " << int(static_cast<unsigned char>(bad)) << " at " << i;
            EXPECT_TRUE(clear.empty());
        }
    }
}
