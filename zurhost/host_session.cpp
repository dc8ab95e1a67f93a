/*
 * Lays out a working directory and runs the plug-in within it. CHostWorkDir::Prepare enters the
 * directory, sets up the ODBC files and the embedded database, writes default settings and opens
 * the local store, and stops at the first failure with the reason in `error`. It belongs before
 * CStartedPlugin, because it changes the current directory and the environment. The log size it
 * takes at the start is the offset from which PrintErrorLogTail later reads. Current directory,
 * environment, signal flag and message sink belong to the whole process, so two sessions in one
 * process would disturb each other.
 */
#include "zurhost/host_session.h"

#include "embedded/kHostKestoSchemaSqlite.h"
#include "platform/core/profile.h"
#include "settings/settings.h"
#include "zurbase/zurbase_host.h"
#include "zurhost/sqlite_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KESTO_LIBRARY_ARCHITECTURE
#define KESTO_LIBRARY_ARCHITECTURE ""
#endif

namespace zurhost {

namespace {

// Ties three places together: the section name in odbcinst.ini, the Driver line in odbc.ini, and
// the test in SetUpOdbc that decides whether the host looks after the database file. Directories
// set up earlier hold the old text, so a changed name would no longer match their odbc.ini.
constexpr const char* kSqliteDriverName = "KESTO SQLite";

// Follows symbolic links, and answers false for any failed stat, so a dangling link or an
// unreachable path counts as missing.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A missing file counts as 0 bytes, so a log first created during the run is shown from its
// beginning.
long long FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Reads errno at the moment of the call, so it must come before any other call that may change it.
std::string Errno() {
    return std::strerror(errno);
}

bool MakeDirectories(const std::string& dir, std::string& error) {
    // Makes one level per turn, starting at 1 to skip a leading slash: "/a/b" gives "/a", then
    // "/a/b", where find returns npos and substr takes the whole string.
    for (std::size_t at = 1;; ++at) {
        at = dir.find('/', at);
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot make the working directory " + part + ": " + Errno();
            return false;
        }
        if (at == std::string::npos)
            break;
    }
    // EEXIST above is also what mkdir gives for a plain file of that name, so only this check
    // proves that the path ends in a directory.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    return true;
}

// Whole or not at all: a file the next run finds is never half written.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string& error) {
    // The temporary file lies beside the target because rename replaces a file in one step only
    // within a file system. The process id keeps two hosts from writing to the same temporary
    // file.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot write " + path + ": " + Errno();
        return false;
    }
    std::size_t done = 0;
    // write may take less than it was given, so the rest is offered again from `done`. An error or
    // a zero return leaves `done` short, which the test below turns into failure.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so that the final name does not appear ahead of its
    // content after a crash. The close stands in a statement of its own, so the descriptor is
    // released even when the write failed.
    const bool written = done == content.size() && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + Errno();
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string ProfileValue(const std::string& file, const char* section, const char* key) {
    char buffer[PATH_MAX];
    const std::size_t n = zur::GetProfileString(file, section, key, "", buffer, sizeof buffer);
    return std::string(buffer, n);
}

// An ODBC driver library where Debian's packages put it, else wherever the
// package manager says the package put it; empty when it is not installed.
std::string FindOdbcDriver(const char* file, const char* package) {
    const std::string arch = KESTO_LIBRARY_ARCHITECTURE;
    std::vector<std::string> dirs;
    // With an empty architecture the path would become "/usr/lib//odbc", which is not a directory
    // of its own.
    if (!arch.empty())
        dirs.push_back("/usr/lib/" + arch + "/odbc");
    for (const char* d : {"/usr/lib/odbc", "/usr/lib64/odbc", "/usr/local/lib/odbc", "/usr/lib64"})
        dirs.emplace_back(d);
    for (const auto& d : dirs)
        if (Exists(d + "/" + file))
            return d + "/" + file;
    // `package` becomes part of a shell command and must be a plain word; the callers here pass
    // literals. Where dpkg is absent, its complaint is discarded and nothing is found.
    const std::string command = std::string("dpkg -L ") + package + " 2>/dev/null";
    std::string found;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[PATH_MAX];
        // The slash belongs to the pattern, so "/x/libmaodbc.so" matches but "/x/oldlibmaodbc.so"
        // does not. The first match that exists is kept, and reading goes on to the end so that
        // dpkg can finish its output.
        const std::string tail = std::string("/") + file;
        while (std::fgets(line, sizeof line, p)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            if (found.empty() && s.size() > tail.size() &&
                s.compare(s.size() - tail.size(), tail.size(), tail) == 0 && Exists(s))
                found = s;
        }
        ::pclose(p);
    }
    return found;
}

