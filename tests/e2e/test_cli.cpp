// zurhost's command line: help, bad options, and a plug-in that is missing or
// not one, each with its exit status and its words.
#include "tests/e2e/e2e_support.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace kestotest;

namespace {

struct CliCase {
    std::vector<std::string> args;
    int exitCode;
    const char* stream; // "out" or "err"
    // Looked for anywhere in that stream, so a case gives only the words that matter and not the
    // whole output.
    std::string text;
};

} // namespace

// Runs each call of the table in one shared folder and compares the exit status and a piece of the
// text. In the table, 2 goes with a command line that is refused, 3 with a plug-in that cannot be
// used, and 1 with an input file that cannot be opened or lacks a column.
TEST(E2eCli, ExitStatusAndWordsOfEachKindOfCall) {
    CTempDir dir;
    // An existing file that is plain text, so the call gets past the check for a missing plug-in
    // and fails at loading it. It is given by its bare name, yet the message is expected to show
    // the full path in the working folder.
    dir.Write("not-a-library.so", "text\n");
    // The header lacks both ts and cam_id, so the one file serves as bad samples and as bad photo
    // records.
    dir.Write("no-ts.csv", "sensor_id,time,value,state\n");
    // Needed for libzurbase.so, a library from the same build that lacks the plug-in's entry
    // points: the message has to list all the missing names, not just the first.
    const std::string build = RequireEnv("KESTO_BUILD_DIR");
    const CliCase cases[] = {
        {{"--help"}, 0, "out", "usage: zurhost [--workdir DIR]"},
        {{"-h"}, 0, "out", "  5  the KESTO database did not show what was handed over"},
        {{"demo", "--help"}, 0, "out", "usage: zurhost demo [--seconds N]"},
        {{"replay", "--help"}, 0, "out", "usage: zurhost replay [--samples FILE] [--photos FILE]"},
        {{"info", "-h"}, 0, "out", "usage: zurhost info"},
        {{"status", "--help"}, 0, "out", "usage: zurhost status [--file PATH] [--watch]"},
        {{"replay", "--quiet=yes"}, 2, "err", "zurhost replay: --quiet takes no value"},
        {{}, 2, "err", "zurhost: no command given"},
        {{"frob"}, 2, "err", "zurhost: unknown command 'frob'"},
        {{"--frob", "info"}, 2, "err", "zurhost: unknown option --frob"},
        {{"demo", "--bogus"}, 2, "err", "zurhost demo: unknown option --bogus"},
        {{"demo", "--seconds", "0"}, 2, "err", "--seconds takes a whole number from 1 to 86400"},
        {{"demo", "extra"}, 2, "err", "zurhost demo: unexpected argument 'extra'"},
        {{"replay"},
         2,
         "err",
         "zurhost replay: nothing to replay: give --samples FILE, --photos FILE or both"},
        {{"replay", "--batch", "5"}, 2, "err", "nothing to replay"},
        {{"replay", "--samples"}, 2, "err", "--samples needs a value"},
        {{"--login-timeout=0", "info"}, 2, "err", "--login-timeout takes a whole number"},
        {{"info", "--plugin", "/nonexistent/libX.so"},
         3,
         "err",
         "zurhost: no plug-in at /nonexistent/libX.so"},
        {{"demo", "--plugin", "/nonexistent/libX.so"}, 3, "err", "no plug-in at"},
        {{"--plugin", "not-a-library.so", "info"},
         3,
         "err",
         "zurhost: cannot use the plug-in: " + dir.Path("not-a-library.so")},
        {{"--plugin", build + "/lib/libzurbase.so", "info"},
         3,
         "err",
         "missing entry points: ZURLibInit, ZURLibExit, GetExtDBInfo, SaveRTDB, SavePhotoFile, "
         "EditProperty, OutLocalData"},
        {{"replay", "--samples", "missing.csv"},
         1,
         "err",
         "zurhost replay: cannot open missing.csv: No such file or directory"},
        // Either file alone is a replay: photo records without samples too.
        {{"replay", "--photos", "missing.csv"},
         1,
         "err",
         "zurhost replay: cannot open missing.csv: No such file or directory"},
        {{"replay", "--photos", "no-ts.csv"},
         1,
         "err",
         "no-ts.csv:1: the header has no column cam_id"},
        {{"replay", "--samples", "no-ts.csv"},
         1,
         "err",
         "no-ts.csv:1: the header has no column ts"},
        {{"info"}, 0, "out", "identifier:  VOLD_KESTO"},
    };
    for (const auto& c : cases) {
        std::string call;
        // Only for the failure messages, to show which call of the table went wrong.
        for (const auto& a : c.args)
            call += " " + a;
        const CHostRun run = RunZurhost(c.args, dir.Path());
        EXPECT_EQ(run.exitCode, c.exitCode) << "zurhost" << call << "\n" << run.out << run.err;
        // Anything but "out" selects stderr. Text printed to the wrong stream therefore fails the
        // case, even when the words are right.
        const std::string& stream = std::string(c.stream) == "out" ? run.out : run.err;
        EXPECT_NE(stream.find(c.text), std::string::npos) << "zurhost" << call << " printed:\n"
                                                          << stream;
        // A refused command line must also show a usage line on stderr. The search text is the
        // common start, so the general usage and that of a single command both satisfy it.
        if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("usage: zurhost"), std::string::npos) << call;
        }
    }
    // Nothing of a working directory is made for a call that did not run.
    EXPECT_FALSE(dir.Exists("KESTO.ini"));
    // Checked once after all the calls because they share the folder: a file left by any of them
    // would still be there, the successful info call included.
    EXPECT_FALSE(dir.Exists("zurlocal.db"));
}

