// The plug-in's five settings and their file. The names and defaults below
// are also what the host (zurhost) reads the file by, so that its report of
// the settings is the plug-in's own view of them.
#pragma once

#include "platform/core/number_text.h"

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Replaced only under the database lock; readers copy them under it too.
extern std::string g_sourceName;
extern std::string g_tablePrefix;
extern std::string g_userName;
extern std::string g_password;
// One word, written whole and read without the lock.
extern std::atomic<int> g_saveAbnormal;
// Seconds that one statement of the plug-in may run before the driver ends it
// (0: no limit): `QUERYTIMEOUT` of [DATABASE]. It bounds every wait for the
// database lock, which a statement holds while it runs. Loaded with the five
// settings, written back only when the file had the key, and never changed
// while the library runs. Global like the five, not one of the modes below:
// every statement reads it, on whatever thread runs it (the host's photo
// calls, the station list on the user-interface thread, both workers), and
// the shared connection that sets it has no owner it could be handed to.
extern std::atomic<int> g_queryTimeout;
constexpr int kDefaultQueryTimeout = 30;

// The two files' names in the working directory; [STATUS] FILE names another
// status file (empty: none).
constexpr const char* kDefaultStatusFileName = "kesto-status.prom";
constexpr const char* kSpoolFileName = "kesto-spool.db";

// The settings file, in the process's current directory.
constexpr const char* kSettingsFile = "KESTO.ini";
// What older installations read at start; used when KESTO.ini is missing.
constexpr const char* kLegacySettingsFile = "HAV.ini";
// Where the deployment supplies its default password.
constexpr const char* kDefaultPasswordVariable = "KESTO_DEFAULT_PASSWORD";

// Sections and keys of the file, in the order the loader reads them.
constexpr const char* kErrorDataSection = "ERRORDATA";
constexpr const char* kDatabaseSection = "DATABASE";
constexpr const char* kSaveDataKey = "SAVEDATA";
constexpr const char* kSourceNameKey = "SOURCENAME";
constexpr const char* kPrefixKey = "PRENAME";
constexpr const char* kUserKey = "USER";
constexpr const char* kPasswordKey = "PASSWORD";
// The keys of the modes a larger installation turns on, after the five.
constexpr const char* kQueryTimeoutKey = "QUERYTIMEOUT";
constexpr const char* kBatchWriteKey = "BATCHWRITE";
constexpr const char* kStoreForwardKey = "STOREFORWARD";
constexpr const char* kSpoolMemoryKey = "SPOOLMEMORY";
constexpr const char* kSpoolLimitKey = "SPOOLLIMIT";
constexpr const char* kStatusSection = "STATUS";
constexpr const char* kStatusFileKey = "FILE";
// What a missing key reads as. The password's default is the deployment's,
// from kDefaultPasswordVariable.
constexpr const char* kSaveDataDefault = "1";
constexpr const char* kSourceNameDefault = "kesto";
constexpr const char* kPrefixDefault = "";
constexpr const char* kUserDefault = "kesto";
// The loader's buffer, its terminating zero included: a longer value is cut
// to one byte less.
constexpr std::size_t kSettingsValueCapacity = 200;

// The first 199 bytes, as for a value read into the loader's buffer. Bytes,
// not characters: the texts are in the installation's multibyte code page,
// which the loader does not know, so the cut may fall inside a character
// exactly as it does for every other value. The password keeps this rule for
// what its stored form opens to, not for the stored form itself.
inline std::string KeepLoadedLength(std::string text) {
    if (text.size() > kSettingsValueCapacity - 1)
        text.resize(kSettingsValueCapacity - 1);
    return text;
}

// The SAVEDATA flag of a text that the file delivered: atoi's reading of it
// (without the process's locale), any non-zero number being 1.
inline int SaveAbnormalOfText(std::string_view text) {
    return zur::LeadingInteger(text) != 0 ? 1 : 0;
}

