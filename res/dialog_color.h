// The colours shared by the plug-in's three dialogs.
#pragma once

#include "platform/core/color.h"
#include "platform/ui/dc.h"
#include "platform/ui/wnd.h"

#include <optional>

constexpr zur::COLORREF kDialogBackground = zur::RGB(239, 239, 255);

// The one solid brush of the dialog background: made when the library is
// loaded, released when it is unloaded.
extern std::optional<zur::CBrush> g_dialogBrush;

// Every dialog's answer to the control-colour request, for every kind of
// control and for the dialog itself: the text background is the dialog
// colour, and the brush fills behind it. The text colour stays as it is.
zur::CBrush* OnDialogCtlColor(zur::CDC* pDC, zur::CWnd* pWnd, unsigned ctlColor);
