// Putting new settings in force: the one step that replaces the settings
// while the workers run, beside the lock that keeps their readers apart from
// it.
#pragma once

#include <string>

// The five settings of the plug-in as one value.
struct ExtDBSettings {
    std::string sourceName;
    std::string tablePrefix;
    std::string userName;
    std::string password;
    int saveAbnormal = 0;
};

// The settings in force, copied under the database lock, so that a copy is
// never half old and half new values.
ExtDBSettings CopySettingsInForce();
// The same without the lock, for the thread that replaces them (the
// user-interface thread): nothing changes them under its own read.
ExtDBSettings CopySettingsOnReplacingThread();

// Under the database lock: assigns `values` (a save-abnormal flag other than
// 0 counts as 1), writes them to the settings file when `save`, and closes
// the shared connection, so that the next statement on any thread connects
// with them. Closing waits for a statement that another thread runs.
void PutSettingsInForce(const ExtDBSettings& values, bool save);
