// What the suites of the progress bar and window share: the bar as it must
// look, and a bar on a window of its own that counts its paints.
#pragma once

#include "export/caption_progress.h"
#include "tests/support/ui_support.h"

#include <QColor>
#include <QImage>
#include <QString>

namespace uitest {

// The bar as it must look: `filled` columns of `bar`, the rest `back`, and
// `text` centred over the whole, in `onBar` over the filled part and `onBack`
// over the rest, in the drawing context's default font. Drawn with the
// toolkit's painter directly.
QImage ExpectedBar(int width, int height, int filled, const QString& text, QColor bar, QColor back,
                   QColor onBar, QColor onBack);

// A caption bar that counts its paint requests.
class CCountingBar : public CCaptionProgressCtrl {
public:
    int m_paints = 0;
    zur::LRESULT WindowProc(std::uint32_t message, zur::WPARAM wParam, zur::LPARAM lParam) override;
    std::int32_t BarPixels() const { return m_barPixels; }
};

// A dialog that holds one counting bar on control IDC_BAR of IDD_BAR_HOST,
// sized kBarWidth x kBarHeight.
class CBarHost : public zur::CDialog {
public:
    CBarHost() : CDialog(IDD_BAR_HOST) {}
    bool Open(zur::WindowHandle owner);
    CCountingBar m_bar;

protected:
    void DoDataExchange(zur::CDataExchange* pDX) override;
};

} // namespace uitest
