#include "settings/settings.h"

#include "platform/core/profile.h"
#include "platform/core/protect.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::string g_sourceName;
std::string g_tablePrefix;
std::string g_userName;
std::string g_password;
std::atomic<int> g_saveAbnormal{0};
std::atomic<int> g_queryTimeout{kDefaultQueryTimeout};

namespace {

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
    char buffer[kSettingsValueCapacity];
    const std::size_t n = zur::GetProfileString(file, section, key, def, buffer, sizeof buffer);
    if (n == 0)
        return false;
    value.assign(buffer, n);
    return true;
}

// The protected form of a password is 4/3 of it plus 60 bytes: cut to what
// the loader keeps of a value, a password of 105 bytes or more could no
// longer be opened. So its stored form is read whole, and the loader's rule
// is applied to the password it stands for.
bool ReadWholeKey(const std::string& file, const char* section, const char* key,
                  const std::string& def, std::string& value) {
    return zur::GetProfileString(file, section, key, def, value) != 0;
}

// The keys beyond the five as the last load found them, for a save to write
// back those that were in the file: read and written under the database lock,
// as the five are.
std::vector<KeyInForce> g_loadedKeys;

// Relative to the current directory at start: the host may change it later,
// the files stay where the installation has them.
std::string WorkingDirectory() {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

} // namespace

ModeSettings LoadSettings() {
    const std::string file = !FileExists(kSettingsFile) && FileExists(kLegacySettingsFile)
                                 ? kLegacySettingsFile
                                 : kSettingsFile;
    std::string text;
    if (ReadKey(file, kErrorDataSection, kSaveDataKey, kSaveDataDefault, text))
        g_saveAbnormal = SaveAbnormalOfText(text);
    if (ReadKey(file, kDatabaseSection, kSourceNameKey, kSourceNameDefault, text))
        g_sourceName = text;
    if (ReadKey(file, kDatabaseSection, kPrefixKey, kPrefixDefault, text))
        g_tablePrefix = text;
    if (ReadKey(file, kDatabaseSection, kUserKey, kUserDefault, text))
        g_userName = text;
    if (ReadWholeKey(file, kDatabaseSection, kPasswordKey, DefaultPassword(), text)) {
        std::string clear;
        switch (zur::UnprotectSecret(text, clear)) {
        case zur::UnprotectStatus::NotProtected:
        case zur::UnprotectStatus::Opened:
            g_password = KeepLoadedLength(std::move(clear));
            break;
        case zur::UnprotectStatus::Failed:
            // Made under another user's key, or damaged: never send the stored
            // text itself to the server. The deployment's default stands in
            // until the operator enters the password again.
            g_password = KeepLoadedLength(DefaultPassword());
            break;
        }
    }
    ModeSettings modes = ReadModeSettings(
        [&file](const char* section, const char* key) -> std::optional<std::string> {
            // A line break is no value a file can hold: getting it back means
            // the key is missing.
            static const std::string absent = "\n";
            std::string value;
            zur::GetProfileString(file, section, key, absent, value);
            if (value == absent)
                return std::nullopt;
            return value;
        },
        WorkingDirectory());
    g_queryTimeout = modes.queryTimeout;
    g_loadedKeys = modes.keys;
    return modes;
}

void SaveSettings() {
    const std::string file = kSettingsFile;
    const auto secret = zur::ProfileFileMode::Secret;
    zur::WriteProfileString(file, kErrorDataSection, kSaveDataKey, g_saveAbnormal ? "1" : "0",
                            secret);
    zur::WriteProfileString(file, kDatabaseSection, kSourceNameKey, g_sourceName, secret);
    zur::WriteProfileString(file, kDatabaseSection, kPrefixKey, g_tablePrefix, secret);
    zur::WriteProfileString(file, kDatabaseSection, kUserKey, g_userName, secret);
    std::string stored;
    // Without its protection the password is not written at all: the file
    // keeps what it had rather than the password in the clear.
    if (zur::ProtectSecret(g_password, stored))
        zur::WriteProfileString(file, kDatabaseSection, kPasswordKey, stored, secret);
    // Written back only when the file had them, so that the file of an
    // installation that never asked for a mode keeps the five keys alone.
    for (const KeyInForce& key : g_loadedKeys)
        if (key.source == KeySource::File)
            zur::WriteProfileString(file, key.section, key.key, key.value, secret);
}
