// Resource modules: each loaded library that brings dialogs registers one; the
// framework looks dialog templates up in the current module first, then along
// the chain of registered modules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zur {

enum class ControlKind {
    Static,
    PushButton,
    DefPushButton,
    CheckBox,
    GroupBox,
    Edit,
    ListBox,
    DateTimePicker,
    ProgressBar,
};

// Style bits that the templates use; the meaning follows the control kind.
namespace style {
constexpr std::uint32_t kTabStop = 1u << 0;
constexpr std::uint32_t kBorder = 1u << 1;
constexpr std::uint32_t kVScroll = 1u << 2;
constexpr std::uint32_t kAutoHScroll = 1u << 3;
constexpr std::uint32_t kPassword = 1u << 4;
constexpr std::uint32_t kNotify = 1u << 5;
constexpr std::uint32_t kNoIntegralHeight = 1u << 6;
constexpr std::uint32_t kOwnerDrawFixed = 1u << 7;
constexpr std::uint32_t kHasStrings = 1u << 8;
constexpr std::uint32_t kCheckRows = 1u << 9;  // a check box on each list row
constexpr std::uint32_t kUpDown = 1u << 10;    // picker edited with up-down buttons
constexpr std::uint32_t kLongDate = 1u << 11;
constexpr std::uint32_t kRightAlign = 1u << 12;
constexpr std::uint32_t kAutoCheck = 1u << 13;
constexpr std::uint32_t kThinBorder = 1u << 14;
constexpr std::uint32_t kSorted = 1u << 15;
// dialog styles
constexpr std::uint32_t kPopup = 1u << 20;
constexpr std::uint32_t kCaption = 1u << 21;
constexpr std::uint32_t kSysMenu = 1u << 22;
constexpr std::uint32_t kModalFrame = 1u << 23;
constexpr std::uint32_t kVisible = 1u << 24;
} // namespace style

constexpr int kNoControlId = -1;

struct ControlTemplate {
    int id = kNoControlId;
    ControlKind kind = ControlKind::Static;
    std::string text;
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    std::uint32_t style = 0;
};

struct DialogTemplate {
    int id = 0;
    std::string caption;
    std::string fontName;
    int fontPoints = 9;
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    std::uint32_t style = 0;
    std::vector<ControlTemplate> controls; // template order is tab order
};

class CResourceModule {
public:
    explicit CResourceModule(std::string name) : m_name(std::move(name)) {}
    const std::string& Name() const { return m_name; }
    void AddDialog(DialogTemplate dialog) { m_dialogs[dialog.id] = std::move(dialog); }
    const DialogTemplate* FindDialog(int id) const {
        auto it = m_dialogs.find(id);
        return it == m_dialogs.end() ? nullptr : &it->second;
    }

private:
    std::string m_name;
    std::map<int, DialogTemplate> m_dialogs;
};

// Process-wide current module (none at first). Set from the user-interface
// thread only.
CResourceModule* GetCurrentResourceModule();
void SetCurrentResourceModule(CResourceModule* module);

// Called from a library's load routine. False refuses the load: the platform's
// library loader then unloads the library again (see LoadPlatformLibrary).
bool RegisterExtensionModule(CResourceModule* module);
void UnregisterExtensionModule(CResourceModule* module);
bool IsExtensionModuleRegistered(const CResourceModule* module);

// The current module first, then the registered modules, newest first.
const DialogTemplate* FindDialogTemplate(int id);

// Tells the library loader that the load routine of the library being loaded
// failed; to be called from that routine only.
void ReportLibraryLoadFailure();

// dlopen with the load-routine contract: a library whose load routine failed
// is unloaded again and the call fails.
class CPlatformLibrary {
public:
    static std::unique_ptr<CPlatformLibrary> Load(const std::string& path, std::string& error);
    ~CPlatformLibrary();
    CPlatformLibrary(const CPlatformLibrary&) = delete;
    CPlatformLibrary& operator=(const CPlatformLibrary&) = delete;
    void* Symbol(const char* name) const;
    const std::string& Path() const { return m_path; }

private:
    CPlatformLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    void* m_handle;
    std::string m_path;
};

} // namespace zur
