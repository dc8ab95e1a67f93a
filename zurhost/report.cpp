/*
 * Turns settings, database contents and run progress into the lines a command shows its user. The
 * report functions each read the settings or the database reader they are given and print straight
 * away, keeping no state between calls. Progress is layered: CHandOverProgress works out counts,
 * rate and time left, and CProgressLine decides when a line is due and how to draw it. On a
 * terminal the line stays open between updates, so End must come before other output, or that
 * output would continue on the same line.
 */
#include "zurhost/report.h"

#include "settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace zurhost {

namespace {

// Describes where the password comes from and never includes the password itself, so the result
// can go into printed output. In the Missing case a password that is nonetheless filled in is
// reported as coming from the environment variable.
std::string PasswordText(const CKestoSettings& s) {
    const std::string variable = kDefaultPasswordVariable;
    switch (s.passwordForm) {
    case CKestoSettings::Password::Missing:
        return s.password.empty() ? "none (" + variable + " not set)" : "from " + variable;
    case CKestoSettings::Password::Clear:
        return "in clear in the file (stored protected at the next save from the settings dialog)";
    case CKestoSettings::Password::Protected:
        return "protected";
    case CKestoSettings::Password::Unreadable:
        return "protected under another key or damaged: " + variable + " is used instead";
    }
    return "";
}

void PrintRows(const char* title, const CRows& rows, const std::vector<const char*>& header) {
    std::printf("  %s:\n", title);
    if (rows.empty()) {
        std::printf("    (none)\n");
        return;
    }
    std::vector<std::size_t> width;
    for (const char* h : header)
        width.push_back(std::string(h).size());
    // Widths start from the header and grow to the longest cell, counted in bytes. A row shorter
    // than the header is accepted, and cells beyond the last header column are ignored here and
    // when printing.
    for (const auto& r : rows)
        for (std::size_t c = 0; c < r.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], r[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out = "    ";
        for (std::size_t c = 0; c < cells.size() && c < width.size(); ++c) {
            out += cells[c];
            // The subtraction is unsigned and cannot wrap, because the width was taken over these
            // same cells. With a 19-character time below it, the header TIME gets 19 - 4 + 2 = 17
            // spaces. The last cell gets no padding, so lines have no trailing blanks.
            if (c + 1 < cells.size())
                out += std::string(width[c] - cells[c].size() + 2, ' ');
        }
        std::printf("%s\n", out.c_str());
    };
    line(std::vector<std::string>(header.begin(), header.end()));
    for (const auto& r : rows)
        line(r);
}

std::string Count(const std::optional<long long>& now, const std::optional<long long>& start) {
    if (!now)
        return "cannot be counted";
    std::string text = "rows: " + std::to_string(*now);
    if (start)
        text += " (+" + std::to_string(*now - *start) + " in this run)";
    return text;
}

} // namespace

void PrintWorkDir(const CHostWorkDir& workDir) {
    std::printf("working directory %s\n", workDir.Dir().c_str());
    for (const auto& note : workDir.Notes())
        std::printf("  %s\n", note.c_str());
}

// On false the reason is already on stderr under the command's name, so the caller only has to
// choose an exit status.
bool PrepareWorkDirOrSay(CHostWorkDir& workDir, const CHostOptions& options, const char* command) {
    std::string error;
    if (!workDir.Prepare(options, error)) {
        std::fprintf(stderr, "%s: %s\n", command, error.c_str());
        return false;
    }
    PrintWorkDir(workDir);
    return true;
}

void PrintSettings(const CKestoSettings& s) {
    std::printf(
        "plug-in settings (%s): SOURCENAME=%s USER=%s PRENAME=%s SAVEDATA=%d, password %s\n",
        s.file.empty() ? "no settings file: defaults" : s.file.c_str(), s.sourceName.c_str(),
        s.userName.c_str(), s.tablePrefix.c_str(), s.saveAbnormal ? 1 : 0, PasswordText(s).c_str());
}

void PrintKeysInForce(const CKestoSettings& s) {
    const std::string file = s.file.empty() ? std::string("no settings file") : s.file;
    std::printf("keys in force (%s):\n", file.c_str());
    std::size_t width = 0;
    std::vector<std::string> names;
    // The first pass builds the names and finds the widest, the second prints them in an aligned
    // column. names and s.keys share one index, so every key must add exactly one name, in order.
    for (const CKeyInForce& k : s.keys) {
        names.push_back("[" + k.section + "] " + k.key + "=" + k.value);
        width = std::max(width, names.back().size());
    }
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
        const CKeyInForce& k = s.keys[i];
        std::string origin;
        switch (k.origin) {
        case CKeyInForce::Origin::File:
            origin = "from the file";
            break;
        case CKeyInForce::Origin::Default:
            origin = "default (not in the file)";
            break;
        case CKeyInForce::Origin::DefaultForBadValue:
            origin = "default: '" + k.written + "' in the file is not " + k.problem;
            break;
        }
        std::printf("  %-*s  %s\n", static_cast<int>(width), names[i].c_str(), origin.c_str());
    }
}

