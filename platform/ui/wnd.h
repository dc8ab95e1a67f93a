// Windows of the windowing layer: a CWnd object attached to one toolkit widget
// with a handle in the process-wide window table. Messages reach the object's
// virtual window procedure on the window's own thread, through the message
// table of its class.
#pragma once

#include "platform/ui/dc.h"
#include "platform/ui/message_map.h"
#include "platform/ui/ui_types.h"

#include <string>

class QWidget;

namespace zur {

namespace detail {
class CNativeWindow;
}

class CWnd {
public:
    CWnd();
    // A window still attached is destroyed with its object.
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // kNoWindow while the object has no window. Read it; only the layer
    // writes it.
    WindowHandle m_hWnd = kNoWindow;
    WindowHandle GetSafeHwnd() const { return m_hWnd; }
    // The object now attached to the window, or null (also for a handle
    // that is gone). User-interface thread only, like everything below.
    static CWnd* FromHandle(WindowHandle window);

    // Takes over an existing window: its messages go to this object's
    // window procedure from now on. False when this object already has a
    // window or the handle names none.
    bool SubclassWindow(WindowHandle window);
    bool SubclassDlgItem(int id, CWnd* parent);
    // Gives the window back to the object it had before.
    WindowHandle UnsubclassWindow();

    // Destroys the window and its children (WM_DESTROY, then each child,
    // then PostNcDestroy, which may delete the object). False without one.
    virtual bool DestroyWindow();

    // Runs the window procedure now, on the calling (the window's) thread.
    LRESULT SendMessage(std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues the message; false when the window is gone.
    bool PostMessage(std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    // Copies at most maxCount - 1 bytes and a terminating zero; returns the
    // bytes copied.
    int GetWindowText(char* buffer, int maxCount) const;
    int GetWindowTextLength() const;

    // True when the window was visible before.
    bool ShowWindow(int command);
    bool IsWindowVisible() const;
    // True when the window was disabled before.
    bool EnableWindow(bool enable);
    bool IsWindowEnabled() const;
    void SetFocus();

    // Marks the whole client area for repainting; `erase` asks for
    // WM_ERASEBKGND before the paint.
    void Invalidate(bool erase = true);
    // Paints now when anything is marked.
    void UpdateWindow();
    void GetClientRect(CRect* rect) const;
    // In screen coordinates.
    void GetWindowRect(CRect* rect) const;
    // In the parent's client coordinates (the screen's for a top-level
    // window).
    void MoveWindow(int x, int y, int width, int height, bool repaint = true);

    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int id) const;
    CWnd* GetParent() const;
    // The window's font (a dialog's controls share the dialog's).
    CFont* GetFont() const;

    HDC BeginPaint(PAINTSTRUCT* ps);
    void EndPaint(const PAINTSTRUCT* ps);

    // A message box with one OK button, owned by this window.
    int MessageBox(const std::string& text, const std::string& caption = std::string(),
                   unsigned type = MB_OK);

    // The toolkit's widget, for tests and for the host's own widgets.
    QWidget* GetWidget() const;

    virtual LRESULT WindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam);

protected:
    virtual const CMessageMap* GetMessageMap() const;
    // Looks the message up in the message tables; true when a handler ran.
    bool OnWndMsg(std::uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // The default processing of the message being handled now.
    LRESULT Default();
    // The default destroy processing.
    void OnDestroy();
    // Last call after the window is gone: the object may delete itself here.
    virtual void PostNcDestroy() {}

private:
    friend class detail::CNativeWindow;
    friend class CDialog;
    friend class CMainWindow;
    // Called by the layer: when the window is about to be shown, and when
    // it is gone (before PostNcDestroy).
    virtual void OnShowing() {}
    virtual void OnWindowGone() {}

    detail::CNativeWindow* m_native = nullptr;
};

} // namespace zur
