// Module-wide state of the loaded plug-in.
#pragma once

#include "platform/core/color.h"
#include "platform/core/resource.h"
#include "res/dialog_color.h"

#include <optional>

class CExtDBThread;
class COutLocalDataThread;

extern zur::CResourceModule g_pluginModule;
// Empty outside the started state; written only by ZURLibInit and ZURLibExit.
extern CExtDBThread* g_forwardWorker;
extern COutLocalDataThread* g_exportWorker;
