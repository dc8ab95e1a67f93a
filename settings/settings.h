// The plug-in's five settings and their file. The names and defaults below
// are also what the host (zurhost) reads the file by, so that its report of
// the settings is the plug-in's own view of them.
#pragma once

#include "platform/core/number_text.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    int spoolMemoryMB = 64;
    int spoolLimitMB = 1024;
    // Absolute paths, fixed at start (a later change of the current
    // directory moves neither file); the status path is empty when turned
    // off.
    std::string statusFilePath{};
    std::string spoolFilePath{};

    std::uint64_t SpoolMemoryBytes() const {
        return static_cast<std::uint64_t>(spoolMemoryMB) << 20;
    }
    std::uint64_t SpoolLimitBytes() const { return static_cast<std::uint64_t>(spoolLimitMB) << 20; }
};
constexpr int kDefaultSpoolMemoryMB = ModeSettings{}.spoolMemoryMB;
constexpr int kDefaultSpoolLimitMB = ModeSettings{}.spoolLimitMB;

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

// Loads the five settings into their globals and returns the modes. Called
// under the database lock while workers may run (see ZURLibInit).
ModeSettings LoadSettings();
void SaveSettings();
