/*
 * Loads the plug-in and looks up its entry points by name, handing out an object only when all of
 * them were found. Otherwise the caller gets null and one error that lists every missing name.
 */
#include "zurhost/plugin_loader.h"

#include <climits>
#include <unistd.h>

namespace {
template <typename Fn>
void Resolve(const zur::CPlatformLibrary& lib, const char* name, Fn& fn, std::string& missing) {
    // The cast takes the type on trust: a lookup by name cannot show that the signature matches.
    fn = reinterpret_cast<Fn>(lib.Symbol(name));
    if (!fn)
        missing += missing.empty() ? name : std::string(", ") + name;
}
} // namespace

std::unique_ptr<CPluginLibrary> CPluginLibrary::Load(const std::string& path, std::string& error) {
    auto lib = zur::CPlatformLibrary::Load(path, error);
    if (!lib)
        return nullptr;
    std::unique_ptr<CPluginLibrary> p(new CPluginLibrary);
    std::string missing;
    PluginEntryPoints& e = p->m_entry;
    Resolve(*lib, "ZURLibInit", e.ZURLibInit, missing);
    Resolve(*lib, "ZURLibExit", e.ZURLibExit, missing);
    Resolve(*lib, "GetExtDBInfo", e.GetExtDBInfo, missing);
    Resolve(*lib, "SaveRTDB", e.SaveRTDB, missing);
    Resolve(*lib, "SavePhotoFile", e.SavePhotoFile, missing);
    Resolve(*lib, "EditProperty", e.EditProperty, missing);
    Resolve(*lib, "OutLocalData", e.OutLocalData, missing);
    if (!missing.empty()) {
        error = path + ": not a plug-in of this host; missing entry points: " + missing;
        return nullptr;
    }
    // The entry points lie inside the library, so the object that hands them out also owns it.
    p->m_library = std::move(lib);
    return p;
}

std::string DefaultPluginPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libZUREXTDB_KESTO.so";
    // readlink writes no terminating zero, so the length comes from `n`.
    std::string dir(self, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../lib/libZUREXTDB_KESTO.so";
}
