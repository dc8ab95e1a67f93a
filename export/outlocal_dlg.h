// The export dialog (template 1001).
#pragma once

// Shows the dialog modally; a confirmed choice starts an export run.
void RunOutLocalDataDialog();
