/*
 * Drawing contexts are kept as heap-allocated states that own or borrow a QPainter, and a CDC is a
 * thin holder of a pointer to one. A drawing call first passes through Ready, which refreshes the
 * painter's transform and clip from the state and returns null when nothing may be drawn.
 * Coordinates from callers are logical; the origin turns them into device ones, in which the clip
 * is kept. A memory context and its selected bitmap point at each other, and both sides of that
 * link have to change together. Window paints get their state from BeginWindowPaint and give it
 * back through EndWindowPaint.
 */
#include "platform/ui/dc.h"

#include "platform/ui/native_window.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <optional>

namespace zur {

// What a drawing context handle stands for. Attributes live here, not in the
// CDC object, so that contexts sharing a handle share them.
struct DCState {
    enum class Kind { Paint, Memory, Attributes } kind = Kind::Attributes;
    // Null in a paint context opened outside a paint event; Ready then returns null and the
    // drawing calls do nothing.
    std::unique_ptr<QPainter> painter;
    qreal dpr = 1.0;
    // Device rectangle of the surface, and (paint contexts) of the area the
    // paint event asks for.
    QRect surface;
    // Stays empty without a paint event, which makes GetClipBox answer NULLREGION.
    QRect paintArea;
    std::unique_ptr<CBitmap> stockBitmap;
    // Borrowed: points to stockBitmap or to a bitmap of the caller, and is null in a paint
    // context.
    CBitmap* bitmap = nullptr;
    std::unique_ptr<CFont> stockFont;
    // Borrowed, with null meaning stockFont. DrawText reads through this pointer, so a selected
    // font has to stay alive until another one is selected.
    CFont* font = nullptr;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF bkColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    // The logical point shown at device (0, 0): device = logical - origin.
    QPoint origin;
    // No value means no clipping, while an empty rectangle blocks all drawing; the two must not be
    // confused.
    std::optional<QRect> clip; // device coordinates
};

namespace {

// The context's default font: the application's font, drawn without
// anti-aliasing so that text pixels are exactly the text colour.
std::unique_ptr<CFont> MakeStockFont() {
    // Without an application object there is no application font to ask for, so a default QFont
    // stands in.
    QFont f = QCoreApplication::instance() ? QApplication::font() : QFont();
    f.setStyleStrategy(QFont::NoAntialias);
    return std::make_unique<CFont>(f);
}

QRect ToQRect(const CRect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}

// Adds the width instead of using QRect::right(), which is one less than the exclusive edge a
// CRect holds. QRect(2, 3, 10, 5) becomes {2, 3, 12, 8}, whereas right() would give 11.
CRect FromQRect(const QRect& r) {
    return CRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// Brings the painter in line with the context's origin and clip.
QPainter* Ready(HDC s) {
    if (!s || !s->painter || !s->painter->isActive())
        return nullptr;
    if (s->clip && s->clip->isEmpty())
        return nullptr; // everything is clipped away
    QPainter* p = s->painter.get();
    // Replaces the transform rather than adding to it, so repeated calls do not pile up. With the
    // origin at (0, 40), logical y 50 lands on device row 10.
    p->setTransform(QTransform::fromTranslate(-s->origin.x(), -s->origin.y()));
    // QPainter reads a clip rectangle through the current transform, so the device clip is first
    // moved into logical units and the transform has to be set before it. With the origin at (0,
    // 40), a device top of 5 is passed as 45 and mapped back to 5.
    if (s->clip)
        p->setClipRect(s->clip->translated(s->origin));
    else
        p->setClipping(false);
    return p;
}

} // namespace

namespace detail {
// Used by CDC and CBitmap, which are friends of each other's state.
struct CDCAccess {
    // Links state and bitmap in both directions and opens the painter on the pixels. The painter
    // must not be active at this point, as QPainter refuses a second begin, and the bitmap must
    // have an image.
    static void BeginOn(HDC s, CBitmap* bitmap) {
        if (s->bitmap)
            s->bitmap->m_selectedInto = nullptr;
        s->bitmap = bitmap;
        bitmap->m_selectedInto = s;
        s->painter->begin(bitmap->Image());
        s->surface = QRect(QPoint(0, 0), bitmap->Image()->deviceIndependentSize().toSize());
    }
    // Takes a bitmap out of its context before its pixels go. The painter has to end first, since
    // it would otherwise stay open on a destroyed image. The context then falls back to its stock
    // bitmap, unless that is the very bitmap being released.
    static void Release(CBitmap* bitmap) {
        HDC s = bitmap->m_selectedInto;
        if (!s)
            return;
        s->painter->end();
        s->bitmap = nullptr;
        bitmap->m_selectedInto = nullptr;
        if (s->stockBitmap && s->stockBitmap.get() != bitmap)
            BeginOn(s, s->stockBitmap.get());
    }
    // A bitmap has room for one back pointer and its image takes one painter at a time, so
    // SelectObject refuses a bitmap that another context holds.
    static bool SelectedElsewhere(const CBitmap* bitmap, HDC s) {
        return bitmap->m_selectedInto && bitmap->m_selectedInto != s;
    }
    static void Unselect(HDC s) {
        if (s->bitmap)
            s->bitmap->m_selectedInto = nullptr;
        s->bitmap = nullptr;
    }
};
} // namespace detail

namespace {
void BeginOn(HDC s, CBitmap* bitmap) {
    detail::CDCAccess::BeginOn(s, bitmap);
}
} // namespace

CBitmap::CBitmap() = default;
CBitmap::~CBitmap() {
    DeleteObject();
}

bool CBitmap::CreateCompatibleBitmap(CDC* dc, int cx, int cy) {
    if (cx <= 0 || cy <= 0)
        return false;
    const qreal dpr = dc && dc->m_hDC ? dc->m_hDC->dpr : 1.0;
    // Rounds up so that a fractional scale does not cut off the last row or column: 3 units at a
    // ratio of 1.25 are 3.75 and become 4 pixels. GetSize turns those back into 4 / 1.25 = 3.2,
    // rounded to 3.
    m_image = std::make_unique<QImage>(static_cast<int>(std::ceil(cx * dpr)),
                                       static_cast<int>(std::ceil(cy * dpr)), QImage::Format_RGB32);
    // QImage reports a failed allocation as a null image; dropping it keeps Image() null, which
    // SelectObject tests for.
    if (m_image->isNull()) {
        m_image.reset();
        return false;
    }
    m_image->setDevicePixelRatio(dpr);
    m_image->fill(Qt::black);
    return true;
}

bool CBitmap::DeleteObject() {
    // Has to come before the reset, because the context's painter may still be open on these
    // pixels.
    detail::CDCAccess::Release(this);
    const bool had = m_image != nullptr;
    m_image.reset();
    return had;
}

CSize CBitmap::GetSize() const {
    if (!m_image)
        return CSize{};
    const QSize s = m_image->deviceIndependentSize().toSize();
    return CSize{s.width(), s.height()};
}

CFont::CFont() : m_font(std::make_unique<QFont>()) {}
CFont::CFont(const QFont& font) : m_font(std::make_unique<QFont>(font)) {}
CFont::~CFont() = default;
void CFont::SetFont(const QFont& font) {
    *m_font = font;
}

bool CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
    m_rect = CRect{left, top, right, bottom};
    return true;
}

bool CRgn::CreateRectRgnIndirect(const CRect& rect) {
    m_rect = rect;
    return true;
}

CDC::CDC() = default;

CDC::~CDC() {
    DeleteDC();
}

// Refuses to replace a handle already held, as nothing would be left to free the old one.
bool CDC::Attach(HDC hdc) {
    if (m_hDC || !hdc)
        return false;
    m_hDC = hdc;
    return true;
}

HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = nullptr;
    return h;
}

