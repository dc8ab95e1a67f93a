/*
 * Keeps the host's table of commands and turns command-line text into typed options. Registrar
 * objects fill the table, sorted by name, and the lookup functions read that same table. A command
 * builds a COptionParser, binds each option name to one of its variables with the Add calls, then
 * calls Parse, which walks the arguments and stores values through those bindings. UsageError
 * turns a bad argument into a message and the exit code that Parse hands back.
 */
#include "zurhost/command.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

namespace zurhost {

namespace {
std::vector<CHostCommand>& Registry() {
    // Made on first use: registrars run during static initialisation, in an
    // order between files that nothing fixes.
    static std::vector<CHostCommand> commands;
    return commands;
}
} // namespace

// `out` is written only on success, so a caller's default survives a refused text.
bool ParseWholeNumber(std::string_view text, int min, int max, int& out) {
    int n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    // from_chars takes no leading blank or '+', and reports a number too large for int through
    // `ec`. Comparing `stop` with `end` refuses trailing text: "12x" stops at the 'x'.
    if (text.empty() || ec != std::errc() || stop != end || n < min || n > max)
        return false;
    out = n;
    return true;
}

std::string CHostOptions::UserPath(const std::string& path) const {
    // An empty path stays empty rather than turning into the start directory itself. With startDir
    // "/home/op", "a.csv" becomes "/home/op/a.csv", while "/tmp/a.csv" is returned as it is.
    if (path.empty() || path[0] == '/' || startDir.empty())
        return path;
    return startDir + "/" + path;
}

const std::vector<CExitStatus>& ExitStatusTable() {
    static const std::vector<CExitStatus> table{
        {kExitOk, "done"},
        {kExitFailed, "the working directory, an input file or the local store could not be used"},
        {kExitUsage, "bad command line"},
        {kExitPlugin, "the plug-in is missing, cannot be loaded or lacks an entry point"},
        {kExitLinesSkipped, "replay: bad lines were skipped; every other line was handed over"},
        {kExitNotConfirmed,
         "the KESTO database did not show what was handed over (see the error log)"},
        {kExitScriptFailed, "--gui --script: a step could not be done (file:line and why)"},
        {kExitNotAllWritten,
         "replay, demo: samples handed over were dropped, lost or rejected, or were still "
         "waiting at the stop (the plug-in's counters; the summary says how many and why)"},
        {kExitInterrupted,
         "replay or --gui ended by Ctrl-C or a stop signal before its work was done"},
    };
    return table;
}

std::string ExitStatusHelp() {
    std::string text;
    for (const CExitStatus& s : ExitStatusTable()) {
        text += "  " + std::to_string(s.code) + "  " + s.meaning + "\n";
    }
    return text;
}

const std::vector<CHostCommand>& HostCommands() {
    return Registry();
}

// The pointer leads into the registry's vector, and a later registration may move the elements, so
// keep it only once all registrars have run.
const CHostCommand* FindHostCommand(const std::string& name) {
    for (const auto& c : Registry())
        if (c.name == name)
            return &c;
    return nullptr;
}

CHostCommandRegistrar::CHostCommandRegistrar(CHostCommand command) {
    auto& commands = Registry();
    // Finds the first command whose name is not less than the new one; inserting there keeps the
    // table sorted without a separate sort. Under a name already present the newcomer lands in
    // front, so FindHostCommand returns the one registered last.
    const auto at = std::lower_bound(
        commands.begin(), commands.end(), command.name,
        [](const CHostCommand& c, const std::string& name) { return c.name < name; });
    commands.insert(at, std::move(command));
}

int UsageError(const CHostCommand& command, const std::string& message) {
    std::fprintf(stderr, "zurhost %s: %s\nusage: %s\nTry 'zurhost %s --help'.\n",
                 command.name.c_str(), message.c_str(), command.usage.c_str(),
                 command.name.c_str());
    return kExitUsage;
}

// The binding keeps a reference to `target` and the bare pointer `name`: both must live until
// Parse has returned. An option that is not given leaves `target` at the value it had.
void COptionParser::AddInt(const char* name, int& target, int min, int max) {
    m_options.push_back({name, [&target, name, min, max](const std::string& v, std::string& err) {
                             if (!ParseWholeNumber(v, min, max, target)) {
                                 err = std::string(name) + " takes a whole number from " +
                                       std::to_string(min) + " to " + std::to_string(max) +
                                       ", not '" + v + "'";
                                 return false;
                             }
                             return true;
                         }});
}

void COptionParser::AddString(const char* name, std::string& target) {
    m_options.push_back({name, [&target, name](const std::string& v, std::string& err) {
                             // Reached by "--name=" as well as by an empty argument after the
                             // name.
                             if (v.empty()) {
                                 err = std::string(name) + " takes a non-empty value";
                                 return false;
                             }
                             target = v;
                             return true;
                         }});
}

void COptionParser::AddFlag(const char* name, bool& target) {
    Option o{name, [&target](const std::string&, std::string&) {
                 target = true;
                 return true;
             }};
    // Tells Parse not to take the following argument as this option's value.
    o.flag = true;
    m_options.push_back(std::move(o));
}

// Arguments are applied from left to right, so an option given twice keeps its last value. Parsing
// ends at the first error, and targets set before it stay changed.
int COptionParser::Parse(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool haveValue = false;
        // Only the first '=' divides, so "--out=a=b" gives the name "--out" and the value "a=b".
        // An argument without the leading "--" is left whole.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            haveValue = true;
        }
        const auto option = std::find_if(m_options.begin(), m_options.end(),
                                         [&](const Option& o) { return o.name == name; });
        if (option == m_options.end())
            return UsageError(m_command, name.rfind('-', 0) == 0
                                             ? "unknown option " + name
                                             : "unexpected argument '" + name + "'");
        if (option->flag && haveValue)
            return UsageError(m_command, name + " takes no value");
        if (!haveValue && !option->flag) {
            if (i + 1 >= args.size())
                return UsageError(m_command, name + " needs a value");
            // The next argument is taken whatever it looks like, which lets "--min -5" pass a
            // negative number. Advancing `i` here keeps the loop from reading the value as an
            // option.
            value = args[++i];
        }
        std::string error;
        if (!option->take(value, error))
            return UsageError(m_command, error);
    }
    return kExitOk;
}

} // namespace zurhost
