#include "settings/settings.h"

#include "platform/core/profile.h"
#include "platform/core/protect.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string g_sourceName;
std::string g_tablePrefix;
std::string g_userName;
std::string g_password;
std::atomic<int> g_saveAbnormal{0};
std::atomic<int> g_storeForward{0};
std::atomic<std::uint64_t> g_spoolMemoryBytes{kDefaultSpoolMemoryMB << 20};
std::atomic<std::uint64_t> g_spoolLimitBytes{kDefaultSpoolLimitMB << 20};

namespace {

constexpr std::size_t kValueCapacity = 200;

// Fixed by LoadSettings before any worker exists, read by the workers after.
std::string g_statusFilePath;
std::string g_spoolFilePath;

// Which of the keys beyond the five the file had: only those are written
// back, so that a file that never had them keeps the five keys alone.
struct OptionalKey {
    const char* section;
    const char* key;
    bool inFile = false;
};
OptionalKey g_storeForwardKey{"DATABASE", "STOREFORWARD"};
OptionalKey g_spoolMemoryKey{"DATABASE", "SPOOLMEMORY"};
OptionalKey g_spoolLimitKey{"DATABASE", "SPOOLLIMIT"};
OptionalKey g_statusFileKey{"STATUS", "FILE"};
std::string g_statusFileText;

std::string Absolute(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

bool FileExists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

std::string DefaultPassword() {
    const char* v = std::getenv(kDefaultPasswordVariable);
    return v ? v : "";
}

// Reads one key the way the loader wants it: the number of bytes delivered
// decides whether the value in memory changes at all.
bool ReadKey(const std::string& file, const char* section, const char* key, const std::string& def,
             std::string& value) {
    char buffer[kValueCapacity];
    const std::size_t n = zur::GetProfileString(file, section, key, def, buffer, sizeof buffer);
    if (n == 0)
        return false;
    value.assign(buffer, n);
    return true;
}

// A key that need not be there: true with its text when it is (also when
// empty). A line break can never be a stored value, so getting it back as
// the default means the key is missing.
bool ReadOptionalKey(const std::string& file, OptionalKey& key, std::string& value) {
    const std::string absent = "\n";
    char buffer[kValueCapacity];
    const std::size_t n =
        zur::GetProfileString(file, key.section, key.key, absent, buffer, sizeof buffer);
    value.assign(buffer, n);
    key.inFile = value != absent;
    if (!key.inFile)
        value.clear();
    return key.inFile;
}

// A count of megabytes: digits only, at least 1; anything else gives the
// default rather than a spool of no size at all.
std::uint64_t Megabytes(const std::string& text, std::uint64_t fallback) {
    std::uint64_t mb = 0;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const std::size_t digits = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && mb < (1ull << 40); ++i)
        mb = mb * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (i == digits || mb == 0 || mb >= (1ull << 40))
        return fallback;
    return mb;
}

void WriteOptionalKey(const std::string& file, const OptionalKey& key, const std::string& value) {
    if (key.inFile)
        zur::WriteProfileString(file, key.section, key.key, value, zur::ProfileFileMode::Secret);
}

} // namespace

std::string StatusFilePath() {
    return g_statusFilePath;
}

std::string SpoolFilePath() {
    return g_spoolFilePath;
}

void LoadSettings() {
    const std::string file = !FileExists(kSettingsFile) && FileExists(kLegacySettingsFile)
                                 ? kLegacySettingsFile
                                 : kSettingsFile;
    std::string text;
    if (ReadKey(file, "ERRORDATA", "SAVEDATA", "1", text))
        g_saveAbnormal = std::atoi(text.c_str()) != 0 ? 1 : 0;
    if (ReadKey(file, "DATABASE", "SOURCENAME", "kesto", text))
        g_sourceName = text;
    if (ReadKey(file, "DATABASE", "PRENAME", "", text))
        g_tablePrefix = text;
    if (ReadKey(file, "DATABASE", "USER", "kesto", text))
        g_userName = text;
    if (ReadKey(file, "DATABASE", "PASSWORD", DefaultPassword(), text)) {
        std::string clear;
        switch (zur::UnprotectSecret(text, clear)) {
        case zur::UnprotectStatus::NotProtected:
        case zur::UnprotectStatus::Opened:
            g_password = clear;
            break;
        case zur::UnprotectStatus::Failed:
            // Made under another user's key, or damaged: never send the stored
            // text itself to the server. The deployment's default stands in
            // until the operator enters the password again.
            g_password = DefaultPassword();
            break;
        }
    }
    g_storeForward =
        ReadOptionalKey(file, g_storeForwardKey, text) && std::atoi(text.c_str()) != 0 ? 1 : 0;
    g_spoolMemoryBytes =
        (ReadOptionalKey(file, g_spoolMemoryKey, text) ? Megabytes(text, kDefaultSpoolMemoryMB)
                                                       : kDefaultSpoolMemoryMB)
        << 20;
    g_spoolLimitBytes =
        (ReadOptionalKey(file, g_spoolLimitKey, text) ? Megabytes(text, kDefaultSpoolLimitMB)
                                                      : kDefaultSpoolLimitMB)
        << 20;
    g_statusFileText =
        ReadOptionalKey(file, g_statusFileKey, text) ? text : std::string(kDefaultStatusFileName);
    g_statusFilePath = Absolute(g_statusFileText);
    g_spoolFilePath = Absolute(kSpoolFileName);
}

void SaveSettings() {
    const std::string file = kSettingsFile;
    const auto secret = zur::ProfileFileMode::Secret;
    zur::WriteProfileString(file, "ERRORDATA", "SAVEDATA", g_saveAbnormal ? "1" : "0", secret);
    zur::WriteProfileString(file, "DATABASE", "SOURCENAME", g_sourceName, secret);
    zur::WriteProfileString(file, "DATABASE", "PRENAME", g_tablePrefix, secret);
    zur::WriteProfileString(file, "DATABASE", "USER", g_userName, secret);
    std::string stored;
    // Without its protection the password is not written at all: the file
    // keeps what it had rather than the password in the clear.
    if (zur::ProtectSecret(g_password, stored))
        zur::WriteProfileString(file, "DATABASE", "PASSWORD", stored, secret);
    WriteOptionalKey(file, g_storeForwardKey, g_storeForward ? "1" : "0");
    WriteOptionalKey(file, g_spoolMemoryKey, std::to_string(g_spoolMemoryBytes.load() >> 20));
    WriteOptionalKey(file, g_spoolLimitKey, std::to_string(g_spoolLimitBytes.load() >> 20));
    WriteOptionalKey(file, g_statusFileKey, g_statusFileText);
}