// The destructor comes here too, so an object that merely borrows a handle has to Detach it before
// it is destroyed.
bool CDC::DeleteDC() {
    HDC h = Detach();
    if (!h)
        return false;
    if (h->painter && h->painter->isActive())
        h->painter->end();
    // Clears the bitmap's back pointer before the state is freed. A caller's bitmap may outlive
    // the context and would later follow that pointer, and the stock bitmap's destructor, run by
    // the delete, must find no context to release itself from.
    detail::CDCAccess::Unselect(h);
    delete h;
    return true;
}

bool CDC::CreateCompatibleDC(CDC* dc) {
    if (m_hDC)
        return false;
    auto s = std::make_unique<DCState>();
    s->kind = DCState::Kind::Memory;
    if (dc && dc->m_hDC)
        s->dpr = dc->m_hDC->dpr;
    else if (QCoreApplication::instance() && QGuiApplication::primaryScreen())
        s->dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
    s->stockBitmap = std::make_unique<CBitmap>();
    s->stockBitmap->CreateCompatibleBitmap(dc, 1, 1);
    s->stockFont = MakeStockFont();
    // The painter and the stock bitmap both have to exist before BeginOn, which opens one on the
    // other.
    s->painter = std::make_unique<QPainter>();
    BeginOn(s.get(), s->stockBitmap.get());
    m_hDC = s.release();
    return true;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    if (!m_hDC || m_hDC->kind != DCState::Kind::Memory || !bitmap || !bitmap->Image() ||
        detail::CDCAccess::SelectedElsewhere(bitmap, m_hDC))
        return nullptr;
    // May be the stock bitmap, which the context owns; the caller can select it back but must not
    // delete it.
    CBitmap* previous = m_hDC->bitmap;
    if (bitmap == previous)
        return previous;
    // Ends the old painting session first, because BeginOn starts the same painter again.
    m_hDC->painter->end();
    BeginOn(m_hDC, bitmap);
    return previous;
}

