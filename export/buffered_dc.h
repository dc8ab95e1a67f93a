// A drawing context that composes off-screen and puts the finished picture
// on its target in one copy when it is released, so that nothing flickers.
// On a printer it draws straight into the target.
#pragma once

#include "platform/ui/dc.h"

class CBufferedDC : public zur::CDC {
public:
    explicit CBufferedDC(zur::CDC& target);
    ~CBufferedDC() override;

private:
    zur::CDC* m_target;
    zur::CRect m_area; // the target's clip box, client coordinates
    bool m_offscreen;
    zur::CBitmap m_bitmap;
    zur::CBitmap* m_oldBitmap = nullptr;
};
