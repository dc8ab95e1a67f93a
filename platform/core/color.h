// Colour values (0x00BBGGRR) and solid brushes, independent of any toolkit.
#pragma once

#include <cstdint>

namespace zur {

using COLORREF = std::uint32_t;

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) {
    return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16);
}
constexpr unsigned GetRValue(COLORREF c) { return c & 0xFFu; }
constexpr unsigned GetGValue(COLORREF c) { return (c >> 8) & 0xFFu; }
constexpr unsigned GetBValue(COLORREF c) { return (c >> 16) & 0xFFu; }

class CBrush {
public:
    explicit CBrush(COLORREF color) : m_color(color) {}
    COLORREF Color() const { return m_color; }

private:
    COLORREF m_color;
};

} // namespace zur