// A start count adds the growth during the run to the RTSQ or CAMIMGS line; without one only the
// present count is shown. A failed query leaves out its table and the summary goes on.
void PrintDatabaseSummary(CKestoReader& db, const CKestoSettings& settings,
                          const std::optional<long long>& rtsqStart,
                          const std::optional<long long>& camimgsStart) {
    std::printf("  KESTO database (data source \"%s\"):\n", settings.sourceName.c_str());
    if (!db.Connected()) {
        std::printf("    cannot be read: no connection\n");
        return;
    }
    std::printf("    RTSQ    %s\n", Count(db.Count("RTSQ"), rtsqStart).c_str());
    std::printf("    CAMIMGS %s\n", Count(db.Count("CAMIMGS"), camimgsStart).c_str());
    std::printf("    RTUNODE %s\n", Count(db.Count("RTUNODE"), std::nullopt).c_str());
    CRows rows;
    std::string error;
    if (db.Query("SELECT SENID, TIME, FACTV, CYCLE, STATE, TS FROM " + db.Table("RTSQ") +
                     " ORDER BY TIME DESC, SENID LIMIT 6",
                 rows, error))
        PrintRows("latest samples", rows, {"SENID", "TIME", "FACTV", "CYCLE", "STATE", "TS"});
    if (db.Query("SELECT IMGID, CAMID, IMGTIME, IMGURL FROM " + db.Table("CAMIMGS") +
                     " ORDER BY IMGTIME DESC, IMGID LIMIT 3",
                 rows, error))
        PrintRows("latest photos", rows, {"IMGID", "CAMID", "IMGTIME", "IMGURL"});
}

// RUSAGE_THREAD covers the calling thread alone, so this must run on the thread whose time is
// wanted. User and system time are added: 1.6 s and 0.7 s print as 2.30 s.
void PrintOwnThreadTime() {
    struct rusage use {};
    if (::getrusage(RUSAGE_THREAD, &use) != 0)
        return;
    const double seconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    std::printf("zurhost's own thread used %.2f s of CPU (the plug-in's threads not counted)\n",
                seconds);
}

CProgressLine::CProgressLine() : m_tty(::isatty(STDOUT_FILENO) != 0) {}

bool CProgressLine::Due(double ttySeconds, double plainSeconds) const {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - m_shown;
    return since.count() >= (m_tty ? ttySeconds : plainSeconds);
}

void CProgressLine::Show(const std::string& text) {
    m_shown = std::chrono::steady_clock::now();
    if (m_tty) {
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what a longer earlier text left behind. Without a newline the text could stay in the
        // buffer, hence the flush below.
        std::printf("\r%s\033[K", text.c_str());
        m_open = true;
    } else {
        std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
}

void CProgressLine::End() {
    // Only a line left open on a terminal needs the newline, so a repeated call prints nothing
    // more.
    if (m_open)
        std::printf("\n");
    m_open = false;
    std::fflush(stdout);
}

} // namespace zurhost

namespace zurhost {

namespace {
std::string Thousands(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 has
        // six left at index 1 and three at index 4, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string Duration(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 becomes "1 min 0 s" and not "60 s". From
    // an hour on the seconds are dropped: 3725 gives "1 h 2 min".
    const long long s = static_cast<long long>(seconds + 0.5);
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}
} // namespace

CHandOverProgress::CHandOverProgress(bool quiet, std::size_t total)
    : m_quiet(quiet), m_total(total), m_start(std::chrono::steady_clock::now()) {}

namespace {
constexpr double kTerminalSeconds = 0.5, kPlainSeconds = 10;
}

bool CHandOverProgress::Due() const {
    return !m_quiet && m_line.Due(kTerminalSeconds, kPlainSeconds);
}

void CHandOverProgress::Update(std::size_t handedOver, std::optional<std::size_t> written) {
    // Checked here too, so a caller may update at will; asking Due first merely spares it the work
    // of finding the written count.
    if (!Due())
        return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // Before anything is known written, the rate is that of the hand-over.
    const std::size_t done = written.value_or(handedOver);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string text = "handed over " + Thousands(handedOver) + " of " + Thousands(m_total) +
                       ", written " + (written ? Thousands(*written) : std::string("?"));
    if (m_total > 0 && written)
        text += " (" + std::to_string(*written * 100 / m_total) + " %)";
    text += ", " + Thousands(static_cast<std::size_t>(rate)) + " samples/s";
    // Both tests are needed: a zero rate would divide by zero, and done beyond the total would
    // wrap the unsigned difference. With 50,000 of 200,000 written after 10 s the rate is 5,000 a
    // second, leaving 150,000 / 5,000 = 30 s.
    if (rate > 0 && m_total > done)
        text += ", about " + Duration(static_cast<double>(m_total - done) / rate) + " left";
    m_line.Show(text);
}

void CHandOverProgress::End() {
    m_line.End();
}

} // namespace zurhost
