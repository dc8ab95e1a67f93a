// Message tables and the routing of a message through them to its handler.
#include "platform/ui/message_map.h"

#include "platform/ui/wnd.h"

namespace zur {

namespace detail {
namespace {

// The message being handled by a window procedure on this thread, for
// Default(). Kept outside the object: a handler may delete its window object.
struct CurrentMessage {
    CWnd* wnd = nullptr;
    std::uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};
thread_local CurrentMessage t_current;

} // namespace

CBrush* CallCtlColor(CWnd* self, WPARAM wParam, LPARAM lParam,
                     CBrush* (*invoke)(CWnd*, CDC*, CWnd*, unsigned)) {
    // lParam carries a pointer to the request; a null one yields no brush and the handler is not
    // called.
    const auto* request = reinterpret_cast<const CtlColorRequest*>(lParam);
    if (!request)
        return nullptr;
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(wParam));
    CBrush* brush = invoke(self, &dc, CWnd::FromHandle(request->control), request->kind);
    // The HDC is only borrowed from the message, so dc gives it up before going out of scope.
    dc.Detach();
    return brush;
}

bool CallEraseBkgnd(CWnd* self, WPARAM wParam, bool (*invoke)(CWnd*, CDC*)) {
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(wParam));
    const bool done = invoke(self, &dc);
    dc.Detach();
    return done;
}

} // namespace detail

const MessageEntry* CMessageMap::Find(std::uint32_t message, WPARAM wParam) const {
    // The first match wins, so an entry in a derived table hides one for the same message in a
    // base table.
    for (const CMessageMap* map = this; map; map = map->m_base) {
        for (const MessageEntry& e : map->m_entries) {
            if (e.message != message)
                continue;
            // The low word is the control and the high word the notification: wParam 0x00010005
            // matches only an entry with id 5 and code 1.
            if (message == WM_COMMAND &&
                (e.id != static_cast<int>(LoWord(wParam)) || e.code != HiWord(wParam)))
                continue;
            return &e;
        }
    }
    return nullptr;
}

const CMessageMap* CWnd::GetMessageMap() const {
    // The root table is empty and has no base, which ends every lookup that reaches it.
    static const CMessageMap map(nullptr, {});
    return &map;
}

bool CWnd::OnWndMsg(std::uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const MessageEntry* e = GetMessageMap()->Find(message, wParam);
    if (!e)
        return false;
    // A handler can cause another message to be handled before it returns. Putting the outer
    // message back, even when the handler throws, lets a later Default() still act on the right
    // one.
    const detail::CurrentMessage saved = detail::t_current;
    detail::t_current = {this, message, wParam, lParam};
    struct Restore {
        detail::CurrentMessage saved;
        ~Restore() { detail::t_current = saved; }
    } restore{saved};
    *result = e->thunk(this, wParam, lParam);
    return true;
}

LRESULT CWnd::WindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // Once handled, nothing here touches this object again, as the handler may have deleted it.
    if (OnWndMsg(message, wParam, lParam, &result))
        return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::Default() {
    const detail::CurrentMessage& c = detail::t_current;
    // Outside a handler, or while another window's message is being handled, there is nothing to
    // pass on and the result is 0.
    if (c.wnd != this)
        return 0;
    return DefWindowProc(c.message, c.wParam, c.lParam);
}

} // namespace zur