namespace {

// The whole numbers in `text`.
std::set<int> NumbersIn(const std::string& text) {
    std::set<int> numbers;
    // The word boundaries keep digits inside a name out: "0, 2 or 12 in v2" gives 0, 2 and 12. A
    // range such as "1-3" gives just 1 and 3, and the set drops repeats.
    const std::regex number("\\b[0-9]+\\b");
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it)
        numbers.insert(std::stoi(it->str()));
    return numbers;
}

} // namespace

// One list of exit codes: the table of the host's guide, zurhost --help and
// the codes that each command's help names.
TEST(E2eCli, TheGuideAndEveryHelpListTheSameExitCodes) {
    const std::string guide = ReadWholeFile(RequireEnv("KESTO_SOURCE_DIR") + "/docs/zurhost.md");
    const auto section = guide.find("\n## Exit status\n");
    ASSERT_NE(section, std::string::npos);
    // The search for the next heading starts one character on, or it would find this section's
    // own. When no heading follows, the huge count that results makes substr run to the end of the
    // text.
    const std::string table = guide.substr(section, guide.find("\n## ", section + 1) - section);
    std::set<int> inGuide;
    // Takes the number in the first cell of a table row; a row whose first cell is anything else,
    // such as a heading or a rule, is passed over.
    const std::regex row("^\\| ([0-9]+) \\|");
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch m; std::regex_search(line, m, row))
            inGuide.insert(std::stoi(m[1]));

    CTempDir dir;
    const CHostRun help = RunZurhost({"--help"}, dir.Path());
    ASSERT_EQ(help.exitCode, 0) << help.err;
    // Codes are read only from this heading on, so numbers in the option descriptions above it
    // cannot be taken for exit codes.
    const auto listed = help.out.find("\nexit status:\n");
    ASSERT_NE(listed, std::string::npos) << help.out;
    std::set<int> inHelp;
    // Two spaces, the code, two spaces: "  5  the KESTO database did not show" gives 5, while
    // continuation lines that start with words give nothing.
    const std::regex code("^  ([0-9]+)  ");
    std::istringstream helpLines(help.out.substr(listed));
    for (std::string line; std::getline(helpLines, line);)
        if (std::smatch m; std::regex_search(line, m, code))
            inHelp.insert(std::stoi(m[1]));
    // Equality works both ways: a code added to the guide alone or to the help alone fails here.
    EXPECT_EQ(inGuide, inHelp) << table << help.out;
    // Two empty sets would be equal as well, so this makes sure that the patterns still match
    // something.
    EXPECT_TRUE(inHelp.count(0) && inHelp.count(2)) << help.out;

    for (const char* command : {"--gui", "replay", "status"}) {
        const CHostRun own = RunZurhost({command, "--help"}, dir.Path());
        ASSERT_EQ(own.exitCode, 0) << command << own.err;
        const auto at = own.out.find("exit status");
        ASSERT_NE(at, std::string::npos) << own.out;
        // The paragraph ends at the first blank line or at the end of the text. Every whole number
        // in it counts as an exit code, so a help text that mentions another number there would
        // fail the test.
        const std::set<int> named = NumbersIn(own.out.substr(at, own.out.find("\n\n", at) - at));
        EXPECT_FALSE(named.empty()) << own.out;
        // A subset is enough: a command names only the codes it wants to explain, but none that
        // the general list lacks.
        for (const int n : named)
            EXPECT_EQ(inHelp.count(n), 1u) << command << " --help names exit status " << n
                                           << ", which zurhost --help does not list";
    }
}

