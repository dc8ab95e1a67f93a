// The settings dialog (template 1003).
#pragma once

// Shows the dialog modally; on confirm the new values replace the settings,
// are saved, and the shared connection is closed.
void RunDBParamDialog();
