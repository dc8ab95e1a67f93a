// The host's commands: each source file of a command registers it here, and
// main() picks it from the command line. A mode such as the windowed host
// registers itself the same way under its option name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zurhost {

// What the exit status says. The help of zurhost and the table of the host's
// guide (docs/zurhost.md, section "Exit status") both follow
// ExitStatusTable(): a code added here goes there too.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,        // the working directory, an input file or the local store unusable
    kExitUsage = 2,         // bad command line
    kExitPlugin = 3,        // plug-in missing, not loadable or lacking an entry point
    kExitLinesSkipped = 4,  // replay: bad lines were skipped, every good one handed over
    kExitNotConfirmed = 5,  // the KESTO database did not show what was handed over
    kExitScriptFailed = 6,  // --gui --script: a step could not be done
    kExitNotAllWritten = 7, // replay, demo: the plug-in counted samples dropped, lost, rejected
    // Ended by SIGINT or SIGTERM before the work was done: 128 + SIGINT, as
    // a shell reports a program that Ctrl-C ended.
    kExitInterrupted = 130,
};

struct CExitStatus {
    ExitCode code;
    const char* meaning; // one line of --help
};

// Every exit code with its meaning, in the order of the codes.
const std::vector<CExitStatus>& ExitStatusTable();

// "  0  done\n  1  ...": the exit status section of --help.
std::string ExitStatusHelp();

// A whole number in decimal, an optional '-' and digits with nothing around
// them, from `min` to `max`. Read without the C locale, which may let other
// forms pass: a host under the operator's locale reads what one under C does.
bool ParseWholeNumber(std::string_view text, int min, int max, int& out);

// The options every command takes, before or after its name.
struct CHostOptions {
    std::string workDir = ".";
    std::string pluginPath;
    int loginTimeout = 5;
    // The directory zurhost was started in: paths given on the command line
    // are relative to it, whatever working directory the host then enters.
    std::string startDir;

    std::string UserPath(const std::string& path) const;
};

struct CHostCommand {
    std::string name;    // "demo"; a mode may be named like an option ("--gui")
    std::string summary; // one line of zurhost --help
    std::string usage;   // "zurhost demo [--seconds N] ..."
    std::string help;    // the rest of zurhost NAME --help: what it does, options, example
    // Gets itself and its own arguments, the global options taken out.
    std::function<int(const CHostCommand&, const CHostOptions&, const std::vector<std::string>&)>
        run;
};

// Commands sorted by name.
const std::vector<CHostCommand>& HostCommands();
const CHostCommand* FindHostCommand(const std::string& name);

struct CHostCommandRegistrar {
    explicit CHostCommandRegistrar(CHostCommand command);
};

// Prints "zurhost NAME: message", the usage and where to find more on stderr;
// returns kExitUsage.
int UsageError(const CHostCommand& command, const std::string& message);

// The options of one command. An option takes a value, given as
// "--name VALUE" or "--name=VALUE", unless it is a flag.
class COptionParser {
public:
    explicit COptionParser(const CHostCommand& command) : m_command(command) {}
    void AddInt(const char* name, int& target, int min, int max);
    void AddString(const char* name, std::string& target);
    // An option without a value: present or not.
    void AddFlag(const char* name, bool& target);
    // kExitOk when every argument was taken, else kExitUsage after saying why.
    int Parse(const std::vector<std::string>& args);

private:
    struct Option {
        std::string name;
        std::function<bool(const std::string&, std::string&)> take;
        bool flag = false;
    };
    const CHostCommand& m_command;
    std::vector<Option> m_options;
};

} // namespace zurhost
