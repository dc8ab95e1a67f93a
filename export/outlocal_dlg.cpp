#include "export/outlocal_dlg.h"

// The dialog itself arrives with the windowing layer.
void RunOutLocalDataDialog() {}
