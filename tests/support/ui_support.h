// What the GUI suites share: the user-interface thread with its main window
// and the plug-in's templates current, pumping the event loop, and reading
// widgets back as pixels.
#pragma once

#include "platform/core/resource.h"
#include "platform/core/thread.h"
#include "platform/ui/dialog.h"
#include "platform/ui/main_window.h"
#include "platform/ui/wnd.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <functional>
#include <gtest/gtest.h>

namespace uitest {

// Test-only templates, looked up before the plug-in's.
constexpr int IDD_BAR_HOST = 9100;
constexpr int IDC_BAR = 100;
constexpr int kBarWidth = 200;
constexpr int kBarHeight = 20;

// The thread object and main window of the user-interface thread, the
// plug-in's templates plus the test templates as current resources, and the
// plug-in's dialog brush, as the plug-in's load routine leaves them.
class CUiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    zur::CWinThread m_uiThread;
    zur::CMainWindow m_main;
    zur::CResourceModule m_module{"ui-tests"};
    zur::CResourceModule* m_previousModule = nullptr;
};

// Runs the event loop until nothing is left to do.
void Pump();
// Runs the event loop until `done` or the time-out; the result of `done`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000);

QImage Grab(const zur::CWnd& wnd);

// The toolkit widget of the dialog's control `id`, as T, or null.
template <class T> T* Item(const zur::CWnd& dlg, int id) {
    zur::CWnd* item = dlg.GetDlgItem(id);
    return item ? qobject_cast<T*>(item->GetWidget()) : nullptr;
}
// Types text that the keyboard simulation cannot: through the input method.
void Commit(QWidget* w, const QString& text);
// Clicks the dialog's button `id` with the mouse.
void ClickItem(const zur::CWnd& dlg, int id);
QColor Pixel(const QImage& image, int x, int y);
QColor ToColor(zur::COLORREF c);

} // namespace uitest
