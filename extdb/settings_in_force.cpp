/*
 * Copies and replaces the global settings; PutSettingsInForce holds one lock from the first
 * assignment through the close.
 */
#include "extdb/settings_in_force.h"

#include "extdb/extdb.h"
#include "settings/settings.h"

ExtDBSettings CopySettingsOnReplacingThread() {
    return {g_sourceName, g_tablePrefix, g_userName, g_password, g_saveAbnormal.load()};
}

ExtDBSettings CopySettingsInForce() {
    CExtDBLock lock;
    return CopySettingsOnReplacingThread();
}

void PutSettingsInForce(const ExtDBSettings& values, bool save) {
    CExtDBLock lock;
    g_sourceName = values.sourceName;
    g_tablePrefix = values.tablePrefix;
    g_userName = values.userName;
    g_password = values.password;
    g_saveAbnormal = values.saveAbnormal != 0 ? 1 : 0;
    if (save)
        SaveSettings();
    // Still under the lock, so no other holder meets the new table prefix on the old connection.
    CloseExtDB();
}
