#include "settings/settings.h"

#include "platform/core/profile.h"
#include "platform/core/protect.h"

#include <cstdlib>
#include <sys/stat.h>

std::string g_sourceName;
std::string g_tablePrefix;
std::string g_userName;
std::string g_password;
std::atomic<int> g_saveAbnormal{0};
std::atomic<int> g_batchWrite{0};

namespace {

constexpr std::size_t kValueCapacity = 200;

// Written back only when the file had it: an installation that never turned
// the mode on keeps a file with the five keys alone.
bool g_batchWriteInFile = false;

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
bool ReadKey(const std::string& file, const char* section, const char* key,
             const std::string& def, std::string& value) {
    char buffer[kValueCapacity];
    const std::size_t n =
        zur::GetProfileString(file, section, key, def, buffer, sizeof buffer);
    if (n == 0)
        return false;
    value.assign(buffer, n);
    return true;
}

} // namespace

void LoadSettings() {
    const std::string file =
        !FileExists(kSettingsFile) && FileExists(kLegacySettingsFile) ? kLegacySettingsFile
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
    // A line break can never be a stored value, so getting it back means the
    // key is missing; a present empty value reads as off.
    const std::string absent = "\n";
    const bool delivered = ReadKey(file, "DATABASE", "BATCHWRITE", absent, text);
    g_batchWriteInFile = !delivered || text != absent;
    g_batchWrite = delivered && text != absent && std::atoi(text.c_str()) != 0 ? 1 : 0;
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
    if (g_batchWriteInFile)
        zur::WriteProfileString(file, "DATABASE", "BATCHWRITE", g_batchWrite ? "1" : "0", secret);
}