CFont* CDC::SelectObject(CFont* font) {
    if (!m_hDC)
        return nullptr;
    CFont* previous = m_hDC->font ? m_hDC->font : m_hDC->stockFont.get();
    // Just the pointer is stored; DrawText puts the font on the painter when it draws.
    m_hDC->font = font;
    return previous;
}

COLORREF CDC::SetTextColor(COLORREF color) {
    if (!m_hDC)
        return 0;
    const COLORREF old = m_hDC->textColor;
    m_hDC->textColor = color;
    return old;
}

COLORREF CDC::GetTextColor() const {
    return m_hDC ? m_hDC->textColor : 0;
}

COLORREF CDC::SetBkColor(COLORREF color) {
    if (!m_hDC)
        return 0;
    const COLORREF old = m_hDC->bkColor;
    m_hDC->bkColor = color;
    return old;
}

COLORREF CDC::GetBkColor() const {
    return m_hDC ? m_hDC->bkColor : 0;
}

// Returns 0 for a missing context or an unknown mode, which cannot be mistaken for TRANSPARENT (1)
// or OPAQUE (2).
int CDC::SetBkMode(int mode) {
    if (!m_hDC || (mode != TRANSPARENT && mode != OPAQUE))
        return 0;
    const int old = m_hDC->bkMode;
    m_hDC->bkMode = mode;
    return old;
}

int CDC::GetBkMode() const {
    return m_hDC ? m_hDC->bkMode : 0;
}

CPoint CDC::SetWindowOrg(int x, int y) {
    if (!m_hDC)
        return CPoint{};
    const CPoint old{m_hDC->origin.x(), m_hDC->origin.y()};
    // The clip is kept in device units and so stays where it is on the surface when the origin
    // moves.
    m_hDC->origin = QPoint(x, y);
    return old;
}

CPoint CDC::GetWindowOrg() const {
    return m_hDC ? CPoint{m_hDC->origin.x(), m_hDC->origin.y()} : CPoint{};
}

int CDC::GetClipBox(CRect* rect) const {
    if (!m_hDC) {
        if (rect)
            *rect = CRect{};
        return RGN_ERROR;
    }
    QRect area = m_hDC->kind == DCState::Kind::Paint ? m_hDC->paintArea : m_hDC->surface;
    if (m_hDC->clip)
        area &= *m_hDC->clip;
    // Converts back to logical units: a 100 x 50 surface with the origin at (0, 40) gives {0, 40,
    // 100, 90}.
    if (rect)
        *rect = area.isEmpty() ? CRect{} : FromQRect(area.translated(m_hDC->origin));
    return area.isEmpty() ? NULLREGION : SIMPLEREGION;
}

