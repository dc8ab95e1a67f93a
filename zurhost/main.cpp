// zurhost: the telemetry host that loads the KESTO plug-in. Commands live in
// their own files and register themselves (command.h); this file reads the
// global options and hands the rest to the command.
#include "zurhost/command.h"
#include "zurhost/plugin_loader.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zurhost;

namespace {

constexpr const char* kGlobalUsage = "zurhost [--workdir DIR] [--plugin PATH] "
                                     "[--login-timeout S] COMMAND [OPTIONS]";

void PrintGlobalHelp(FILE* out) {
    std::fprintf(out, "usage: %s\n\nThe ZUR telemetry host with the KESTO plug-in.\n\ncommands:\n",
                 kGlobalUsage);
    // The width of 8 only pads: a longer name such as "quarantine" (10 letters) is printed whole
    // and pushes its summary to the right.
    for (const auto& c : HostCommands())
        std::fprintf(out, "  %-8s %s\n", c.name.c_str(), c.summary.c_str());
    std::fprintf(out,
                 "\nglobal options (before or after the command):\n"
                 "  --workdir DIR        the working directory, made when missing (default: the\n"
                 "                       current one): settings file KESTO.ini, error log\n"
                 "                       ZURERROR.log, local store zurlocal.db, odbc.ini and\n"
                 "                       odbcinst.ini (used unless ODBCINI is set), kesto.db\n"
                 "  --plugin PATH        the plug-in (default: ../lib/libZUREXTDB_KESTO.so beside\n"
                 "                       zurhost)\n"
                 "  --login-timeout S    seconds an ODBC connect may take, 1 to 300 (default 5)\n"
                 "  -h, --help           this text; 'zurhost COMMAND --help' describes a command\n"
                 "\nexit status:\n");
    std::fputs(ExitStatusHelp().c_str(), out);
}

// Writes to stderr, so stdout stays free for output, and returns the exit status so that a caller
// can return the call itself.
int GlobalUsageError(const std::string& message) {
    std::fprintf(stderr, "zurhost: %s\nusage: %s\nTry 'zurhost --help'.\n", message.c_str(),
                 kGlobalUsage);
    return kExitUsage;
}

// Takes a global option out of argv at i; false when argv[i] is none. `error`
// is set when it is one but its value is wrong.
bool TakeGlobalOption(const std::vector<std::string>& args, std::size_t& i, CHostOptions& options,
                      std::string& error) {
    std::string name = args[i], value;
    bool haveValue = false;
    // Only the first '=' of an argument that starts with "--" splits it: "--workdir=a=b" gives the
    // name "--workdir" and the value "a=b". An '=' in a plain argument is left alone.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        haveValue = true;
    }
    // Leaves before `i` moves. The split was made on a copy, so the caller still finds a command's
    // own option, such as "--export=x.csv", whole in args[i].
    if (name != "--workdir" && name != "--plugin" && name != "--login-timeout")
        return false;
    if (!haveValue) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return true;
        }
        // Moves the caller's loop index onto the value, and the loop's own step then goes past it.
        // The next argument is taken whatever it looks like: "--workdir --help" names a directory.
        value = args[++i];
    }
    if (value.empty()) {
        error = name + " takes a non-empty value";
    } else if (name == "--workdir") {
        options.workDir = value;
    } else if (name == "--plugin") {
        options.pluginPath = options.UserPath(value);
    } else {
        if (!ParseWholeNumber(value, 1, 300, options.loginTimeout))
            error = "--login-timeout takes a whole number from 1 to 300, not '" + value + "'";
    }
    return true;
}

// Walks the arguments once, keeping those that are not global for the command, and acts only after
// the last one. A wrong global option therefore ends the run with a usage error even when --help
// came before it.
int Run(int argc, char** argv) {
    CHostOptions options;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd))
        options.startDir = cwd;
    // Set ahead of the loop so that a --plugin option replaces it.
    options.pluginPath = DefaultPluginPath();

    const std::vector<std::string> args(argv + 1, argv + argc);
    const CHostCommand* command = nullptr;
    std::vector<std::string> commandArgs;
    bool help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string error;
        // Asked first, also after the command, so the three global names never reach a command:
        // one that defined its own --plugin would not see it.
        if (TakeGlobalOption(args, i, options, error)) {
            if (!error.empty())
                return command ? UsageError(*command, error) : GlobalUsageError(error);
            continue;
        }
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (command) {
            // Once a command is chosen everything else is its argument, even a word that names
            // another command.
            commandArgs.push_back(a);
        } else if (const CHostCommand* c = FindHostCommand(a)) {
            command = c;
        } else {
            // rfind with position 0 tests only the start of the text, so "-x" is reported as an
            // option and "x-y" as a command.
            return GlobalUsageError(a.rfind('-', 0) == 0 ? "unknown option " + a
                                                         : "unknown command '" + a + "'");
        }
    }
    if (!command) {
        if (help) {
            PrintGlobalHelp(stdout);
            return kExitOk;
        }
        return GlobalUsageError("no command given");
    }
    // Help for a command is answered here from its registered texts; its run function is not
    // called, so its arguments go unchecked.
    if (help) {
        std::printf("usage: %s\n\n%s\nGlobal options and exit status: zurhost --help\n",
                    command->usage.c_str(), command->help.c_str());
        return kExitOk;
    }
    return command->run(*command, options, commandArgs);
}

} // namespace

int main(int argc, char** argv) {
    // Progress and summaries reach a log or a pipe as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zurhost: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zurhost: internal error\n");
    }
    // Reached only after one of the handlers above, since Run's own status is returned inside the
    // try block.
    return kExitFailed;
}
