#include "res/dialog_color.h"

std::optional<zur::CBrush> g_dialogBrush;

zur::CBrush* OnDialogCtlColor(zur::CDC* pDC, zur::CWnd*, unsigned) {
    if (pDC)
        pDC->SetBkColor(kDialogBackground);
    // Before the load routine has made the brush the toolkit's own colours
    // are the only sensible answer.
    return g_dialogBrush ? &*g_dialogBrush : nullptr;
}
