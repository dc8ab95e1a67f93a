// Module-wide state of the loaded plug-in.
#pragma once

#include "platform/core/color.h"
#include "platform/core/resource.h"

#include <optional>

class CExtDBThread;
class COutLocalDataThread;

extern zur::CResourceModule g_pluginModule;
extern std::optional<zur::CBrush> g_dialogBrush;
// Empty outside the started state; written only by ZURLibInit and ZURLibExit.
extern CExtDBThread* g_forwardWorker;
extern COutLocalDataThread* g_exportWorker;

constexpr zur::COLORREF kDialogBackground = zur::RGB(239, 239, 255);
