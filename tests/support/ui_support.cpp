#include "tests/support/ui_support.h"

#include "res/dialog_color.h"
#include "res/templates.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QFont>
#include <QPainter>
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
    m_previousModule = zur::GetCurrentResourceModule();
    zur::SetCurrentResourceModule(&m_module);
    g_dialogBrush.emplace(kDialogBackground);
}

void CUiTest::TearDown() {
    m_main.DestroyWindow();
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
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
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
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QColor Pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

QColor ToColor(zur::COLORREF c) {
    return QColor(zur::GetRValue(c), zur::GetGValue(c), zur::GetBValue(c));
}

QImage ExpectedBar(int width, int height, int filled, const QString& text, QColor bar, QColor back,
                   QColor onBar, QColor onBack) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(QRect(0, 0, filled, height), bar);
    p.fillRect(QRect(filled, 0, width - filled, height), back);
    if (!text.isEmpty()) {
        QFont font = QApplication::font();
        font.setStyleStrategy(QFont::NoAntialias);
        p.setFont(font);
        const QRect all(0, 0, width, height);
        const int flags = Qt::AlignHCenter | Qt::AlignVCenter;
        const auto draw = [&](const QRect& part, const QColor& ink) {
            if (part.isEmpty())
                return;
            p.setClipRect(part);
            p.setPen(ink);
            p.drawText(all, flags, text);
        };
        draw(QRect(0, 0, filled, height), onBar);
        draw(QRect(filled, 0, width - filled, height), onBack);
    }
    return image;
}

zur::LRESULT CCountingBar::WindowProc(std::uint32_t message, zur::WPARAM wParam,
                                      zur::LPARAM lParam) {
    if (message == zur::WM_PAINT)
        ++m_paints;
    return CCaptionProgressCtrl::WindowProc(message, wParam, lParam);
}

bool CBarHost::Open(zur::WindowHandle owner) {
    if (!Create(IDD_BAR_HOST, owner))
        return false;
    ShowWindow(zur::SW_SHOW);
    m_bar.MoveWindow(0, 0, kBarWidth, kBarHeight);
    Pump();
    return true;
}

void CBarHost::DoDataExchange(zur::CDataExchange* pDX) {
    zur::DDX_Control(pDX, IDC_BAR, m_bar);
}

} // namespace uitest
