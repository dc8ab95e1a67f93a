// Drawing contexts over the toolkit's painter: paint contexts of a window,
// memory contexts with a selected bitmap, and the attribute-only context that
// the control-colour request hands to its handler.
#pragma once

#include "platform/ui/ui_types.h"

#include <cstdint>
#include <memory>
#include <string>

class QFont;
class QImage;

namespace zur {

class CDC;
class CWnd;
struct DCState;
namespace detail {
struct CDCAccess;
}
// A drawing context handle; contexts that share one share their attributes.
using HDC = DCState*;

class CBitmap {
public:
    CBitmap();
    ~CBitmap();
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // A bitmap of cx x cy pixels of the context's surface kind; false for an
    // empty size.
    bool CreateCompatibleBitmap(CDC* dc, int cx, int cy);
    bool DeleteObject();
    CSize GetSize() const;
    // The pixels, for the drawing code and for tests.
    QImage* Image() const { return m_image.get(); }

private:
    friend struct detail::CDCAccess;
    std::unique_ptr<QImage> m_image;
    // The memory context it is selected into: one that loses its bitmap
    // falls back to its own 1 x 1 bitmap instead of painting on freed pixels.
    DCState* m_selectedInto = nullptr;
};

class CFont {
public:
    CFont();
    explicit CFont(const QFont& font);
    ~CFont();
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;
    const QFont& Font() const { return *m_font; }
    void SetFont(const QFont& font);

private:
    std::unique_ptr<QFont> m_font;
};

// A rectangular region, in device coordinates.
class CRgn {
public:
    bool CreateRectRgn(int left, int top, int right, int bottom);
    bool CreateRectRgnIndirect(const CRect& rect);
    const CRect& Rect() const { return m_rect; }

private:
    CRect m_rect;
};

struct PAINTSTRUCT {
    HDC hdc = nullptr;
    bool fErase = false; // true when the background still needs erasing
    CRect rcPaint;
};

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

constexpr unsigned DT_LEFT = 0x0000;
constexpr unsigned DT_TOP = 0x0000;
constexpr unsigned DT_CENTER = 0x0001;
constexpr unsigned DT_RIGHT = 0x0002;
constexpr unsigned DT_VCENTER = 0x0004;
constexpr unsigned DT_BOTTOM = 0x0008;
constexpr unsigned DT_WORDBREAK = 0x0010;
constexpr unsigned DT_SINGLELINE = 0x0020;
constexpr unsigned DT_NOCLIP = 0x0100;

constexpr std::uint32_t SRCCOPY = 0x00CC0020;

// Results of the clip operations.
constexpr int RGN_ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;

class CDC {
public:
    CDC();
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC m_hDC = nullptr;
    // Set for a context that draws on a printer: nothing is buffered there.
    bool m_bPrinting = false;

    HDC GetSafeHdc() const { return m_hDC; }
    bool Attach(HDC hdc);
    HDC Detach();
    // Releases a context made by CreateCompatibleDC.
    bool DeleteDC();

    // A memory context whose surface is a 1 x 1 bitmap until another one is
    // selected; `dc` may be null (compatible with the screen).
    bool CreateCompatibleDC(CDC* dc);
    bool IsPrinting() const { return m_bPrinting; }

    // Selecting a bitmap into a memory context makes it the surface; the
    // result is the one it replaces (null on failure).
    CBitmap* SelectObject(CBitmap* bitmap);
    // Null selects the context's default font back.
    CFont* SelectObject(CFont* font);

    COLORREF SetTextColor(COLORREF color);
    COLORREF GetTextColor() const;
    COLORREF SetBkColor(COLORREF color);
    COLORREF GetBkColor() const;
    int SetBkMode(int mode);
    int GetBkMode() const;

    // Logical point (x, y) lands on the surface's top-left pixel.
    CPoint SetWindowOrg(int x, int y);
    CPoint GetWindowOrg() const;

    // The smallest rectangle around the drawable area, in logical units.
    int GetClipBox(CRect* rect) const;
    // Null removes the clip region; the region is in device units.
    int SelectClipRgn(const CRgn* region);
    // In logical units; intersects with the current clip region.
    int IntersectClipRect(const CRect& rect);

    void FillSolidRect(const CRect& rect, COLORREF color);
    void FillSolidRect(int x, int y, int cx, int cy, COLORREF color);
    void FillRect(const CRect& rect, const CBrush* brush);
    void Draw3dRect(const CRect& rect, COLORREF topLeft, COLORREF bottomRight);
    // Returns the height of the text drawn (0 when nothing could be drawn).
    int DrawText(const std::string& text, CRect* rect, unsigned format);
    bool BitBlt(int x, int y, int cx, int cy, CDC* source, int xSrc, int ySrc, std::uint32_t rop);
    // The pixel of the selected bitmap at a logical point (memory contexts);
    // 0xFFFFFFFF outside it.
    COLORREF GetPixel(int x, int y) const;
};

// The paint context of one WM_PAINT: BeginPaint on construction, EndPaint on
// destruction.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps;

private:
    CWnd* m_wnd;
};

} // namespace zur
