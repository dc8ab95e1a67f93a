// The seven entry points that the host resolves in the plug-in.
#pragma once

#include "host/records.h"

#include <cstdint>
#include <string>

#define ZUR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

ZUR_PLUGIN_EXPORT void ZURLibInit();
ZUR_PLUGIN_EXPORT void ZURLibExit();
ZUR_PLUGIN_EXPORT void GetExtDBInfo(std::int32_t* kind, std::string* identifier,
                                    std::string* description);
ZUR_PLUGIN_EXPORT void SaveRTDB(SampleBatch* batch);
ZUR_PLUGIN_EXPORT void SavePhotoFile(PhotoRecord photo);
ZUR_PLUGIN_EXPORT void EditProperty();
ZUR_PLUGIN_EXPORT void OutLocalData();

// Their types, for hosts that resolve them by name.
using PFN_ZURLibInit = void (*)();
using PFN_ZURLibExit = void (*)();
using PFN_GetExtDBInfo = void (*)(std::int32_t*, std::string*, std::string*);
using PFN_SaveRTDB = void (*)(SampleBatch*);
using PFN_SavePhotoFile = void (*)(PhotoRecord);
using PFN_EditProperty = void (*)();
using PFN_OutLocalData = void (*)();
