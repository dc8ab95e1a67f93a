#include "platform/core/resource.h"

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace zur {
namespace {

struct ModuleChain {
    std::mutex mutex;
    std::vector<CResourceModule*> modules;
};

ModuleChain& Chain() {
    static ModuleChain* chain = new ModuleChain;
    return *chain;
}

std::atomic<CResourceModule*> g_current{nullptr};
thread_local bool t_loadFailed = false;

} // namespace

CResourceModule* GetCurrentResourceModule() { return g_current.load(); }
void SetCurrentResourceModule(CResourceModule* module) { g_current.store(module); }

bool RegisterExtensionModule(CResourceModule* module) {
    if (!module)
        return false;
    ModuleChain& c = Chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (std::find(c.modules.begin(), c.modules.end(), module) != c.modules.end())
        return false;
    c.modules.push_back(module);
    return true;
}

void UnregisterExtensionModule(CResourceModule* module) {
    ModuleChain& c = Chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.modules.erase(std::remove(c.modules.begin(), c.modules.end(), module), c.modules.end());
    CResourceModule* expected = module;
    g_current.compare_exchange_strong(expected, nullptr);
}

bool IsExtensionModuleRegistered(const CResourceModule* module) {
    ModuleChain& c = Chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    return std::find(c.modules.begin(), c.modules.end(), module) != c.modules.end();
}

const DialogTemplate* FindDialogTemplate(int id) {
    if (CResourceModule* cur = g_current.load())
        if (const DialogTemplate* t = cur->FindDialog(id))
            return t;
    ModuleChain& c = Chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto it = c.modules.rbegin(); it != c.modules.rend(); ++it)
        if (const DialogTemplate* t = (*it)->FindDialog(id))
            return t;
    return nullptr;
}

void ReportLibraryLoadFailure() { t_loadFailed = true; }

std::unique_ptr<CPlatformLibrary> CPlatformLibrary::Load(const std::string& path,
                                                         std::string& error) {
    t_loadFailed = false;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        error = e ? e : "cannot load " + path;
        return nullptr;
    }
    if (t_loadFailed) {
        t_loadFailed = false;
        ::dlclose(h);
        error = path + ": the library's load routine failed";
        return nullptr;
    }
    return std::unique_ptr<CPlatformLibrary>(new CPlatformLibrary(h, path));
}

CPlatformLibrary::~CPlatformLibrary() { ::dlclose(m_handle); }

void* CPlatformLibrary::Symbol(const char* name) const { return ::dlsym(m_handle, name); }

} // namespace zur
