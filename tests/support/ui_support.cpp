/*
 * Builds and removes the surroundings a dialog test needs, and drives and reads widgets for it.
 * SetUp makes the fixture's own resource module and the dialog brush current; TearDown puts the
 * earlier module back and drops the brush. In between, tests send input, let the event loop run
 * through Pump or WaitFor, and grab pixels to compare.
 */
#include "tests/support/ui_support.h"

#include "res/dialog_color.h"
#include "res/templates.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QPixmap>
#include <QTest>
#include <QWidget>

namespace uitest {

namespace {
zur::DialogTemplate BarHostTemplate() {
    namespace st = zur::style;
    return zur::DialogTemplate{
        IDD_BAR_HOST,
        "bar",
        "宋体",
        9,
        0,
        0,
        160,
        40,
        st::kPopup | st::kCaption,
        {{IDC_BAR, zur::ControlKind::ProgressBar, "Progress1", 0, 0, 114, 11, 0}}};
}
} // namespace

void CUiTest::SetUp() {
    m_uiThread.AttachToCurrentThread();
    ASSERT_TRUE(m_main.Create("host", 640, 480));
    m_main.SetAsMainWindow(m_uiThread);
    m_main.ShowWindow(zur::SW_SHOW);
    AddPluginTemplates(m_module);
    m_module.AddDialog(BarHostTemplate());
    // Kept for TearDown: m_module dies with the fixture and must not stay current.
    m_previousModule = zur::GetCurrentResourceModule();
    zur::SetCurrentResourceModule(&m_module);
    g_dialogBrush.emplace(kDialogBackground);
}

void CUiTest::TearDown() {
    m_main.DestroyWindow();
    // Runs what the destroyed window left queued while the test module is still current.
    Pump();
    zur::SetCurrentResourceModule(m_previousModule);
    g_dialogBrush.reset();
    m_uiThread.DetachFromCurrentThread();
}

void Commit(QWidget* w, const QString& text) {
    w->setFocus();
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(w, &event);
}

void ClickItem(const zur::CWnd& dlg, int id) {
    QTest::mouseClick(dlg.GetDlgItem(id)->GetWidget(), Qt::LeftButton);
}

void Pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        // Deferred deletions are sent explicitly because processEvents can leave them waiting. The
        // repeated rounds give work queued by one round a chance to run in the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero time-out.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qSleep(1);
    }
    return true;
}

QImage Grab(const zur::CWnd& wnd) {
    QWidget* w = wnd.GetWidget();
    if (!w)
        return QImage();
    // One fixed format without alpha lets whole images be compared.
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QColor Pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

QColor ToColor(zur::COLORREF c) {
    return QColor(zur::GetRValue(c), zur::GetGValue(c), zur::GetBValue(c));
}

} // namespace uitest