int CDC::SelectClipRgn(const CRgn* region) {
    if (!m_hDC)
        return RGN_ERROR;
    if (!region) {
        m_hDC->clip.reset();
        return SIMPLEREGION;
    }
    m_hDC->clip = ToQRect(region->Rect()).normalized();
    return m_hDC->clip->isEmpty() ? NULLREGION : SIMPLEREGION;
}

int CDC::IntersectClipRect(const CRect& rect) {
    if (!m_hDC)
        return RGN_ERROR;
    const QRect device = rect.IsRectEmpty() ? QRect() : ToQRect(rect).translated(-m_hDC->origin);
    // Without a clip the whole surface is the starting point. The result can only shrink from call
    // to call; SelectClipRgn is what widens it again.
    const QRect current = m_hDC->clip ? *m_hDC->clip : m_hDC->surface;
    m_hDC->clip = current & device;
    return m_hDC->clip->isEmpty() ? NULLREGION : SIMPLEREGION;
}

void CDC::FillSolidRect(const CRect& rect, COLORREF color) {
    QPainter* p = Ready(m_hDC);
    if (!p || rect.IsRectEmpty())
        return;
    p->fillRect(ToQRect(rect), detail::ToQColor(color));
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF color) {
    FillSolidRect(CRect{x, y, x + cx, y + cy}, color);
}

void CDC::FillRect(const CRect& rect, const CBrush* brush) {
    if (brush)
        FillSolidRect(rect, brush->Color());
}

// Draws four strips one pixel thick. The first two stop one pixel short, so the top-right and
// bottom-left corners take the second colour: for {0, 0, 10, 6} the top strip covers x 0 to 8 and
// the right one x 9 over the full height.
void CDC::Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight) {
    if (r.IsRectEmpty())
        return;
    FillSolidRect(CRect{r.left, r.top, r.right - 1, r.top + 1}, topLeft);
    FillSolidRect(CRect{r.left, r.top, r.left + 1, r.bottom - 1}, topLeft);
    FillSolidRect(CRect{r.right - 1, r.top, r.right, r.bottom}, bottomRight);
    FillSolidRect(CRect{r.left, r.bottom - 1, r.right, r.bottom}, bottomRight);
}

int CDC::DrawText(const std::string& text, CRect* rect, unsigned format) {
    QPainter* p = Ready(m_hDC);
    if (!p || !rect)
        return 0;
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    int flags = 0;
    if (format & DT_CENTER)
        flags |= Qt::AlignHCenter;
    else if (format & DT_RIGHT)
        flags |= Qt::AlignRight;
    else
        flags |= Qt::AlignLeft;
    if (format & DT_SINGLELINE) {
        // Qt breaks lines at a newline, so a single-line text has them turned into spaces.
        s.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (format & DT_VCENTER)
            flags |= Qt::AlignVCenter;
        else if (format & DT_BOTTOM)
            flags |= Qt::AlignBottom;
        else
            flags |= Qt::AlignTop;
    } else {
        flags |= Qt::AlignTop;
        if (format & DT_WORDBREAK)
            flags |= Qt::TextWordWrap;
    }
    if (format & DT_NOCLIP)
        flags |= Qt::TextDontClip;
    const CFont* font = m_hDC->font ? m_hDC->font : m_hDC->stockFont.get();
    if (!font) {
        m_hDC->stockFont = MakeStockFont();
        font = m_hDC->stockFont.get();
    }
    p->setFont(font->Font());
    const QRect box = ToQRect(*rect);
    // Measured after the font is set, since the result depends on it. The height returned at the
    // end is that of the laid-out text, even where the box is lower.
    const QRect bounds = p->boundingRect(box, flags, s);
    // The background covers the text's bounds inside the box; text that DT_NOCLIP lets run outside
    // gets none.
    if (m_hDC->bkMode == OPAQUE)
        p->fillRect(bounds & box, detail::ToQColor(m_hDC->bkColor));
    p->setPen(detail::ToQColor(m_hDC->textColor));
    p->drawText(box, flags, s);
    return bounds.height();
}