// How the keys beyond the five are read. The host application reads the file
// by the same rules (ReadModeSettings below), so that what it reports is what
// the plug-in has in force.

// Where a key's value in force came from.
enum class KeySource { Default, File };

// What a key beyond the five takes.
enum class KeyKind {
    Switch, // 0/1, yes/no, true/false, on/off, in any case
    Count,  // a whole number of 0 or more
    Path,   // any text; empty turns the file off
};

struct ModeKey {
    const char* section;
    const char* key;
    KeyKind kind;
    const char* defaultText;
};

constexpr int kDefaultSpoolMemoryMB = 64;
constexpr int kDefaultSpoolLimitMB = 1024;

// One key as the loader found and took it.
struct KeyInForce {
    const char* section = "";
    const char* key = "";
    KeySource source = KeySource::Default;
    // What the file held, blanks around it left out (source File only).
    std::string text{};
    // What is in force, as the file would hold it; what a save writes back.
    std::string value{};
    // Empty when the file's text is a value of the key; otherwise what the
    // key takes, and `value` is the default used instead.
    std::string problem{};
};

// The modes a larger installation turns on, as read at start with the five
// settings. One value, handed to what needs it (the forwarding worker, its
// store and forward side and status file, the export worker) when they are
// made; nothing reads the modes from anywhere else, and nothing changes them
// while the library runs.
struct ModeSettings {
    // [DATABASE] BATCHWRITE: set statements per chunk instead of one query
    // and one write per sample.
    bool batchWrite = false;
    // [DATABASE] STOREFORWARD: samples that meet an unreachable database
    // stay queued (in memory up to SPOOLMEMORY MB, then in the spool file up
    // to SPOOLLIMIT MB) and are written when it answers. SPOOLMEMORY 0 spools
    // whatever waits at the helper's next look; SPOOLLIMIT 0 sets no limit.
    bool storeForward = false;
    int spoolMemoryMB = kDefaultSpoolMemoryMB;
    int spoolLimitMB = kDefaultSpoolLimitMB;
    // [DATABASE] QUERYTIMEOUT as read; g_queryTimeout is what is in force.
    int queryTimeout = kDefaultQueryTimeout;
    // Absolute paths, fixed at start (a later change of the current
    // directory moves neither file). The status file is written only when
    // [STATUS] FILE names one, or when a mode key is in the file and FILE is
    // not: a file of the five keys alone gives none.
    std::string statusFilePath{};
    std::string spoolFilePath{};
    // Every key beyond the five, in the order of kModeKeys.
    std::vector<KeyInForce> keys{};

    std::uint64_t SpoolMemoryBytes() const {
        return static_cast<std::uint64_t>(spoolMemoryMB) << 20;
    }
    std::uint64_t SpoolLimitBytes() const { return static_cast<std::uint64_t>(spoolLimitMB) << 20; }
    // The forwarding worker's helper thread has something to do.
    bool NeedsAide() const { return storeForward || !statusFilePath.empty(); }
};

// In the order in which they are read and written, after the five; the
// default texts are the defaults above. The status file's default stands for
// "the default name when a mode key is in the file, else none" (see
// ModeSettings::statusFilePath).
inline constexpr ModeKey kModeKeys[] = {
    {kDatabaseSection, kQueryTimeoutKey, KeyKind::Count, "30"},
    {kDatabaseSection, kBatchWriteKey, KeyKind::Switch, "0"},
    {kDatabaseSection, kStoreForwardKey, KeyKind::Switch, "0"},
    {kDatabaseSection, kSpoolMemoryKey, KeyKind::Count, "64"},
    {kDatabaseSection, kSpoolLimitKey, KeyKind::Count, "1024"},
    {kStatusSection, kStatusFileKey, KeyKind::Path, ""},
};

