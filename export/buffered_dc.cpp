#include "export/buffered_dc.h"

CBufferedDC::CBufferedDC(zur::CDC& target) : m_target(&target), m_offscreen(!target.IsPrinting()) {
    if (m_offscreen) {
        target.GetClipBox(&m_area);
        CreateCompatibleDC(&target);
        m_bitmap.CreateCompatibleBitmap(&target, m_area.Width(), m_area.Height());
        m_oldBitmap = SelectObject(&m_bitmap);
        SetWindowOrg(m_area.left, m_area.top);
    } else {
        // Shares the printer's handle: drawing lands there directly.
        m_hDC = target.m_hDC;
        m_bPrinting = true;
    }
}

CBufferedDC::~CBufferedDC() {
    if (m_offscreen) {
        m_target->BitBlt(m_area.left, m_area.top, m_area.Width(), m_area.Height(), this,
                         m_area.left, m_area.top, zur::SRCCOPY);
        if (m_oldBitmap)
            SelectObject(m_oldBitmap);
        m_bitmap.DeleteObject();
        DeleteDC();
    } else {
        // The handle is the target's: let go of it without releasing it.
        Detach();
    }
}
