// What the commands print about the installation and the KESTO database.
#pragma once

#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"

#include <chrono>
#include <optional>
#include <string>

namespace zurhost {

void PrintWorkDir(const CHostWorkDir& workDir);
// Prepares the working directory and prints it; or says on stderr, after
// `command` ("zurhost demo"), why it could not, and is false.
bool PrepareWorkDirOrSay(CHostWorkDir& workDir, const CHostOptions& options, const char* command);
// The settings the plug-in starts with; the password only as its form.
void PrintSettings(const CKestoSettings& settings);
// Every key the plug-in reads, its value in force and where it came from.
void PrintKeysInForce(const CKestoSettings& settings);
// Rows of the three tables (with what this run added where `start` is known),
// the latest samples and photos.
void PrintDatabaseSummary(CKestoReader& db, const CKestoSettings& settings,
                          const std::optional<long long>& rtsqStart,
                          const std::optional<long long>& camimgsStart);

// The CPU time of the calling thread so far ("zurhost's own thread used ...").
void PrintOwnThreadTime();

// A line that is drawn again in place on a terminal, and printed as one line
// per update elsewhere (a log, a pipe).
class CProgressLine {
public:
    CProgressLine();
    void Show(const std::string& text);
    // Ends the line in place, so that what follows starts on a line of its own.
    void End();
    // Whether the last Show() (or the line's making) is at least
    // `ttySeconds` (on a terminal) or `plainSeconds` (elsewhere) ago.
    bool Due(double ttySeconds, double plainSeconds) const;

private:
    bool m_tty;
    bool m_open = false;
    std::chrono::steady_clock::time_point m_shown = std::chrono::steady_clock::now();
};

// Progress of a long hand-over: how many samples were handed over and are
// written, the rate of writing and the time left, drawn again in place on a
// terminal twice a second and printed as a line every ten seconds elsewhere.
class CHandOverProgress {
public:
    // `total`: the samples the run is going to hand over.
    CHandOverProgress(bool quiet, std::size_t total);
    // Whether an update would be shown now (asking what is written costs
    // queries: only then).
    bool Due() const;
    // `written`: the samples known written (or left out) so far, when known.
    void Update(std::size_t handedOver, std::optional<std::size_t> written);
    void End();

private:
    bool m_quiet;
    std::size_t m_total;
    std::chrono::steady_clock::time_point m_start;
    CProgressLine m_line;
};

} // namespace zurhost
