#include "settings/dbparam_dlg.h"

// The dialog itself arrives with the windowing layer.
void RunDBParamDialog() {}
