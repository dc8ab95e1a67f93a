// Start-up of the toolkit for the host (and the test programs that play it):
// translations, the application font, and the fonts of dialog templates.
#pragma once

#include <string>

class QFont;

namespace zur {

// Call once after the QApplication exists. Loads the toolkit's own Chinese
// texts (so a message box's button reads 确定), makes the CJK font the
// application font and picks the style the pixel colours were taken from.
// False when the toolkit's translations could not be loaded.
bool InitUiApplication();

// The font of a dialog template. Template faces are those of the platform
// the dialogs were drawn on; the fallbacks name installed CJK fonts
// explicitly, so that the metrics are those of one font and not of glyphs
// borrowed one by one from whatever else is installed.
QFont DialogFont(const std::string& face, int points);

// Dialog base units of a font: the average character width and the line
// height in pixels. x dialog units are x * width / 4 pixels, y units
// y * height / 8.
struct DialogBaseUnits {
    int width = 0;
    int height = 0;
    int ToPixelsX(int units) const;
    int ToPixelsY(int units) const;
};
DialogBaseUnits GetDialogBaseUnits(const QFont& font);

} // namespace zur
