/*
 * Keeps one process-wide table from window handles to their targets, guarded by a single mutex.
 * Registering hands out the handle, and posting looks it up and calls the target's Deliver while
 * holding the lock. Unregistering needs the same lock, so it waits for a running delivery to end.
 */
#include "platform/core/message.h"

#include <mutex>
#include <unordered_map>

namespace zur {
namespace {

struct WindowTable {
    std::mutex mutex;
    std::unordered_map<WindowHandle, IWindowMessageTarget*> targets;
    // Starts above 0, so registration does not hand out kNoWindow.
    WindowHandle next = 0x10000;
};

WindowTable& Table() {
    static WindowTable* table = new WindowTable; // outlives every static window
    return *table;
}

} // namespace

WindowHandle RegisterWindowHandle(IWindowMessageTarget* target) {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const WindowHandle h = t.next++;
    t.targets.emplace(h, target);
    return h;
}

void UnregisterWindowHandle(WindowHandle window) {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.targets.erase(window);
}

bool IsWindowHandle(WindowHandle window) {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.targets.count(window) != 0;
}

bool PostMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    WindowTable& t = Table();
    // Held across the delivery so that a window cannot go away half-way
    // through a post from another thread.
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.targets.find(window);
    if (it == t.targets.end())
        return false;
    it->second->Deliver(Message{window, message, wParam, lParam});
    return true;
}

} // namespace zur
