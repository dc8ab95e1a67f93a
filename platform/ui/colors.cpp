// Colours between the toolkit and COLORREF, and the system colours read from
// the application's palette.
#include "platform/ui/native_window.h"
#include "platform/ui/ui_types.h"

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace zur {

namespace detail {

// Carries over red, green and blue only; the result is fully opaque.
QColor ToQColor(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}
// Alpha is dropped, so a half-transparent colour comes back opaque from a round trip through
// COLORREF.
COLORREF FromQColor(const QColor& c) {
    return RGB(static_cast<unsigned>(c.red()), static_cast<unsigned>(c.green()),
               static_cast<unsigned>(c.blue()));
}

} // namespace detail

COLORREF GetSysColor(int index) {
    // Without an application there is no palette; these are the toolkit's
    // own defaults.
    if (!QCoreApplication::instance()) {
        switch (index) {
        case COLOR_HIGHLIGHT:
            return RGB(48, 140, 198);
        case COLOR_BTNFACE:
            return RGB(239, 239, 239);
        case COLOR_WINDOW:
        case COLOR_HIGHLIGHTTEXT:
            return RGB(255, 255, 255);
        case COLOR_GRAYTEXT:
            return RGB(190, 190, 190);
        // Also covers COLOR_WINDOWTEXT and COLOR_BTNTEXT, which are black without a palette.
        default:
            return RGB(0, 0, 0);
        }
    }
    // Read afresh on each call, so a changed application palette shows at the next call; a caller
    // that stores the colour keeps the old one.
    const QPalette p = QApplication::palette();
    switch (index) {
    case COLOR_WINDOW:
        return detail::FromQColor(p.color(QPalette::Base));
    case COLOR_WINDOWTEXT:
        return detail::FromQColor(p.color(QPalette::Text));
    case COLOR_HIGHLIGHT:
        return detail::FromQColor(p.color(QPalette::Highlight));
    case COLOR_HIGHLIGHTTEXT:
        return detail::FromQColor(p.color(QPalette::HighlightedText));
    case COLOR_BTNFACE:
        return detail::FromQColor(p.color(QPalette::Button));
    case COLOR_GRAYTEXT:
        // Greyed text comes from the disabled group; the other roles are read from the palette's
        // current group.
        return detail::FromQColor(p.color(QPalette::Disabled, QPalette::Text));
    case COLOR_BTNTEXT:
        return detail::FromQColor(p.color(QPalette::ButtonText));
    // An index not listed gives black, which a caller cannot tell from a real black.
    default:
        return RGB(0, 0, 0);
    }
}

} // namespace zur
