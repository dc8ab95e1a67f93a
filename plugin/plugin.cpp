// Load and unload, start-up and shutdown, and the seven entry points.
#include "plugin/plugin.h"

#include "export/outlocal_dlg.h"
#include "export/outlocal_thread.h"
#include "extdb/extdb.h"
#include "extdb/settings_in_force.h"
#include "forward/extdb_thread.h"
#include "forward/photo_keep.h"
#include "forward/quarantine.h"
#include "host/zurbase.h"
#include "plugin/plugin_state.h"
#include "res/templates.h"
#include "settings/dbparam_dlg.h"
#include "settings/settings.h"

#include <atomic>
#include <dlfcn.h>
#include <vector>

zur::CResourceModule g_pluginModule("ZUREXTDB_KESTO");
CExtDBThread* g_forwardWorker = nullptr;
COutLocalDataThread* g_exportWorker = nullptr;
// STOREFORWARD as started: SavePhotoFile keeps what meets an outage.
std::atomic<bool> g_photosKept{false};

namespace {

constexpr std::int32_t kStationTypeNo = 200;
constexpr const char* kStationTypeName = "输电线路监测站";
constexpr std::int32_t kKindCode = 16;
constexpr const char* kIdentifier = "VOLD_KESTO";
constexpr const char* kDescription = "输电线路防灾变系统数据库";

// Workers that did not stop in time: their objects, the database lock and
// the library's code must outlive ZURLibExit for as long as they run.
std::vector<zur::CWinThread*> g_abandonedWorkers;

// Releases the abandoned workers that have ended since; true when none is
// left running.
bool ReapAbandonedWorkers() {
    std::erase_if(g_abandonedWorkers, [](zur::CWinThread* w) {
        if (w->WaitForEnd(0) != zur::kWaitObject0)
            return false;
        delete w;
        return true;
    });
    return g_abandonedWorkers.empty();
}

// The library's load routine. Statics of this file are made in order, so the
// module above exists when it runs.
struct LibraryEntry {
    LibraryEntry() {
        if (!zur::RegisterExtensionModule(&g_pluginModule)) {
            zur::ReportLibraryLoadFailure();
            return;
        }
        AddPluginTemplates(g_pluginModule);
        g_dialogBrush.emplace(kDialogBackground);
    }
    ~LibraryEntry() { zur::UnregisterExtensionModule(&g_pluginModule); }
} g_libraryEntry;

// A thread still running the plug-in's code must never see it unmapped: pin
// the library in the process for good.
void KeepLibraryLoaded() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&ZURLibInit), &info) && info.dli_fname)
        ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

template <typename Worker, typename... Args> Worker* StartWorker(const Args&... args) {
    auto* worker = new Worker(args...);
    worker->m_hMainWnd = zur::GetCurrentThreadMainWindow();
    if (!worker->CreateThread(zur::kCreateSuspended, 0)) {
        WriteErrorInfo("KESTO: a worker thread could not be created; its work is not done");
        delete worker;
        return nullptr;
    }
    worker->m_bAutoDelete = false;
    worker->ResumeThread();
    return worker;
}

// Stops and destroys a worker; one that does not end in time is left running
// with its object alive rather than destroyed under it.
template <typename Worker> void StopWorker(Worker*& worker) {
    if (!worker)
        return;
    if (worker->StopThread()) {
        delete worker;
    } else {
        KeepLibraryLoaded();
        g_abandonedWorkers.push_back(worker);
    }
    worker = nullptr;
}

} // namespace

ZUR_PLUGIN_EXPORT void ZURLibInit() {
    try {
        if (!GetRTUType(kStationTypeNo)) {
            auto* type = new CRTUType();
            type->m_typeNo = kStationTypeNo;
            type->m_typeName = kStationTypeName;
            SaveDBObj(2, 9, &type->header);
        }
        CreateExtDBLock();
        ModeSettings modes;
        {
            // A worker that a timed-out ZURLibExit left running may still
            // read the settings, under the lock.
            CExtDBLock lock;
            modes = LoadSettings();
        }
        for (const KeyInForce& key : modes.keys)
            if (!key.problem.empty())
                WriteErrorInfo(KeyProblemText(key));
        // Before the workers: their first rejection may come at once.
        if (modes.storeForward)
            StartQuarantine();
        g_photosKept = modes.storeForward;
        g_forwardWorker = StartWorker<CExtDBThread>(modes);
        g_exportWorker = StartWorker<COutLocalDataThread>(modes.batchWrite, modes.storeForward);
    } catch (...) {
        // Nothing may unwind into the host; whatever started stays started
        // and ZURLibExit stops it.
    }
}

ZUR_PLUGIN_EXPORT void ZURLibExit() {
    try {
        g_photosKept = false;
        StopWorker(g_exportWorker);
        StopWorker(g_forwardWorker);
        StopQuarantine();
        if (!ReapAbandonedWorkers())
            return; // a running worker still uses the connection and the lock
        // A connection left open here would be a server session leaked by
        // every restart of the host.
        CloseExtDB();
        DestroyExtDBLock();
    } catch (...) {
    }
}

ZUR_PLUGIN_EXPORT void GetExtDBInfo(std::int32_t* kind, std::string* identifier,
                                    std::string* description) {
    try {
        if (kind)
            *kind = kKindCode;
        if (identifier)
            *identifier = kIdentifier;
        if (description)
            *description = kDescription;
    } catch (...) {
    }
}

ZUR_PLUGIN_EXPORT void SaveRTDB(SampleBatch* batch) {
    if (g_forwardWorker)
        g_forwardWorker->PushBatch(batch);
}

ZUR_PLUGIN_EXPORT void SavePhotoFile(PhotoRecord photo) {
    try {
        if (!g_photosKept.load()) {
            SavePhotoRecord(photo);
            return;
        }
        // With store and forward the write still runs here, at once; one
        // that meets an unreachable database is not reported per photograph
        // but kept, and the forwarding worker writes it when it answers.
        CExtDBRetryScope retrying;
        if (SavePhotoRecord(photo) == PhotoWrite::kHeldBack)
            KeepPhotoForLater(photo, TakeExtDBOutcome());
    } catch (...) {
    }
}

namespace {
// Runs a dialog with the plug-in's own templates current.
template <typename Fn> void WithPluginResources(Fn run) {
    zur::CResourceModule* previous = zur::GetCurrentResourceModule();
    zur::SetCurrentResourceModule(&g_pluginModule);
    try {
        run();
    } catch (...) {
    }
    zur::SetCurrentResourceModule(previous);
}

// The settings dialog with the current settings; a confirmed dialog puts its
// values in force for every thread.
void EditSettings() {
    CDBParamDlg dialog;
    // Without the lock: a worker inside a long statement must not keep the
    // operator from the dialog that would change its data source.
    const ExtDBSettings current = CopySettingsOnReplacingThread();
    dialog.m_sourceName = current.sourceName;
    dialog.m_tablePrefix = current.tablePrefix;
    dialog.m_userName = current.userName;
    dialog.m_password = current.password;
    dialog.m_saveAbnormal = current.saveAbnormal;
    if (dialog.DoModal() != IDOK)
        return;
    PutSettingsInForce({dialog.m_sourceName, dialog.m_tablePrefix, dialog.m_userName,
                        dialog.m_password, dialog.m_saveAbnormal},
                       true);
}
} // namespace

ZUR_PLUGIN_EXPORT void EditProperty() {
    WithPluginResources(EditSettings);
}

ZUR_PLUGIN_EXPORT void OutLocalData() {
    WithPluginResources([] { RunOutLocalDataDialog(g_exportWorker); });
}
