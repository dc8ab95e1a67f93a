// Message tables: a window class lists which of its members handle which
// messages, and a lookup walks from the most derived class's table to the
// base's. The Map* entries adapt each handler's own signature to the window
// procedure's.
#pragma once

#include "platform/core/resource.h"
#include "platform/ui/ui_types.h"

#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace zur {

class CDC;
class CWnd;

using MessageThunk = LRESULT (*)(CWnd* self, WPARAM wParam, LPARAM lParam);

struct MessageEntry {
    std::uint32_t message = 0;
    int id = kNoControlId;  // WM_COMMAND only: the control
    std::uint32_t code = 0; // WM_COMMAND only: the notification
    MessageThunk thunk = nullptr;
};

// One class's message table and the table of its base class; a lookup tries
// the most derived table first.
class CMessageMap {
public:
    CMessageMap(const CMessageMap* base, std::initializer_list<MessageEntry> entries)
        : m_base(base), m_entries(entries) {}
    // WM_COMMAND entries match on the control id and notification code too;
    // null when no table has the message.
    const MessageEntry* Find(std::uint32_t message, WPARAM wParam) const;

private:
    const CMessageMap* m_base;
    std::vector<MessageEntry> m_entries;
};

namespace detail {
template <typename T> struct MemberOf;
template <typename C, typename R, typename... A> struct MemberOf<R (C::*)(A...)> {
    using Class = C;
};
template <auto Handler, typename... A> decltype(auto) Call(CWnd* self, A&&... args) {
    if constexpr (std::is_member_function_pointer_v<decltype(Handler)>) {
        using C = typename MemberOf<decltype(Handler)>::Class;
        return (static_cast<C*>(self)->*Handler)(std::forward<A>(args)...);
    } else {
        return Handler(std::forward<A>(args)...);
    }
}
// Out of line, so that this header needs no drawing-context class: they wrap
// the message's HDC in a CDC for the duration of the handler.
CBrush* CallCtlColor(CWnd* self, WPARAM wParam, LPARAM lParam,
                     CBrush* (*invoke)(CWnd*, CDC*, CWnd*, unsigned));
bool CallEraseBkgnd(CWnd* self, WPARAM wParam, bool (*invoke)(CWnd*, CDC*));
} // namespace detail

// Entries of a message table; each handler has the signature its message
// gives it.

// LRESULT Handler(WPARAM, LPARAM)
template <auto Handler> MessageEntry MapMessage(std::uint32_t message) {
    return {message, kNoControlId, 0, [](CWnd* w, WPARAM wp, LPARAM lp) -> LRESULT {
                return detail::Call<Handler>(w, wp, lp);
            }};
}
// void Handler(): a command from control `id` (a button clicked by default).
template <auto Handler> MessageEntry MapCommand(int id, std::uint32_t code = BN_CLICKED) {
    return {WM_COMMAND, id, code, [](CWnd* w, WPARAM, LPARAM) -> LRESULT {
                detail::Call<Handler>(w);
                return 0;
            }};
}
// CBrush* Handler(CDC* dc, CWnd* control, unsigned ctlColor); a member or a
// free function shared by several dialogs.
template <auto Handler> MessageEntry MapCtlColor() {
    return {WM_CTLCOLOR, kNoControlId, 0, [](CWnd* w, WPARAM wp, LPARAM lp) -> LRESULT {
                return reinterpret_cast<LRESULT>(detail::CallCtlColor(
                    w, wp, lp, [](CWnd* self, CDC* dc, CWnd* control, unsigned kind) -> CBrush* {
                        return detail::Call<Handler>(self, dc, control, kind);
                    }));
            }};
}
// void Handler()
template <auto Handler> MessageEntry MapPaint() {
    return {WM_PAINT, kNoControlId, 0, [](CWnd* w, WPARAM, LPARAM) -> LRESULT {
                detail::Call<Handler>(w);
                return 0;
            }};
}
// bool Handler(CDC*): true when the background is done.
template <auto Handler> MessageEntry MapEraseBkgnd() {
    return {WM_ERASEBKGND, kNoControlId, 0, [](CWnd* w, WPARAM wp, LPARAM) -> LRESULT {
                return detail::CallEraseBkgnd(w, wp, [](CWnd* self, CDC* dc) -> bool {
                    return detail::Call<Handler>(self, dc);
                });
            }};
}
// void Handler(unsigned type, int cx, int cy)
template <auto Handler> MessageEntry MapSize() {
    return {WM_SIZE, kNoControlId, 0, [](CWnd* w, WPARAM wp, LPARAM lp) -> LRESULT {
                detail::Call<Handler>(w, static_cast<unsigned>(wp), static_cast<int>(LoWord(lp)),
                                      static_cast<int>(HiWord(lp)));
                return 0;
            }};
}
// void Handler()
template <auto Handler> MessageEntry MapDestroy() {
    return {WM_DESTROY, kNoControlId, 0, [](CWnd* w, WPARAM, LPARAM) -> LRESULT {
                detail::Call<Handler>(w);
                return 0;
            }};
}

} // namespace zur