// The same library serves as driver and as setup library. The closing blank line lets entries be
// appended one after another.
std::string DriverEntry(const char* name, const std::string& library, const char* description) {
    return std::string("[") + name + "]\nDescription = " + description +
           "\nDriver      = " + library + "\nSetup       = " + library + "\nUsageCount  = 1\n\n";
}

// Written in a signal handler and read by ordinary code, hence this type: a handler may portably
// store to it, while locks, allocation and printing are not allowed there.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int) {
    g_stopSignal = 1;
}

} // namespace

std::string AbsoluteWorkDir(const CHostOptions& options) {
    std::string dir = options.UserPath(options.workDir);
    // "/data/kesto//" becomes "/data/kesto", while a lone "/" stays, since removing it would leave
    // no path at all.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// An ODBCINI that is set but empty counts as not set. The variables are changed for the whole
// process, so this has to run before ODBC looks for its data sources.
COdbcSetup UseOdbcFilesOf(const std::string& dir) {
    COdbcSetup setup;
    if (const char* env = std::getenv("ODBCINI"); env && *env) {
        setup.odbcIni = env;
        return setup;
    }
    const std::string own = dir + "/" + kOdbcIniFile;
    if (!Exists(own))
        return setup;
    ::setenv("ODBCINI", own.c_str(), 1);
    ::setenv("ODBCSYSINI", dir.c_str(), 1);
    setup.own = true;
    setup.odbcIni = own;
    return setup;
}

// Closes the store only if Prepare got as far as opening it, so an object whose Prepare failed
// earlier can be destroyed as well.
CHostWorkDir::~CHostWorkDir() {
    if (m_storeOpen)
        zurbase::CloseLocalStore();
}

// The order matters: the directory must exist before realpath can resolve it, and m_dir must be
// final before Path() builds the names that go to the log, the store and odbc.ini. A failure
// undoes nothing: the current directory stays changed, and files already written are kept by the
// next run.
bool CHostWorkDir::Prepare(const CHostOptions& options, std::string& error) {
    m_dir = AbsoluteWorkDir(options);
    if (!MakeDirectories(m_dir, error))
        return false;
    // Resolves links and dots once, so later paths do not depend on them. If that fails, the name
    // from AbsoluteWorkDir stays in use.
    char real[PATH_MAX];
    if (::realpath(m_dir.c_str(), real))
        m_dir = real;
    if (::chdir(m_dir.c_str()) != 0) {
        error = "cannot enter the working directory " + m_dir + ": " + Errno();
        return false;
    }
    // The error log and the plug-in's settings are written there later and
    // quietly lost if it is read-only.
    if (::access(m_dir.c_str(), W_OK) != 0) {
        error = "the working directory " + m_dir + " is not writable: " + Errno();
        return false;
    }
    zurbase::SetErrorLogPath(Path(kErrorLogFile));
    zurbase::SetLoginTimeout(options.loginTimeout);
    // Taken before the ODBC and store steps, so that whatever they log already counts as written
    // in this run.
    m_errorLogStart = FileSize(Path(kErrorLogFile));
    if (!SetUpOdbc(error) || !WriteDefaultSettings(error))
        return false;
    // Asked before the store is opened, since afterwards the file would be there either way and
    // the note could not tell "kept" from "made".
    const bool storeExisted = Exists(Path(kLocalStoreFile));
    if (!zurbase::OpenLocalStore(Path(kLocalStoreFile))) {
        error = "cannot open the local store " + Path(kLocalStoreFile);
        return false;
    }
    m_storeOpen = true;
    m_notes.push_back(std::string(storeExisted ? "kept " : "made ") + kLocalStoreFile +
                      " (the host's local store)");
    m_notes.push_back(std::string("error log ") + kErrorLogFile);
    return true;
}

bool CHostWorkDir::SetUpOdbc(std::string& error) {
    m_odbc = UseOdbcFilesOf(m_dir);
    // With the user's own ODBCINI the host writes no driver or source file and prepares no
    // embedded database: the data source is then the user's concern.
    if (!m_odbc.own && !m_odbc.odbcIni.empty()) {
        m_notes.push_back("ODBC data sources from ODBCINI=" + m_odbc.odbcIni +
                          " (the environment's)");
        return true;
    }
    const std::string inst = Path(kOdbcInstIniFile);
    // An existing odbcinst.ini is taken as it is, without searching for the drivers again, so the
    // missing-driver error below can arise only while the file is being made.
    if (Exists(inst)) {
        m_notes.push_back(std::string("kept ") + kOdbcInstIniFile);
    } else {
        const std::string sqlite = FindOdbcDriver("libsqlite3odbc.so", "libsqliteodbc");
        if (sqlite.empty()) {
            error = "the SQLite ODBC driver libsqlite3odbc.so is not installed (Debian package "
                    "libsqliteodbc)";
            return false;
        }
        std::string text = "; ODBC drivers of zurhost, written on its first run in this "
                           "directory; edit freely, it is never rewritten.\n\n" +
                           DriverEntry(kSqliteDriverName, sqlite, "SQLite 3 ODBC driver");
        // PostgreSQL and MariaDB are optional: an absent driver leaves its entry out, whereas the
        // absence of SQLite ends the setup, because the default source needs it.
        if (const auto pg = FindOdbcDriver("psqlodbca.so", "odbc-postgresql"); !pg.empty())
            text += DriverEntry("KESTO PostgreSQL", pg, "PostgreSQL ODBC driver (ANSI)");
        if (const auto maria = FindOdbcDriver("libmaodbc.so", "odbc-mariadb"); !maria.empty())
            text += DriverEntry("KESTO MariaDB", maria, "MariaDB ODBC driver");
        if (!WriteFileAtomically(inst, text, 0644, error))
            return false;
        m_notes.push_back(std::string("made ") + kOdbcInstIniFile + " (SQLite driver " + sqlite +
                          ")");
    }
    const std::string ini = Path(kOdbcIniFile);
    if (Exists(ini)) {
        m_notes.push_back(std::string("kept ") + kOdbcIniFile);
    } else {
        // The section name in this text must equal kEmbeddedDsn, under which the file is read back
        // below, and SOURCENAME in the default KESTO.ini. Database gets a full path, so it holds
        // whatever the current directory is.
        const std::string text =
            "; ODBC data sources of zurhost, written on its first run in this directory; edit\n"
            "; freely, it is never rewritten. The plug-in connects to the source that\n"
            "; SOURCENAME names in KESTO.ini.\n\n"
            "[kesto]\n"
            "Description = KESTO database (embedded SQLite)\n"
            "Driver      = " +
            std::string(kSqliteDriverName) + "\nDatabase    = " + Path(kEmbeddedDatabaseFile) +
            "\nJournalMode = WAL\nSyncPragma  = NORMAL\nTimeout     = 10000\n\n"
            "; An existing PostgreSQL KESTO database (driver odbc-postgresql):\n"
            "; [kesto_pg]\n; Driver     = KESTO PostgreSQL\n; Servername = db.example\n"
            "; Port       = 5432\n; Database   = kesto\n; ConnSettings =\n\n"
            "; An existing MariaDB KESTO database (driver odbc-mariadb):\n"
            "; [kesto_maria]\n; Driver   = KESTO MariaDB\n; Server   = db.example\n"
            "; Port     = 3306\n; Database = kesto\n";
        if (!WriteFileAtomically(ini, text, 0644, error))
            return false;
        m_notes.push_back(std::string("made ") + kOdbcIniFile + " (DSN " + kEmbeddedDsn + " on " +
                          kEmbeddedDatabaseFile + ")");
    }
    m_odbc = UseOdbcFilesOf(m_dir);
    // The embedded database is made when the SQLite source that the host set
    // up names a file that is not there (the first run, or deleted since), and
    // completed when it lacks the tables (the driver makes an empty file when
    // it connects to one that is missing).
    const std::string db = ProfileValue(ini, kEmbeddedDsn, "Database");
    // The values are read back from the file, not assumed, because the user may have edited it. A
    // source switched to another driver, or naming no database, is left alone.
    if (ProfileValue(ini, kEmbeddedDsn, "Driver") == kSqliteDriverName && !db.empty()) {
        std::string done;
        if (!PrepareEmbeddedDatabase(db, done, error))
            return false;
        m_notes.push_back(done + " " + db + " (the KESTO database of DSN kesto)");
    }
    return true;
}

bool CHostWorkDir::PrepareEmbeddedDatabase(const std::string& path, std::string& done,
                                           std::string& error) {
    // Decides the whole course: an existing file is completed in place, a missing one is built
    // under the ".new" name. A ".new" left by an interrupted run is deleted first, so building
    // starts from nothing.
    const bool existed = Exists(path);
    // A new file is made beside and renamed into place once it holds the
    // tables: an interrupted first run leaves no half-made database behind.
    const std::string target = existed ? path : path + ".new";
    if (!existed)
        ::unlink(target.c_str());
    {
        // The inner block closes the database before the rename further down. The statement is
        // declared after the connection and is therefore released before it.
        CSqliteFile db = OpenSqliteFile(target, !existed, error);
        if (!db)
            return false;
        std::string why;
        CSqliteStatement count =
            PrepareSqlite(db.get(),
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                          "upper(name) IN ('RTSQ', 'RTUNODE', 'CAMIMGS')",
                          why);
        // A query that cannot be prepared counts as incomplete, as does finding only two of the
        // three tables; either way the whole schema script runs. Names are compared in upper case,
        // so "rtsq" counts as RTSQ.
        const bool complete = count && sqlite3_step(count.get()) == SQLITE_ROW &&
                              sqlite3_column_int(count.get(), 0) == 3;
        // Releases the statement so that its read is not still open when the schema transaction
        // begins.
        count.reset();
        if (complete) {
            done = "kept";
            return true;
        }
        // One transaction covers the script. If it fails, closing the connection rolls back what
        // was open, so an existing database does not keep half of the tables; a new file is
        // deleted once it is closed.
        if (!ExecSqlite(db.get(), std::string("BEGIN;") + kHostKestoSchemaSqlite + "\nCOMMIT;",
                        why)) {
            error = "cannot make the KESTO tables in " + path + ": " + why;
            db.reset();
            if (!existed)
                ::unlink(target.c_str());
            return false;
        }
    }
    // Only a newly built file has to be moved; an existing one was already changed under its own
    // name.
    if (!existed && ::rename(target.c_str(), path.c_str()) != 0) {
        error = "cannot make " + path + ": " + Errno();
        ::unlink(target.c_str());
        return false;
    }
    done = existed ? "added the KESTO tables to" : "made";
    return true;
}

bool CHostWorkDir::WriteDefaultSettings(std::string& error) {
    // The plug-in falls back on the older name when KESTO.ini is missing; a
    // new KESTO.ini beside it would hide that file's settings.
    if (Exists(Path("KESTO.ini")) || Exists(Path("HAV.ini"))) {
        m_notes.push_back(std::string("kept ") +
                          (Exists(Path("KESTO.ini")) ? "KESTO.ini" : "HAV.ini") +
                          " (the plug-in's settings)");
        return true;
    }
    const std::string text =
        "; Settings of the KESTO plug-in, written by zurhost on its first run here.\n"
        "; SOURCENAME: the ODBC data source; USER and PASSWORD: its login (a PASSWORD\n"
        "; written here in clear is taken, and stored protected when the settings dialog\n"
        "; saves); PRENAME: schema or owner before the table names. [ERRORDATA]\n"
        "; SAVEDATA=0 leaves samples in an abnormal state out (missing: they are written).\n"
        "; [STATUS] FILE: where the plug-in writes its forwarding counters every few\n"
        "; seconds (zurhost's summaries, 'zurhost status' and its exit status read them).\n"
        "[DATABASE]\nSOURCENAME=kesto\nUSER=kesto\n[STATUS]\nFILE=" +
        std::string(kDefaultStatusFileName) + "\n";
    // Readable by the owner only, unlike the ODBC files, because a PASSWORD may be added here in
    // clear.
    if (!WriteFileAtomically(Path("KESTO.ini"), text, 0600, error))
        return false;
    m_notes.push_back(std::string("made KESTO.ini (SOURCENAME=kesto, USER=kesto, [STATUS] FILE=") +
                      kDefaultStatusFileName + ")");
    return true;
}

std::unique_ptr<CPluginLibrary> LoadPluginOrSay(const CHostOptions& options) {
    if (!Exists(options.pluginPath)) {
        std::fprintf(stderr, "zurhost: no plug-in at %s (name it with --plugin PATH)\n",
                     options.pluginPath.c_str());
        return nullptr;
    }
    // A full path still names the same file after Prepare has changed the current directory; a
    // relative one would not.
    char real[PATH_MAX];
    const std::string path =
        ::realpath(options.pluginPath.c_str(), real) ? real : options.pluginPath;
    std::string error;
    auto plugin = CPluginLibrary::Load(path, error);
    if (!plugin)
        std::fprintf(stderr, "zurhost: cannot use the plug-in: %s\n", error.c_str());
    return plugin;
}

// Keeps a reference to the entry points, not a copy, so their owner must outlive this object. The
// thread is attached first, so that ZURLibInit already runs on the user-interface thread.
CStartedPlugin::CStartedPlugin(const PluginEntryPoints& entry) : m_entry(entry) {
    m_uiThread.AttachToCurrentThread();
    m_entry.ZURLibInit();
    m_started = true;
}

// The plug-in is stopped while the thread is still attached, the reverse of the constructor's
// order.
CStartedPlugin::~CStartedPlugin() {
    Stop();
    m_uiThread.DetachFromCurrentThread();
}

void CStartedPlugin::Stop() {
    if (!m_started)
        return;
    // Cleared before the call, so that an explicit Stop() followed by the destructor runs
    // ZURLibExit once.
    m_started = false;
    m_entry.ZURLibExit();
}

CTerminalMessageView::CTerminalMessageView() {
    const bool tty = ::isatty(STDERR_FILENO) != 0;
    // Called on the plug-in's threads: nothing may be thrown back into them.
    zurbase::SetMessageViewSink([tty](const zurbase::MessageViewEntry& e) noexcept {
        // Trailing line ends are cut because the format adds its own: "ready\r\n" is printed with
        // a length of 5.
        std::size_t n = e.message.size();
        while (n > 0 && (e.message[n - 1] == '\n' || e.message[n - 1] == '\r'))
            --n;
        // On a terminal the progress line is cleared first; it is drawn again
        // with its next update.
        std::fprintf(stderr, "%smessage view: %.*s\n", tty ? "\r\033[K" : "", static_cast<int>(n),
                     e.message.c_str());
    });
}

// Clears the sink and does not bring back an earlier one, so two of these objects should not
// overlap.
CTerminalMessageView::~CTerminalMessageView() {
    zurbase::SetMessageViewSink(nullptr);
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // The default action returns after the first delivery, separately for each signal: a second
    // SIGINT ends the process, while a SIGTERM after one SIGINT just sets the flag again.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
    return g_stopSignal != 0;
}

void SleepUnlessStopped(int ms) {
    // Sleeps in slices so that a signal taken by another thread is noticed within about 50 ms: 120
    // becomes 50, 50 and 20. Zero or less returns at once.
    for (int left = ms; left > 0 && !StopRequested(); left -= 50)
        ::usleep(static_cast<useconds_t>((left < 50 ? left : 50) * 1000));
}

std::vector<std::string> ErrorLogTail(const std::string& path, long long from,
                                      std::size_t maxLines) {
    // Binary mode keeps positions equal to the byte counts FileSize reported.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    if (!in)
        return lines;
    in.seekg(0, std::ios::end);
    const long long size = static_cast<long long>(in.tellg());
    // A log that shrank was replaced: all of it is new.
    in.seekg(from <= size ? from : 0);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        // Holds a sliding window: with a limit of 12, the thirteenth line pushes out the first. A
        // limit of 0 gives an empty result.
        if (lines.size() > maxLines)
            lines.erase(lines.begin());
    }
    return lines;
}

void PrintErrorLogTail(const CHostWorkDir& workDir) {
    constexpr std::size_t kLines = 12;
    const std::string path = workDir.Path(kErrorLogFile);
    const auto lines = ErrorLogTail(path, workDir.ErrorLogStart(), kLines);
    // A log that is missing or cannot be opened also gives no lines and ends up here.
    if (lines.empty()) {
        std::printf("error log %s: nothing written in this run\n", path.c_str());
        return;
    }
    std::printf("error log %s, the last %zu lines written in this run:\n", path.c_str(),
                lines.size());
    for (const auto& l : lines)
        std::printf("  %s\n", l.c_str());
}

} // namespace zurhost