bool CDC::BitBlt(int x, int y, int cx, int cy, CDC* source, int xSrc, int ySrc, std::uint32_t rop) {
    if (rop != SRCCOPY || !source || !source->m_hDC || !source->m_hDC->bitmap)
        return false;
    // A destination whose clip is empty also gives null here, so the call then returns false.
    QPainter* p = Ready(m_hDC);
    if (!p)
        return false;
    if (cx <= 0 || cy <= 0)
        return true;
    const HDC src = source->m_hDC;
    const QImage* image = src->bitmap->Image();
    const qreal dpr = image->devicePixelRatio();
    // The source area is given in image pixels, hence the source's own origin and ratio: with its
    // origin at (0, 40) and a ratio of 2, ySrc 50 reads from pixel row 20.
    const QRectF from((xSrc - src->origin.x()) * dpr, (ySrc - src->origin.y()) * dpr, cx * dpr,
                      cy * dpr);
    const QPainter::CompositionMode mode = p->compositionMode();
    // Copies pixels instead of blending them. The old mode is put back because later calls share
    // this painter.
    p->setCompositionMode(QPainter::CompositionMode_Source);
    p->drawImage(QRectF(x, y, cx, cy), *image, from);
    p->setCompositionMode(mode);
    return true;
}

COLORREF CDC::GetPixel(int x, int y) const {
    if (!m_hDC || !m_hDC->bitmap || !m_hDC->bitmap->Image())
        return 0xFFFFFFFFu;
    const QImage* image = m_hDC->bitmap->Image();
    const qreal dpr = image->devicePixelRatio();
    const QPoint device(static_cast<int>((x - m_hDC->origin.x()) * dpr),
                        static_cast<int>((y - m_hDC->origin.y()) * dpr));
    if (!image->rect().contains(device))
        return 0xFFFFFFFFu;
    return detail::FromQColor(image->pixelColor(device));
}

CPaintDC::CPaintDC(CWnd* wnd) : m_wnd(wnd) {
    if (m_wnd)
        m_hDC = m_wnd->BeginPaint(&m_ps);
}

// Clearing the member matters because the base destructor runs DeleteDC afterwards and would free
// the same handle a second time.
CPaintDC::~CPaintDC() {
    // The handle belongs to the paint: EndPaint releases it.
    m_hDC = nullptr;
    if (m_wnd)
        m_wnd->EndPaint(&m_ps);
}

namespace detail {

HDC BeginWindowPaint(CNativeWindow* native, PAINTSTRUCT* ps) {
    auto s = std::make_unique<DCState>();
    s->kind = DCState::Kind::Paint;
    QWidget* w = native->Widget();
    s->surface = w->rect();
    s->dpr = w->devicePixelRatioF();
    s->stockFont = MakeStockFont();
    if (native->m_paintEvent) {
        // Only inside the toolkit's paint event may the widget be painted;
        // outside it the context draws nothing but still answers the paint.
        s->painter = std::make_unique<QPainter>(w);
        s->paintArea = native->m_paintEvent->rect();
    }
    // From here on the state belongs to the paint and is freed by EndWindowPaint.
    HDC hdc = s.release();
    *ps = PAINTSTRUCT{hdc, false, FromQRect(hdc->paintArea)};
    native->m_validated = true;
    native->m_updatePending = false;
    if (native->m_erasePending) {
        // Cleared before the dispatch, so a paint begun inside the handler does not ask for the
        // erase again. A result of 0 means the handler did not erase, and fErase passes that on.
        native->m_erasePending = false;
        ps->fErase = native->Dispatch(WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0;
    }
    return hdc;
}

void EndWindowPaint(const PAINTSTRUCT* ps) {
    if (!ps || !ps->hdc)
        return;
    HDC h = ps->hdc;
    if (h->painter && h->painter->isActive())
        h->painter->end();
    delete h;
}

} // namespace detail

} // namespace zur
