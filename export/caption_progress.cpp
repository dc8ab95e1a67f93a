/*
 * Draws a progress bar with a two-coloured caption and keeps its own position, range and step.
 * SetPos turns the position into a width in pixels and repaints at once, but only when that width
 * differs from the last one it noted; StepIt goes through it. OnPaint works the width out afresh
 * from the same fields and composes the picture in a CBufferedDC. The caption arrives through
 * WM_SETTEXT, and while it is empty a percentage is drawn instead.
 */
#include "export/caption_progress.h"

#include "export/buffered_dc.h"
#include "extdb/truncate.h"
#include "platform/core/number_text.h"

#include <algorithm>
#include <cstring>

namespace {

// a - b as the signed 32-bit result it is defined to be, wrapping included.
std::int32_t Difference32(std::int32_t a, std::int32_t b) {
    // Unsigned subtraction wraps by definition, whereas signed overflow would be undefined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

} // namespace

CCaptionProgressCtrl::CCaptionProgressCtrl()
    : m_barColor(zur::GetSysColor(zur::COLOR_HIGHLIGHT)),
      m_backColor(zur::GetSysColor(zur::COLOR_WINDOW)),
      m_captionColorOnBack(zur::GetSysColor(zur::COLOR_HIGHLIGHT)),
      m_captionColorOnBar(zur::GetSysColor(zur::COLOR_WINDOW)) {}

CCaptionProgressCtrl::~CCaptionProgressCtrl() = default;

const zur::CMessageMap* CCaptionProgressCtrl::GetMessageMap() const {
    static const zur::CMessageMap map(
        zur::CProgressCtrl::GetMessageMap(),
        {
            zur::MapEraseBkgnd<&CCaptionProgressCtrl::OnEraseBkgnd>(),
            zur::MapPaint<&CCaptionProgressCtrl::OnPaint>(),
            zur::MapSize<&CCaptionProgressCtrl::OnSize>(),
            zur::MapMessage<&CCaptionProgressCtrl::OnSetText>(zur::WM_SETTEXT),
            zur::MapMessage<&CCaptionProgressCtrl::OnGetText>(zur::WM_GETTEXT),
        });
    return &map;
}

// With range 0 to 8 and position 3 this is 0.375: 75 pixels of a 200 pixel client, and the text
// 37%.
double CCaptionProgressCtrl::Fraction() const {
    return static_cast<double>(Difference32(m_pos, m_lower)) /
           static_cast<double>(Difference32(m_upper, m_lower));
}

std::int32_t CCaptionProgressCtrl::FilledWidth(int clientWidth) const {
    // A position far outside the range gives a width beyond the int range,
    // an empty range no number at all.
    return TruncateToInt32(clientWidth * Fraction());
}

void CCaptionProgressCtrl::SetRange(std::int32_t lower, std::int32_t upper) {
    m_lower = lower;
    m_upper = upper;
}

void CCaptionProgressCtrl::GetRange(std::int32_t& lower, std::int32_t& upper) const {
    lower = m_lower;
    upper = m_upper;
}

std::int32_t CCaptionProgressCtrl::SetPos(std::int32_t pos) {
    if (m_hWnd == zur::kNoWindow)
        return -1;
    // The new position must be stored before FilledWidth runs, since Fraction reads m_pos.
    const std::int32_t old = m_pos;
    m_pos = pos;
    zur::CRect client;
    GetClientRect(&client);
    const std::int32_t pixels = FilledWidth(client.Width());
    // In a client 100 pixels wide with range 0 to 250, positions 3 and 4 both give 1 pixel, so the
    // second causes no repaint.
    if (pixels != m_barPixels) {
        m_barPixels = pixels;
        Invalidate(true);
        UpdateWindow();
    }
    return old;
}

// The sum wraps like Difference32. Without a window SetPos refuses it, and the position stays as
// it was.
std::int32_t CCaptionProgressCtrl::StepIt() {
    return SetPos(static_cast<std::int32_t>(static_cast<std::uint32_t>(m_pos) +
                                            static_cast<std::uint32_t>(m_step)));
}

std::int32_t CCaptionProgressCtrl::SetStep(std::int32_t step) {
    const std::int32_t old = m_step;
    m_step = step;
    return old;
}

void CCaptionProgressCtrl::SetShowCaption(bool on) {
    // Compared before the new value is stored; afterwards the two would always match.
    if (m_hWnd != zur::kNoWindow && on != (m_showCaption != 0))
        Invalidate(true);
    m_showCaption = on ? 1 : 0;
}

bool CCaptionProgressCtrl::OnEraseBkgnd(zur::CDC*) {
    // The paint covers the whole client area.
    return true;
}

void CCaptionProgressCtrl::OnSize(unsigned, int, int) {
    Default();
    // The noted width belonged to the old client size.
    m_barPixels = -1;
}

zur::LRESULT CCaptionProgressCtrl::OnSetText(zur::WPARAM, zur::LPARAM lParam) {
    const zur::LRESULT result = Default();
    const char* text = reinterpret_cast<const char*>(lParam);
    const std::string caption = text ? text : "";
    if (caption != m_caption) {
        m_caption = caption;
        Invalidate(true);
    }
    return result;
}

zur::LRESULT CCaptionProgressCtrl::OnGetText(zur::WPARAM wParam, zur::LPARAM lParam) {
    char* buffer = reinterpret_cast<char*>(lParam);
    // A size of 0 must leave here, because wParam - 1 would wrap to a huge count.
    if (wParam == 0 || !buffer)
        return 0;
    // The size includes the terminator: a buffer of 4 receives "Exp" of "Export", and 3 is
    // returned.
    const std::size_t n = std::min<std::size_t>(wParam - 1, m_caption.size());
    std::memcpy(buffer, m_caption.data(), n);
    buffer[n] = '\0';
    return static_cast<zur::LRESULT>(n);
}

void CCaptionProgressCtrl::OnPaint() {
    zur::CRect client;
    GetClientRect(&client);
    const double f = Fraction();
    // Begun and ended even when nothing is drawn, so that the request is
    // answered and not repeated.
    zur::CPaintDC paintDC(this);
    if (m_lower >= m_upper)
        return;
    // Declared after paintDC and so destroyed first: its destructor copies the picture while the
    // paint is still open.
    CBufferedDC dc(paintDC);

    zur::CRect filled = client;
    filled.right = client.left + FilledWidth(client.Width()); // client.left is 0
    zur::CRect unfilled = client;
    unfilled.left = filled.right;
    dc.FillSolidRect(filled, m_barColor);
    dc.FillSolidRect(unfilled, m_backColor);

    if (!m_showCaption)
        return;
    std::string text = m_caption;
    if (text.empty()) {
        text = zur::FormatInteger(TruncateToInt32(f * 100)) + "%";
    }
    dc.SetBkMode(zur::TRANSPARENT);
    constexpr unsigned kCentred = zur::DT_CENTER | zur::DT_VCENTER | zur::DT_SINGLELINE;
    // The text is drawn twice, centred in the same rectangle so that the letters coincide, each
    // time clipped to one part and in that part's colour.
    dc.SelectClipRgn(nullptr);
    dc.IntersectClipRect(filled);
    dc.SetTextColor(m_captionColorOnBar);
    dc.DrawText(text, &client, kCentred);
    // Without this reset the clip would be the overlap of both parts, which is empty.
    dc.SelectClipRgn(nullptr);
    dc.IntersectClipRect(unfilled);
    dc.SetTextColor(m_captionColorOnBack);
    dc.DrawText(text, &client, kCentred);
}
