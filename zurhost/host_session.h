// What every command that runs the plug-in shares: the working directory laid
// out as the plug-in and the host base library expect it, the loaded plug-in,
// its start and stop on the host's user-interface thread, and the message
// view on the terminal.
#pragma once

#include "platform/core/thread.h"
#include "zurhost/command.h"
#include "zurhost/plugin_loader.h"

#include <memory>
#include <string>
#include <vector>

namespace zurhost {

// File names inside the working directory.
constexpr const char* kErrorLogFile = "ZURERROR.log";
constexpr const char* kLocalStoreFile = "zurlocal.db";
constexpr const char* kOdbcIniFile = "odbc.ini";
constexpr const char* kOdbcInstIniFile = "odbcinst.ini";
constexpr const char* kEmbeddedDatabaseFile = "kesto.db";
constexpr const char* kEmbeddedDsn = "kesto";

// Where ODBC takes its data sources from, as the host sets it up.
struct COdbcSetup {
    bool own = false;    // the host's odbc.ini; else the user's ODBCINI
    std::string odbcIni; // the file in effect (may be empty: unixODBC's default)
};

// The working directory. Prepare() makes it the current directory (the
// plug-in reads KESTO.ini from there), points the error log and the local
// store at their files and ODBC at the host's own files unless the user's
// environment names one, and writes the defaults that are missing; it never
// rewrites a file that exists. The local store is closed on destruction.
class CHostWorkDir {
public:
    CHostWorkDir() = default;
    ~CHostWorkDir();
    CHostWorkDir(const CHostWorkDir&) = delete;
    CHostWorkDir& operator=(const CHostWorkDir&) = delete;

    bool Prepare(const CHostOptions& options, std::string& error);
    const std::string& Dir() const { return m_dir; }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    const COdbcSetup& Odbc() const { return m_odbc; }
    // One line per file: made now or found from an earlier run.
    const std::vector<std::string>& Notes() const { return m_notes; }
    // Size of the error log when the run began, to show what this run added.
    long long ErrorLogStart() const { return m_errorLogStart; }

private:
    bool SetUpOdbc(std::string& error);
    // `done`: "made", "added the KESTO tables to" or "kept".
    bool PrepareEmbeddedDatabase(const std::string& path, std::string& done, std::string& error);
    bool WriteDefaultSettings(std::string& error);

    std::string m_dir;
    COdbcSetup m_odbc;
    std::vector<std::string> m_notes;
    long long m_errorLogStart = 0;
    bool m_storeOpen = false;
};

// The absolute form of a directory given on the command line, relative to
// where zurhost was started.
std::string AbsoluteWorkDir(const CHostOptions& options);

// Points ODBCINI and ODBCSYSINI at the host's files in `dir` when the user's
// environment names no ODBCINI and the host's odbc.ini exists there.
COdbcSetup UseOdbcFilesOf(const std::string& dir);

// The plug-in, or none after saying on stderr what is wrong with it.
std::unique_ptr<CPluginLibrary> LoadPluginOrSay(const CHostOptions& options);

// The plug-in started by ZURLibInit on the constructing thread, which becomes
// the host's user-interface thread (a thread object of its own, no window).
// Stop() or the destructor calls ZURLibExit on the same thread.
class CStartedPlugin {
public:
    explicit CStartedPlugin(const PluginEntryPoints& entry);
    ~CStartedPlugin();
    CStartedPlugin(const CStartedPlugin&) = delete;
    CStartedPlugin& operator=(const CStartedPlugin&) = delete;
    void Stop();

private:
    const PluginEntryPoints& m_entry;
    zur::CWinThread m_uiThread;
    bool m_started = false;
};

// Each ReportMsg of the plug-in on stderr, "message view: TEXT". Undone on
// destruction.
class CTerminalMessageView {
public:
    CTerminalMessageView();
    ~CTerminalMessageView();
    CTerminalMessageView(const CTerminalMessageView&) = delete;
    CTerminalMessageView& operator=(const CTerminalMessageView&) = delete;
};

// The first SIGINT or SIGTERM asks the running command to finish early (it
// still stops the plug-in and reports); a second one ends the process.
void CatchStopSignals();
bool StopRequested();
// Sleeps up to `ms`, less when a stop is requested.
void SleepUnlessStopped(int ms);

// What the error log gained since `from` bytes, its last `maxLines` lines.
std::vector<std::string> ErrorLogTail(const std::string& path, long long from,
                                      std::size_t maxLines);
// Prints the tail of this run's error log entries under a heading.
void PrintErrorLogTail(const CHostWorkDir& workDir);

} // namespace zurhost
