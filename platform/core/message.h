// Posted messages: to a thread's own queue by thread id, and to windows by
// handle through the process-wide window table.
#pragma once

#include <cstdint>

namespace zur {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A window handle is a number from the process-wide window table; 0 is none.
// Numbers are never reused, so a stale handle can never reach a newer window.
using WindowHandle = std::uint64_t;
constexpr WindowHandle kNoWindow = 0;

constexpr std::uint32_t WM_USER = 0x0400;

struct Message {
    WindowHandle window = kNoWindow;
    std::uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// What a window of some toolkit does with a message posted to it. Deliver runs
// with the window table locked, from any thread: it must only queue.
class IWindowMessageTarget {
public:
    virtual void Deliver(const Message& message) = 0;

protected:
    ~IWindowMessageTarget() = default;
};

WindowHandle RegisterWindowHandle(IWindowMessageTarget* target);
// After this returns, no Deliver of the target runs or begins.
void UnregisterWindowHandle(WindowHandle window);
bool IsWindowHandle(WindowHandle window);

// False, and nothing happens, when the handle names no window (any more).
bool PostMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);

} // namespace zur
