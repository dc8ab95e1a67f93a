#include "settings/settings.h"

#include "platform/core/profile.h"
#include "platform/core/protect.h"

#include <charconv>
#include <cstdlib>
#include <sys/stat.h>

std::string g_sourceName;
std::string g_tablePrefix;
std::string g_userName;
std::string g_password;
std::atomic<int> g_saveAbnormal{0};
std::atomic<int> g_queryTimeout{kDefaultQueryTimeout};

namespace {

constexpr std::size_t kValueCapacity = 200;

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

// A key that turns on what a larger installation needs. It is read with the
// five settings and written back only when the file had it, so that the file
// of an installation that never asked for the mode keeps the five keys alone.
class COptionalIntKey {
public:
    COptionalIntKey(const char* section, const char* key, int defaultValue, std::atomic<int>& value)
        : m_section(section), m_key(key), m_default(defaultValue), m_value(value) {}

    // A whole number of 0 or more; anything else, and a missing key, gives the
    // default, so that a slip of the pen never turns a mode off or on.
    void Load(const std::string& file) {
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
    }

    void Save(const std::string& file, zur::ProfileFileMode mode) const {
        if (m_inFile)
            zur::WriteProfileString(file, m_section, m_key, std::to_string(m_value.load()), mode);
    }

private:
    const char* m_section;
    const char* m_key;
    int m_default;
    std::atomic<int>& m_value;
    bool m_inFile = false;
};

COptionalIntKey g_queryTimeoutKey{"DATABASE", "QUERYTIMEOUT", kDefaultQueryTimeout, g_queryTimeout};
// In the order in which they are read and written, after the five.
COptionalIntKey* const g_optionalKeys[] = {&g_queryTimeoutKey};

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
    for (COptionalIntKey* key : g_optionalKeys)
        key->Load(file);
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
    for (const COptionalIntKey* key : g_optionalKeys)
        key->Save(file, secret);
}
