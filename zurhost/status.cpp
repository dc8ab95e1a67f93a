// zurhost status: the plug-in's status file read for a person at the console,
// with a verdict that a supervisor or a health check can take from the exit
// status.
#include "zurhost/command.h"
#include "zurhost/forward_status.h"
#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"

#include "forward/status.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace zurhost {

namespace {

constexpr int kExitDegraded = 1;
constexpr int kWatchSeconds = 2;

// The counters one look saw, by the plug-in's own clock.
struct CLook {
    // A negative `updated` marks a look without a time: WriteLookNote does not store it and
    // ShowLook gives no rates for it.
    double updated = -1, handedOver = 0, written = 0;
};

CLook LookOf(const CForwardStatus& s) {
    using namespace kestometric;
    // Filled by position, so the order here must follow the members of CLook.
    return {s.Get(kUpdated), s.Get(kHandedOver), s.Get(kWritten)};
}

// A one-off call remembers its look for the next one in the user's cache
// (never in the working directory, which this command only reads), one note
// per status file.
std::string LookNotePath(const std::string& statusPath) {
    // XDG_CACHE_HOME goes before HOME, and a variable set to nothing counts as unset. With neither
    // there is no note: the empty path makes ReadLookNote return nothing and WriteLookNote do
    // nothing.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string dir;
    if (cache && *cache)
        dir = cache;
    else if (home && *home)
        dir = std::string(home) + "/.cache";
    else
        return "";
    ::mkdir(dir.c_str(), 0700);
    // The results of mkdir are not looked at: it fails harmlessly for a directory that exists, and
    // where none can be made the note cannot be opened, which costs only the rates.
    dir += "/zurhost";
    ::mkdir(dir.c_str(), 0700);
    return dir + "/status-look-" + std::to_string(std::hash<std::string>{}(statusPath));
}

std::optional<CLook> ReadLookNote(const std::string& path) {
    std::ifstream in(path);
    CLook look;
    // Reads the numbers in the order WriteLookNote puts them. A note that is missing, cut short or
    // not numeric counts as no earlier look.
    if (path.empty() || !(in >> look.updated >> look.handedOver >> look.written))
        return std::nullopt;
    return look;
}

void WriteLookNote(const std::string& path, const CLook& look) {
    if (path.empty() || look.updated < 0)
        return;
    std::ofstream out(path, std::ios::trunc);
    char text[128];
    // Times keep three decimals and counters none, with blanks between for ReadLookNote's `>>`:
    // 1000.25, 5000 and 4990 become "1000.250 5000 4990".
    std::snprintf(text, sizeof text, "%.3f %.0f %.0f\n", look.updated, look.handedOver,
                  look.written);
    out << text;
}

std::string Rate(double from, double to, double seconds) {
    char text[32];
    // From 1200 to 1500 in 60 s gives "5/s". A counter that fell, as after a restart from zero,
    // gives "0/s" instead of a negative rate. `seconds` must be above zero, which ShowLook makes
    // sure of before it calls.
    std::snprintf(text, sizeof text, "%.0f/s", to > from ? (to - from) / seconds : 0.0);
    return text;
}

// The whole report of one look; its exit status.
int ShowLook(const CForwardStatus& s, const std::optional<CLook>& last) {
    using namespace kestometric;
    std::printf("%s\n", s.found ? ("status file " + s.path).c_str() : "zurhost status");
    if (s.found) {
        for (const std::string& line : ForwardStatusLines(s))
            std::printf("%s\n", line.c_str());
        const CLook now = LookOf(s);
        // Rates need two looks with known times, the later one with a newer time. Equal or earlier
        // times are caught next, so the division below never sees a span of zero or less.
        if (!last || last->updated < 0 || now.updated < 0) {
            std::printf("  rates: from the next look on\n");
        } else if (now.updated <= last->updated) {
            std::printf("  rates: not written again since the last look\n");
        } else {
            // The span comes from the times in the file, not from when this command looked, so it
            // fits the counters however long ago the file was written. With times 100 and 110 and
            // 500 then 700 handed over, it is 10 s and 20/s.
            const double span = now.updated - last->updated;
            std::printf("  rates over the %.0f s since the last look: handed over %s, written %s\n",
                        span, Rate(last->handedOver, now.handedOver, span).c_str(),
                        Rate(last->written, now.written, span).c_str());
        }
        // The fill is a fraction, so 0.8 prints as 80 %. No value is told apart from a fill of
        // zero.
        const std::optional<double> fill = SpoolFill(s);
        if (fill)
            std::printf("  spool: %.0f %% of SPOOLLIMIT\n", *fill * 100);
        else
            std::printf("  spool: its fill is not in the file (an older plug-in)\n");
        // Three outcomes share one value: empty when the file does not tell, negative when nothing
        // has been written yet, otherwise the age in seconds.
        if (const std::optional<double> since = SecondsSinceLastWrite(s); !since)
            std::printf("  last write: not in the file (an older plug-in)\n");
        else if (*since < 0)
            std::printf("  last write: none since the plug-in started\n");
        else
            std::printf("  last write: %.0f s ago\n", *since);
        // The cast drops the fraction, so 12.9 shows as 12 s.
        std::printf("  outage: %s\n",
                    s.Get(kOutageActive) > 0
                        ? ("going on for " +
                           std::to_string(static_cast<long long>(s.Get(kOutageSeconds))) + " s")
                              .c_str()
                        : "none going on");
    }
    // Judged even when no file was found, so such a look also ends with a verdict and an exit
    // status.
    const CForwardHealth health = JudgeForwardHealth(s);
    if (health.healthy) {
        std::printf("healthy\n");
        return kExitOk;
    }
    std::printf("DEGRADED:\n");
    for (const std::string& reason : health.reasons)
        std::printf("  %s\n", reason.c_str());
    return kExitDegraded;
}

int RunStatus(const CHostCommand& self, const CHostOptions& options,
              const std::vector<std::string>& args) {
    std::string file;
    bool watch = false;
    COptionParser parser(self);
    parser.AddString("--file", file);
    parser.AddFlag("--watch", watch);
    if (const int rc = parser.Parse(args); rc != kExitOk)
        return rc;
    // The working directory's settings are read only when --file is not given.
    const std::string path = file.empty() ? ReadKestoSettings(AbsoluteWorkDir(options)).statusFile
                                          : options.UserPath(file);
    if (!watch) {
        const std::string note = path.empty() ? std::string() : LookNotePath(path);
        const CForwardStatus s = ReadForwardStatusFile(path);
        // The old note has to be read before the new look replaces it below, or the look would be
        // compared with itself.
        const int rc = ShowLook(s, ReadLookNote(note));
        // A look that found no file leaves the note as it was, so the next rates reach back to the
        // last look that did find one.
        if (s.found)
            WriteLookNote(note, LookOf(s));
        return rc;
    }
    // Needed before the loop, so that Ctrl-C ends it through StopRequested and the last look's
    // status is still returned. The one-off call above leaves signals alone.
    CatchStopSignals();
    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    // Watching keeps its last look in memory and neither reads nor writes the note, so its first
    // look shows no rates.
    std::optional<CLook> last;
    int rc = kExitOk;
    while (!StopRequested()) {
        const CForwardStatus s = ReadForwardStatusFile(path);
        // On a terminal the screen is drawn again from the top; elsewhere
        // each look follows the last.
        std::printf(tty ? "\033[H\033[2J" : "\n");
        rc = ShowLook(s, last);
        std::printf("(every %d s; Ctrl-C ends)\n", kWatchSeconds);
        // Into a pipe or file stdout is buffered in blocks, and without the flush a look could
        // stay unseen through many rounds.
        std::fflush(stdout);
        // Replaced even when the file has not changed. With a file written every 6 s and a look
        // every 2 s, about two looks in three say it was not written again, and the third gives
        // rates over the whole 6 s.
        if (s.found)
            last = LookOf(s);
        SleepUnlessStopped(kWatchSeconds * 1000);
    }
    return rc;
}

// Built during static initialization, before main. The help text spells out the 2 s and the exit
// status 1 as plain text, so it must be changed along with kWatchSeconds and kExitDegraded.
const CHostCommandRegistrar g_status{
    {"status", "show the plug-in's forwarding counters and whether forwarding is healthy",
     "zurhost status [--file PATH] [--watch]",
     "Reads the status file that the plug-in writes every few seconds ([STATUS] FILE of\n"
     "the working directory's KESTO.ini, or PATH) and shows the counters, the rates\n"
     "since the last look, the outage and the spool's fill, then 'healthy' or\n"
     "'DEGRADED' with each reason: an outage going on, the spool over 80 % of\n"
     "SPOOLLIMIT, samples dropped, lost or rejected since the plug-in started, or a\n"
     "status file older than three of its periods. Nothing of the working directory is\n"
     "written; a one-off call keeps its look in the user's cache for the next one's\n"
     "rates.\n"
     "\noptions:\n"
     "  --file PATH    the status file to read instead\n"
     "  --watch        look again every 2 s until Ctrl-C\n"
     "\nexample:\n"
     "  zurhost status --workdir ~/kesto-work --watch\n"
     "\nexit status 0: healthy; 1: degraded or no status file (the reason is printed);\n"
     "2: bad command line. With --watch, that of the last look.\n",
     RunStatus}};

} // namespace

} // namespace zurhost
