// Geometry, message numbers and system colours of the windowing layer. Nothing
// here needs the toolkit, so plug-in code can include it freely.
#pragma once

#include "platform/core/color.h"
#include "platform/core/message.h"

#include <algorithm>
#include <cstdint>

namespace zur {

struct CPoint {
    int x = 0, y = 0;
};

struct CSize {
    int cx = 0, cy = 0;
};

// Right and bottom are exclusive, as everywhere in the drawing code.
struct CRect {
    int left = 0, top = 0, right = 0, bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    CPoint TopLeft() const { return {left, top}; }
    bool operator==(const CRect& o) const = default;
};

// Window messages. Values follow the numbering the plug-in's documents use, so
// that private messages (WM_USER and above) never collide with these.
constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_SIZE = 0x0005;
constexpr std::uint32_t WM_SETTEXT = 0x000C;
constexpr std::uint32_t WM_GETTEXT = 0x000D;
constexpr std::uint32_t WM_GETTEXTLENGTH = 0x000E;
constexpr std::uint32_t WM_PAINT = 0x000F;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_ERASEBKGND = 0x0014;
// The control-colour request: wParam the drawing context (HDC), lParam a
// CtlColorRequest*. The result is a CBrush* (0: the toolkit's own colours).
constexpr std::uint32_t WM_CTLCOLOR = 0x0019;
constexpr std::uint32_t WM_NCDESTROY = 0x0082;
constexpr std::uint32_t WM_INITDIALOG = 0x0110;
// wParam: control id in the low word, notification code in the high word;
// lParam: the control's window handle.
constexpr std::uint32_t WM_COMMAND = 0x0111;

constexpr std::uint32_t BN_CLICKED = 0;
constexpr std::uint32_t SIZE_RESTORED = 0;

constexpr WPARAM MakeWParam(unsigned low, unsigned high) {
    return (low & 0xFFFFu) | (static_cast<WPARAM>(high & 0xFFFFu) << 16);
}
constexpr LPARAM MakeLParam(unsigned low, unsigned high) {
    return static_cast<LPARAM>((low & 0xFFFFu) | ((high & 0xFFFFu) << 16));
}
constexpr unsigned LoWord(std::uintptr_t v) {
    return static_cast<unsigned>(v & 0xFFFFu);
}
constexpr unsigned HiWord(std::uintptr_t v) {
    return static_cast<unsigned>((v >> 16) & 0xFFFFu);
}

// Kinds of the control-colour request.
constexpr unsigned CTLCOLOR_MSGBOX = 0;
constexpr unsigned CTLCOLOR_EDIT = 1;
constexpr unsigned CTLCOLOR_LISTBOX = 2;
constexpr unsigned CTLCOLOR_BTN = 3;
constexpr unsigned CTLCOLOR_DLG = 4;
constexpr unsigned CTLCOLOR_STATIC = 6;

struct CtlColorRequest {
    WindowHandle control = kNoWindow; // the control, or the dialog itself
    unsigned kind = CTLCOLOR_STATIC;
};

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// Dialog results; the same numbers as the ids of the confirm and cancel
// buttons in the templates.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// Message box types: one OK button is all the system asks for.
constexpr unsigned MB_OK = 0;

// System colours (read from the toolkit's palette).
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_HIGHLIGHT = 13;
constexpr int COLOR_HIGHLIGHTTEXT = 14;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
COLORREF GetSysColor(int index);

} // namespace zur
