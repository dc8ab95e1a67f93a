// The host's top-level window, apart from wnd.h: only the host makes one.
#pragma once

#include "platform/core/thread.h"
#include "platform/ui/wnd.h"

#include <string>

class QMainWindow;

namespace zur {

// The top-level window of the host: the owner of dialogs that name none.
class CMainWindow : public CWnd {
public:
    CMainWindow();
    ~CMainWindow() override;
    // A frame window, hidden until shown; false when this object has a
    // window already.
    bool Create(const std::string& title, int width, int height);
    // Makes this window the thread object's main window (m_hMainWnd) until
    // the window is destroyed.
    void SetAsMainWindow(CWinThread& thread);
    // The toolkit's main window, for the host's menus and central widget;
    // null without a window.
    QMainWindow* GetMainWindow() const;

private:
    void OnWindowGone() override;
    CWinThread* m_thread = nullptr;
};

} // namespace zur
