#include "settings/settings.h"

#include "platform/core/profile.h"
#include "platform/core/protect.h"

#include <charconv>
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

// A key that turns on what a larger installation needs. It is read with the
// five settings and written back only when the file had it, so that the file
// of an installation that never asked for the mode keeps the five keys alone.
class COptionalIntKey {
public:
    COptionalIntKey(const char* section, const char* key, int defaultValue)
        : m_section(section), m_key(key), m_default(defaultValue) {}

    // A whole number of 0 or more; anything else, and a missing key, gives the
    // default, so that a slip of the pen never turns a mode off or on.
    int Load(const std::string& file) {
        // Asked with a default that no file holds: getting it back means the
        // key is missing.
        static const std::string absent = "\x01";
        char text[32];
        const std::size_t n =
            zur::GetProfileString(file, m_section, m_key, absent, text, sizeof text);
        m_inFile = !(n == absent.size() && text[0] == absent[0]);
        int parsed = 0;
        const auto [end, error] = std::from_chars(text, text + n, parsed);
        const bool valid =
            m_inFile && n > 0 && error == std::errc() && end == text + n && parsed >= 0;
        m_value = valid ? parsed : m_default;
        return m_value;
    }

    void Save(const std::string& file, zur::ProfileFileMode mode) const {
        if (m_inFile)
            zur::WriteProfileString(file, m_section, m_key, std::to_string(m_value), mode);
    }

private:
    const char* m_section;
    const char* m_key;
    int m_default;
    int m_value = 0;
    bool m_inFile = false;
};

// The keys as the last load found them, for a save to write back: read and
// written under the database lock, as the five are.
COptionalIntKey g_queryTimeoutKey{kDatabaseSection, kQueryTimeoutKey, kDefaultQueryTimeout};
COptionalIntKey g_batchWriteKey{kDatabaseSection, kBatchWriteKey, 0};
COptionalIntKey g_storeForwardKey{kDatabaseSection, kStoreForwardKey, 0};
COptionalIntKey g_spoolMemoryKey{kDatabaseSection, kSpoolMemoryKey, kDefaultSpoolMemoryMB};
COptionalIntKey g_spoolLimitKey{kDatabaseSection, kSpoolLimitKey, kDefaultSpoolLimitMB};
// In the order in which they are read and written, after the five.
COptionalIntKey* const g_optionalKeys[] = {&g_queryTimeoutKey, &g_batchWriteKey, &g_storeForwardKey,
                                           &g_spoolMemoryKey, &g_spoolLimitKey};

// [STATUS] FILE, a text key written back only when the file had it; the
// text as it stood, the path it names made absolute at start.
bool g_statusFileInFile = false;
std::string g_statusFileText;

// Relative to the current directory at start: the host may change it later,
// the files stay where the installation has them.
std::string Absolute(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

void LoadStatusFile(const std::string& file, ModeSettings& modes) {
    // A line break is no value a file can hold: getting it back means the key
    // is missing. An empty value is there, and turns the file off.
    static const std::string absent = "\n";
    std::string text;
    zur::GetProfileString(file, kStatusSection, kStatusFileKey, absent, text);
    g_statusFileInFile = text != absent;
    g_statusFileText = g_statusFileInFile ? KeepLoadedLength(text) : kDefaultStatusFileName;
    modes.statusFilePath = Absolute(g_statusFileText);
    modes.spoolFilePath = Absolute(kSpoolFileName);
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
    g_queryTimeout = g_queryTimeoutKey.Load(file);
    ModeSettings modes;
    // Any number but 0 turns a mode on, as it always has.
    modes.batchWrite = g_batchWriteKey.Load(file) != 0;
    modes.storeForward = g_storeForwardKey.Load(file) != 0;
    modes.spoolMemoryMB = g_spoolMemoryKey.Load(file);
    modes.spoolLimitMB = g_spoolLimitKey.Load(file);
    LoadStatusFile(file, modes);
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
    for (const COptionalIntKey* key : g_optionalKeys)
        key->Save(file, secret);
    if (g_statusFileInFile)
        zur::WriteProfileString(file, kStatusSection, kStatusFileKey, g_statusFileText, secret);
}
