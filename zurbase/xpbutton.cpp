/*
 * Draws a push button by hand, in layers from the inside out: gradient face, coloured inner edges,
 * frame with softened corners, then the text. Later layers overwrite earlier ones, so their order
 * matters. The state is read once at the start of the paint and decides the colours of all layers.
 */
#include "zurbase/xpbutton.h"

using zur::COLORREF;
using zur::CRect;
using zur::RGB;

namespace {

// The host's colours: a dark blue rounded frame over a light vertical
// gradient, orange edges under the mouse, blue edges on the focused or
// default button.
constexpr COLORREF kFrame = RGB(0, 60, 116);
constexpr COLORREF kFrameDisabled = RGB(201, 199, 186);
constexpr COLORREF kFaceTop = RGB(255, 255, 255);
constexpr COLORREF kFaceBottom = RGB(214, 208, 197);
constexpr COLORREF kPressedTop = RGB(209, 204, 193);
constexpr COLORREF kPressedBottom = RGB(242, 241, 236);
constexpr COLORREF kDisabledFace = RGB(245, 244, 234);
constexpr COLORREF kHotLight = RGB(255, 240, 207);
constexpr COLORREF kHotDark = RGB(248, 179, 48);
constexpr COLORREF kFocusLight = RGB(206, 231, 255);
constexpr COLORREF kFocusDark = RGB(105, 130, 238);
constexpr COLORREF kText = RGB(0, 0, 0);
constexpr COLORREF kTextDisabled = RGB(161, 161, 146);

// Mixes each channel on its own, from a at num = 0 to b at num = den, rounding down. Halfway from
// 255 to 214 is (255 * 5 + 214 * 5) / 10 = 234. A den of zero or less gives a.
COLORREF Blend(COLORREF a, COLORREF b, int num, int den) {
    const auto mix = [&](unsigned x, unsigned y) {
        return den <= 0
                   ? x
                   : static_cast<unsigned>(
                         (static_cast<int>(x) * (den - num) + static_cast<int>(y) * num) / den);
    };
    return RGB(mix(zur::GetRValue(a), zur::GetRValue(b)), mix(zur::GetGValue(a), zur::GetGValue(b)),
               mix(zur::GetBValue(a), zur::GetBValue(b)));
}

} // namespace

CXPButton::CXPButton() = default;
CXPButton::~CXPButton() = default;

const zur::CMessageMap* CXPButton::GetMessageMap() const {
    static const zur::CMessageMap map(zur::CButton::GetMessageMap(),
                                      {
                                          zur::MapPaint<&CXPButton::OnPaint>(),
                                          zur::MapEraseBkgnd<&CXPButton::OnEraseBkgnd>(),
                                      });
    return &map;
}

bool CXPButton::OnEraseBkgnd(zur::CDC*) {
    // The paint covers the face; the cut corners show the dialog behind.
    return true;
}

void CXPButton::OnPaint() {
    zur::CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    const int w = rc.Width(), h = rc.Height();
    // The edges below are w - 4 and h - 4 long, which would turn negative.
    if (w < 4 || h < 4)
        return;
    const unsigned state = GetState();
    const bool enabled = IsWindowEnabled();
    // A disabled button shows none of the other states, and a pressed one neither hot nor marked
    // edges.
    const bool pressed = enabled && (state & zur::BST_PUSHED);
    const bool hot = enabled && !pressed && (state & zur::BST_HOT);
    const bool marked = enabled && !pressed && ((state & zur::BST_FOCUS) || IsDefaultButton());

    const COLORREF top = !enabled ? kDisabledFace : pressed ? kPressedTop : kFaceTop;
    const COLORREF bottom = !enabled ? kDisabledFace : pressed ? kPressedBottom : kFaceBottom;
    // Fills the rows inside the frame. At h = 23 the rows run from 1 to 21 and num from 0 to 20 of
    // 20, so the first has exactly the top colour and the last the bottom one.
    for (int y = 1; y < h - 1; ++y)
        dc.FillSolidRect(1, y, w - 2, 1, Blend(top, bottom, y - 1, h - 3));

    if (hot || marked) {
        // The mouse wins over focus and default when both apply.
        const COLORREF light = hot ? kHotLight : kFocusLight;
        const COLORREF dark = hot ? kHotDark : kFocusDark;
        dc.FillSolidRect(2, 1, w - 4, 1, light);
        dc.FillSolidRect(2, h - 2, w - 4, 1, dark);
        dc.FillSolidRect(1, 2, 1, h - 4, light);
        dc.FillSolidRect(w - 2, 2, 1, h - 4, dark);
    }

    const COLORREF frame = enabled ? kFrame : kFrameDisabled;
    // Each side stops two pixels short of the corners, which leaves room for the rounding.
    dc.FillSolidRect(2, 0, w - 4, 1, frame);
    dc.FillSolidRect(2, h - 1, w - 4, 1, frame);
    dc.FillSolidRect(0, 2, 1, h - 4, frame);
    dc.FillSolidRect(w - 1, 2, 1, h - 4, frame);
    // One pixel halfway between frame and face softens each corner: (0, 60, 116) and white give
    // (127, 157, 185). The three pixels outside it are never painted.
    const COLORREF corner = Blend(frame, top, 1, 2);
    dc.FillSolidRect(1, 1, 1, 1, corner);
    dc.FillSolidRect(w - 2, 1, 1, 1, corner);
    dc.FillSolidRect(1, h - 2, 1, 1, corner);
    dc.FillSolidRect(w - 2, h - 2, 1, 1, corner);

    dc.SelectObject(GetFont());
    dc.SetBkMode(zur::TRANSPARENT);
    dc.SetTextColor(enabled ? kText : kTextDisabled);
    CRect text = rc;
    if (pressed) {
        text.left += 1;
        text.top += 1;
    }
    dc.DrawText(GetWindowText(), &text, zur::DT_CENTER | zur::DT_VCENTER | zur::DT_SINGLELINE);
    dc.SelectObject(static_cast<zur::CFont*>(nullptr));
}