inline std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A switch's word; nothing when it is none of them.
inline std::optional<bool> SwitchOfText(std::string_view text) {
    text = TrimBlanks(text);
    std::string word(text);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (word == "1" || word == "yes" || word == "true" || word == "on")
        return true;
    if (word == "0" || word == "no" || word == "false" || word == "off")
        return false;
    return std::nullopt;
}

// A whole number of 0 or more that fits an int; nothing otherwise.
inline std::optional<int> CountOfText(std::string_view text) {
    text = TrimBlanks(text);
    int parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < 0)
        return std::nullopt;
    return parsed;
}

// One key from the file's text (nothing: the key is missing).
inline KeyInForce ReadModeKey(const ModeKey& k, const std::optional<std::string>& text) {
    KeyInForce r;
    r.section = k.section;
    r.key = k.key;
    r.value = k.defaultText;
    if (!text)
        return r;
    r.source = KeySource::File;
    r.text = std::string(TrimBlanks(*text));
    switch (k.kind) {
    case KeyKind::Switch:
        if (const auto on = SwitchOfText(r.text))
            r.value = r.text;
        else
            r.problem = "0/1, yes/no, true/false or on/off";
        break;
    case KeyKind::Count:
        if (const auto n = CountOfText(r.text))
            r.value = std::to_string(*n);
        else
            r.problem = "a whole number of 0 or more";
        break;
    case KeyKind::Path:
        r.value = KeepLoadedLength(r.text);
        break;
    }
    return r;
}

// The error log's line for a key whose text is no value of it.
inline std::string KeyProblemText(const KeyInForce& k) {
    return std::string("KESTO: the settings file's [") + k.section + "] " + k.key + "=" + k.text +
           " is not " + k.problem + "; " + (k.value.empty() ? "none" : k.value) +
           " is used instead\n";
}

// Every key beyond the five. `lookup(section, key)` gives the file's text of
// a key, nothing when it is missing; relative paths are made absolute against
// `dir` (the working directory at start).
template <typename Lookup> ModeSettings ReadModeSettings(Lookup&& lookup, const std::string& dir) {
    ModeSettings m;
    bool modeKeyInFile = false;
    for (const ModeKey& k : kModeKeys) {
        KeyInForce r = ReadModeKey(k, lookup(k.section, k.key));
        const std::string_view key = k.key;
        const bool isModeKey = key != kQueryTimeoutKey && key != kStatusFileKey;
        modeKeyInFile = modeKeyInFile || (isModeKey && r.source == KeySource::File);
        if (key == kQueryTimeoutKey)
            m.queryTimeout = CountOfText(r.value).value_or(kDefaultQueryTimeout);
        else if (key == kBatchWriteKey)
            m.batchWrite = SwitchOfText(r.value).value_or(false);
        else if (key == kStoreForwardKey)
            m.storeForward = SwitchOfText(r.value).value_or(false);
        else if (key == kSpoolMemoryKey)
            m.spoolMemoryMB = CountOfText(r.value).value_or(kDefaultSpoolMemoryMB);
        else if (key == kSpoolLimitKey)
            m.spoolLimitMB = CountOfText(r.value).value_or(kDefaultSpoolLimitMB);
        else if (key == kStatusFileKey && r.source == KeySource::Default && modeKeyInFile)
            r.value = kDefaultStatusFileName;
        m.keys.push_back(std::move(r));
    }
    const auto absolute = [&dir](const std::string& path) {
        return path.empty() || path.front() == '/' || dir.empty() ? path : dir + "/" + path;
    };
    m.statusFilePath = absolute(m.keys.back().value);
    m.spoolFilePath = absolute(kSpoolFileName);
    return m;
}

// Loads the five settings and QUERYTIMEOUT into their globals and returns the
// modes. Called under the database lock while workers may run (see
// ZURLibInit).
ModeSettings LoadSettings();
// Writes the five settings, and the keys beyond them that the last load found
// in the file, as they are in force.
void SaveSettings();