// zurhost info names every key the plug-in reads, its value in force and
// whether the file or the default gave it, with why a written value was not
// taken.
TEST(E2eCli, InfoShowsEveryKeyInForceAndWhereItCameFrom) {
    CTempDir dir;
    // Covers the ways a key can come about: written and taken, written but refused (-3 and
    // "lots"), written empty (FILE) and not written at all, as PRENAME, USER and PASSWORD.
    dir.Write("KESTO.ini", "[ERRORDATA]\nSAVEDATA=0\n[DATABASE]\nSOURCENAME=plant\n"
                           "STOREFORWARD=yes\nSPOOLLIMIT=5\nBATCHWRITE=1\nQUERYTIMEOUT=-3\n"
                           "SPOOLMEMORY=lots\n"
                           "[STATUS]\nFILE=\n");
    const CHostRun run = RunZurhost({"info"}, dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The first group is lazy, so the padding before the origin stays out of it: "  [DATABASE]
    // SPOOLLIMIT=5    from the file" gives "[DATABASE] SPOOLLIMIT=5" and "from the file". An empty
    // value matches too.
    const std::regex row("^  (\\[[A-Z]+\\] [A-Z]+=.*?) +(from the file|default.*)$");
    std::map<std::string, std::string> shown;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch m; std::regex_match(line, m, row))
            shown[m[1]] = m[2];
    // Key and value together form the map's key, so a changed default shows as one entry missing
    // and one too many. The maps must be equal, so a key newly shown by info has to be added here;
    // the order of the lines does not matter.
    const std::map<std::string, std::string> expected{
        {"[ERRORDATA] SAVEDATA=0", "from the file"},
        {"[DATABASE] SOURCENAME=plant", "from the file"},
        {"[DATABASE] PRENAME=", "default (not in the file)"},
        {"[DATABASE] USER=kesto", "default (not in the file)"},
        {"[DATABASE] PASSWORD=(not shown)", "default (not in the file)"},
        {"[DATABASE] QUERYTIMEOUT=30",
         "default: '-3' in the file is not a whole number of 0 or more"},
        {"[DATABASE] BATCHWRITE=1", "from the file"},
        {"[DATABASE] STOREFORWARD=yes", "from the file"},
        {"[DATABASE] SPOOLMEMORY=64",
         "default: 'lots' in the file is not a whole number of 0 or more"},
        {"[DATABASE] SPOOLLIMIT=5", "from the file"},
        {"[STATUS] FILE=(none)", "from the file"},
    };
    EXPECT_EQ(shown, expected) << run.out;
}
