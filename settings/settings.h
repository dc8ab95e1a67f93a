// The plug-in's five settings and their file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Replaced only under the database lock; readers copy them under it too.
extern std::string g_sourceName;
extern std::string g_tablePrefix;
extern std::string g_userName;
extern std::string g_password;
// One word, written whole and read without the lock.
extern std::atomic<int> g_saveAbnormal;

// [DATABASE] STOREFORWARD: 1 keeps samples that meet an unreachable
// database queued (in memory up to SPOOLMEMORY MB, then in the spool file up
// to SPOOLLIMIT MB) and writes them when it answers; 0 or a missing key keeps
// the behaviour without it. Read at start with the other keys; the settings
// dialog leaves them alone. The status file's path, [STATUS] FILE, is read
// in both modes.
extern std::atomic<int> g_storeForward;
extern std::atomic<std::uint64_t> g_spoolMemoryBytes;
extern std::atomic<std::uint64_t> g_spoolLimitBytes;
constexpr std::uint64_t kDefaultSpoolMemoryMB = 64;
constexpr std::uint64_t kDefaultSpoolLimitMB = 1024;
// Absolute paths, fixed at start (a later change of the current directory
// moves neither file); the status path is empty when turned off.
std::string StatusFilePath();
std::string SpoolFilePath();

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

void LoadSettings();
void SaveSettings();
