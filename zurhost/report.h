// What the commands print about the installation and the KESTO database.
#pragma once

#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"

#include <optional>
#include <string>

namespace zurhost {

void PrintWorkDir(const CHostWorkDir& workDir);
// The settings the plug-in starts with; the password only as its form.
void PrintSettings(const CKestoSettings& settings);
// Rows of the three tables (with what this run added where `start` is known),
// the latest samples and photos.
void PrintDatabaseSummary(CKestoReader& db, const CKestoSettings& settings,
                          const std::optional<long long>& rtsqStart,
                          const std::optional<long long>& camimgsStart);

// A line that is drawn again in place on a terminal, and printed as one line
// per update elsewhere (a log, a pipe).
class CProgressLine {
public:
    CProgressLine();
    void Show(const std::string& text);
    // Ends the line in place, so that what follows starts on a line of its own.
    void End();

private:
    bool m_tty;
    bool m_open = false;
};

} // namespace zurhost
