/*
 * Draws a reference picture of a progress bar with the painter alone, and puts a live bar on a
 * dialog of its own. CBarHost::Open creates and shows the dialog, gives the bar its fixed size and
 * pumps. The bar counts each paint message before its base class handles it.
 */
#include "tests/export/bar_support.h"

#include <QApplication>
#include <QFont>
#include <QPainter>

namespace uitest {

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
        // The same full-width text is drawn twice, each time clipped to one part, so a letter
        // across the boundary changes colour in the middle.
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
