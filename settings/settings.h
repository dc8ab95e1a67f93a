// The plug-in's five settings and their file.
#pragma once

#include <atomic>
#include <string>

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
// while the library runs.
extern std::atomic<int> g_queryTimeout;
constexpr int kDefaultQueryTimeout = 30;

// The settings file, in the process's current directory.
constexpr const char* kSettingsFile = "KESTO.ini";
// What older installations read at start; used when KESTO.ini is missing.
constexpr const char* kLegacySettingsFile = "HAV.ini";
// Where the deployment supplies its default password.
constexpr const char* kDefaultPasswordVariable = "KESTO_DEFAULT_PASSWORD";

void LoadSettings();
void SaveSettings();
