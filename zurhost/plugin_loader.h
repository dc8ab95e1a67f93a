// Loads a plug-in library and resolves its seven entry points.
#pragma once

#include "plugin/plugin.h"
#include "platform/core/resource.h"

#include <memory>
#include <string>

struct PluginEntryPoints {
    PFN_ZURLibInit ZURLibInit = nullptr;
    PFN_ZURLibExit ZURLibExit = nullptr;
    PFN_GetExtDBInfo GetExtDBInfo = nullptr;
    PFN_SaveRTDB SaveRTDB = nullptr;
    PFN_SavePhotoFile SavePhotoFile = nullptr;
    PFN_EditProperty EditProperty = nullptr;
    PFN_OutLocalData OutLocalData = nullptr;
};

class CPluginLibrary {
public:
    // Null with `error` saying what went wrong: the library could not be
    // loaded, or which entry points it lacks.
    static std::unique_ptr<CPluginLibrary> Load(const std::string& path, std::string& error);
    const PluginEntryPoints& Entry() const { return m_entry; }
    const std::string& Path() const { return m_library->Path(); }

private:
    std::unique_ptr<zur::CPlatformLibrary> m_library;
    PluginEntryPoints m_entry;
};

// The plug-in built next to the host: ../lib/libZUREXTDB_KESTO.so from the
// host's own folder.
std::string DefaultPluginPath();
