// zurhost info: the plug-in and the installation it would run in, read
// without writing anything.
#include "zurhost/command.h"
#include "zurhost/forward_status.h"
#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"
#include "zurhost/report.h"

#include <cstdio>
#include <sys/stat.h>

namespace zurhost {

namespace {

// Looks at the installation without CHostWorkDir::Prepare, so no directory or default file is made
// and the current directory stays. Only bad arguments or an unusable plug-in give a failing exit
// code; what is found missing after that is printed as a finding.
int RunInfo(const CHostCommand& self, const CHostOptions& options,
            const std::vector<std::string>& args) {
    COptionParser parser(self);
    if (const int rc = parser.Parse(args); rc != kExitOk)
        return rc;
    auto plugin = LoadPluginOrSay(options);
    if (!plugin)
        return kExitPlugin;
    std::int32_t kind = 0;
    std::string id, description;
    // Asked of a plug-in that is loaded but not started: no CStartedPlugin exists here, so
    // ZURLibInit is not called.
    plugin->Entry().GetExtDBInfo(&kind, &id, &description);
    std::printf("plug-in:     %s\nkind code:   %d\nidentifier:  %s\ndescription: %s\n",
                plugin->Path().c_str(), kind, id.c_str(), description.c_str());

    const std::string dir = AbsoluteWorkDir(options);
    struct stat st;
    // A working directory that is not there yet is a normal state before the first run, hence the
    // successful exit.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("working directory %s: not there yet (demo and replay make it)\n", dir.c_str());
        return kExitOk;
    }
    std::printf("working directory %s\n", dir.c_str());
    // Must precede the Connect below, because it sets the variables through which ODBC finds the
    // data source.
    const COdbcSetup odbc = UseOdbcFilesOf(dir);
    const std::string sources =
        odbc.own               ? odbc.odbcIni + " (zurhost's)"
        : odbc.odbcIni.empty() ? std::string("unixODBC's defaults (no odbc.ini here, no ODBCINI)")
                               : "ODBCINI=" + odbc.odbcIni + " (the environment's)";
    std::printf("ODBC data sources: %s\n", sources.c_str());
    const CKestoSettings settings = ReadKestoSettings(dir);
    PrintSettings(settings);
    PrintKeysInForce(settings);
    for (const std::string& line : ForwardStatusLines(ReadForwardStatus(settings)))
        std::printf("%s\n", line.c_str());
    CKestoReader db;
    std::string error;
    // A database that does not answer is part of the report, not a failure of the command.
    if (!db.Connect(settings, options.loginTimeout, error)) {
        std::printf("KESTO database: cannot connect: %s\n", error.c_str());
        return kExitOk;
    }
    // Count returns no value when its query fails, which keeps a missing table apart from an empty
    // one, shown as 0.
    const auto count = [&](const char* table) {
        const auto n = db.Count(table);
        return n ? std::to_string(*n) : std::string("no such table");
    };
    std::printf("KESTO database: connected; RTSQ %s, CAMIMGS %s, RTUNODE %s\n",
                count("RTSQ").c_str(), count("CAMIMGS").c_str(), count("RTUNODE").c_str());
    return kExitOk;
}

// RunInfo is local to this file and is reached through this object alone, which hands it over
// together with the help texts.
const CHostCommandRegistrar g_info{
    {"info", "show the plug-in and the working directory's configuration, writing nothing",
     "zurhost info",
     "Loads the plug-in and prints what it says of itself, then what the working\n"
     "directory holds: the ODBC configuration in effect, the plug-in's settings (the\n"
     "password only as whether and how it is stored), every key the plug-in reads with\n"
     "its value in force and where it came from (the file, or the default and why), and\n"
     "whether the KESTO database\n"
     "answers, with its row counts. Nothing is written.\n"
     "\nexample:\n"
     "  zurhost info --workdir ~/kesto-work\n",
     RunInfo}};

} // namespace

} // namespace zurhost
