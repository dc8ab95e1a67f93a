// Message boxes with one OK button.
#pragma once

#include "platform/core/message.h"
#include "platform/ui/ui_types.h"

#include <string>

namespace zur {

// Modal on the calling (user-interface) thread; `owner` kNoWindow takes the
// active window, else the thread's main window. The caption empty takes the
// application's name. Returns kIdOk when the box was answered.
int MessageBox(WindowHandle owner, const std::string& text, const std::string& caption = {},
               unsigned type = MB_OK);
int ShowMessageBox(const std::string& text, unsigned type = MB_OK);

// For tests and operator scripts: the text of the message box open now (the
// innermost one), and answering it as if its button were pressed.
bool FindOpenMessageBox(std::string* text);
bool EndOpenMessageBox();

} // namespace zur
