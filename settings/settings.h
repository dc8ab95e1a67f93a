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
// [DATABASE] BATCHWRITE: 1 has the forwarding worker write each cycle in
// set statements per chunk; 0 or a missing key keeps one query and one write
// per sample. Read with the other keys; the settings dialog leaves it alone.
extern std::atomic<int> g_batchWrite;

// The settings file, in the process's current directory.
constexpr const char* kSettingsFile = "KESTO.ini";
// What older installations read at start; used when KESTO.ini is missing.
constexpr const char* kLegacySettingsFile = "HAV.ini";
// Where the deployment supplies its default password.
constexpr const char* kDefaultPasswordVariable = "KESTO_DEFAULT_PASSWORD";

void LoadSettings();
void SaveSettings();
