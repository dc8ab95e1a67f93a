// zurhost --gui: the host with its main window, the plug-in's dialogs behind
// its menu, and operator scripts that drive them without a person.
#include "platform/core/thread.h"
#include "platform/ui/app.h"
#include "zurhost/command.h"
#include "zurhost/demo_data.h"
#include "zurhost/gui_window.h"
#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"
#include "zurhost/report.h"
#include "zurhost/script.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace zurhost {

namespace {

// Null until RunGui has swapped the handlers, which is why FilterQtMessages tests it before
// passing a message on.
QtMessageHandler g_qtHandler = nullptr;

// The offscreen platform says this for every dialog it shows; to an operator
// reading a script's output it is only noise.
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("does not support propagateSizeHints")))
        return;
    if (g_qtHandler)
        g_qtHandler(type, context, text);
}

// Tests only that one of the variables holds text, not that a display answers; a variable set to
// nothing counts as unset. RunGui asks before it makes the QApplication, because Qt aborts the
// process when it finds no usable platform, and the host could then return no exit status of its
// own.
bool HaveDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v)
            return true;
    return false;
}

// The demonstration's stations in the local store and, where the KESTO
// database answers, in RTUNODE: the export dialog lists them.
bool SeedStations(const CHostWorkDir& workDir, const CHostOptions& options,
                  const std::vector<CDemoStation>& layout, std::string& error) {
    CSeedReport seed;
    // Only this step can make the function return false. The caller prints `error` as it stands,
    // so the prefix has to say which store failed.
    if (!SeedLocalStore(workDir.Path(kLocalStoreFile), layout, zur::CPlatformClock::Now(), seed,
                        error)) {
        error = "cannot fill the local store: " + error;
        return false;
    }
    std::printf("local store: %zu stations; added now: %d stations, %d sensors, %lld history "
                "samples\n",
                layout.size(), seed.stationsAdded, seed.sensorsAdded, seed.historyAdded);
    const CKestoSettings settings = ReadKestoSettings(workDir.Dir());
    PrintSettings(settings);
    CKestoReader db;
    std::string why;
    int added = 0;
    // From here on a failure is printed and the function still returns true: the window can run
    // without the database, and its row counter goes on trying to connect. The reason goes into
    // `why`, so `error` stays untouched for the caller.
    if (!db.Connect(settings, options.loginTimeout, why))
        std::printf("zurhost cannot read the KESTO database: %s\n", why.c_str());
    else if (SeedRtuNode(db, layout, added, why))
        std::printf("RTUNODE: every other station listed (%d added now)\n", added);
    else
        std::printf("RTUNODE could not be filled: %s\n", why.c_str());
    return true;
}

// Options, script and display are checked before the plug-in is loaded and the working directory
// prepared, so a mistyped command ends early and leaves both alone. The QApplication comes only
// after the stores are filled.
int RunGui(const CHostCommand& self, const CHostOptions& options,
           const std::vector<std::string>& args) {
    std::string scriptPath;
    // These values stand when the options are absent: 4 stations with 3 sensors each show as 12
    // sensors in the status area.
    int stations = 4, sensors = 3;
    COptionParser parser(self);
    parser.AddString("--script", scriptPath);
    parser.AddInt("--stations", stations, 1, 99);
    parser.AddInt("--sensors", sensors, 1, 99);
    if (const int rc = parser.Parse(args); rc != kExitOk)
        return rc;

    // The script is read whole before anything starts: a mistake in its
    // last line must not show after a run of minutes.
    std::optional<std::vector<CScriptStep>> steps;
    if (!scriptPath.empty()) {
        scriptPath = options.UserPath(scriptPath);
        std::ifstream in(scriptPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Testing `in` catches a file that could not be opened. An empty file passes: inserting
        // nothing sets the fail bit on `text`, not on `in`, so ParseScript gets an empty string.
        if (!in) {
            std::fprintf(stderr, "zurhost --gui: cannot read the script %s\n", scriptPath.c_str());
            return kExitFailed;
        }
        // From here on an engaged `steps` means that a script was given, even if it holds no step;
        // without one the window is left to the operator.
        steps.emplace();
        std::string error;
        if (!ParseScript(scriptPath, text.str(), *steps, error)) {
            std::fprintf(stderr, "zurhost --gui: %s\n", error.c_str());
            // A file that cannot be read gives kExitFailed above, a mistake in its text
            // kExitUsage, so the caller can tell the two apart.
            return kExitUsage;
        }
    }
    if (!HaveDisplay()) {
        std::fprintf(stderr, "zurhost --gui: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
                             "for a run without one set QT_QPA_PLATFORM=offscreen\n");
        return kExitFailed;
    }

    // The window keeps a reference to the plug-in's entry points, so `plugin` is declared outside
    // the window's block and outlives it.
    auto plugin = LoadPluginOrSay(options);
    if (!plugin)
        return kExitPlugin;
    CHostWorkDir workDir;
    if (!PrepareWorkDirOrSay(workDir, options, "zurhost --gui"))
        return kExitFailed;
    std::string error;
    CGuiConfig config;
    config.workDir = workDir.Dir();
    config.loginTimeout = options.loginTimeout;
    // One layout serves both uses: SeedStations writes it to the stores, and the window later
    // simulates the acquisition of the same stations. It must be seeded before `config` is moved
    // into the window.
    config.layout = DemoLayout(stations, sensors);
    config.saveAbnormal = ReadKestoSettings(workDir.Dir()).saveAbnormal;
    if (!SeedStations(workDir, options, config.layout, error)) {
        std::fprintf(stderr, "zurhost --gui: %s\n", error.c_str());
        return kExitFailed;
    }

    // Signals are caught before the event loop starts; the window asks StopRequested once a second
    // and closes itself in the orderly way.
    CatchStopSignals();
    // Installed before the QApplication is made, so that messages from its construction pass the
    // filter too.
    g_qtHandler = qInstallMessageHandler(FilterQtMessages);
    // QApplication keeps references to argc and argv for its whole life, so they are locals that
    // outlive `app`. Only the program name is handed on: Qt never sees the host's own options.
    int argc = 1;
    char name[] = "zurhost";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("zurhost"));
    // Missing translations cost only the button texts, so this warns and goes on.
    if (!zur::InitUiApplication())
        std::fprintf(stderr, "zurhost --gui: the toolkit's Chinese texts are missing "
                             "(qt6-translations-l10n): message boxes show English buttons\n");

    zur::CWinThread uiThread;
    uiThread.AttachToCurrentThread();
    int rc = kExitOk;
    {
        // The block ends the window's life before the thread is detached and before `app` and
        // `plugin` are destroyed, all of which it still needs while closing.
        CHostMainWindow window(plugin->Entry(), std::move(config));
        if (!window.Open(uiThread)) {
            std::fprintf(stderr, "zurhost --gui: the main window cannot be made\n");
            rc = kExitFailed;
        } else {
            // Declared after the window it drives, so it is destroyed first.
            std::optional<CScriptRunner> runner;
            if (steps) {
                runner.emplace(window, scriptPath, std::move(*steps), options.startDir);
                runner->Start();
            }
            // Returns the code that the window gave to QCoreApplication::exit, for example
            // kExitInterrupted after a signal. StopPlugin then runs while the runner and the
            // window still exist; the call in the window's destructor finds nothing left to do.
            rc = QApplication::exec();
            // Also when the loop was ended without the window's own close.
            window.StopPlugin();
            if (rc == kExitInterrupted)
                std::printf("stopped by a signal\n");
        }
    }
    uiThread.DetachFromCurrentThread();
    // Comes after the window is gone and the plug-in has been stopped, so that errors logged
    // during the shutdown can be in the tail as well. It also runs when the window could not be
    // made.
    PrintErrorLogTail(workDir);
    return rc;
}

// Building this object during static initialisation hands the name, the help text and RunGui to
// the registrar; nothing else here refers to RunGui. The exit codes are put into the text from
// their constants, so the help follows when a constant changes.
const CHostCommandRegistrar g_gui{
    {"--gui", "the host with its window: message view, acquisition, the plug-in's dialogs",
     "zurhost --gui [--script FILE] [--stations N] [--sensors N]",
     "Opens the host's main window in the working directory (set up as demo does it):\n"
     "the message view with every report of the plug-in, newest last; the acquisition\n"
     "status (what was handed over, rows in RTSQ and CAMIMGS, once a second); the\n"
     "menu entries 导出本地数据… (OutLocalData), 数据库参数设置… (EditProperty) and\n"
     "插件信息… (GetExtDBInfo). The demo's acquisition is started and stopped from the\n"
     "采集 menu or the tool bar. Closing the window stops the plug-in.\n"
     "\noptions:\n"
     "  --script FILE  run an operator script, then close (works on QT_QPA_PLATFORM=\n"
     "                 offscreen as on a display)\n"
     "  --stations N   stations to simulate, 1 to 99 (default 4)\n"
     "  --sensors N    sensors per station, 1 to 99 (default 3)\n"
     "\nscript steps, one a line (# starts a comment line):\n"
     "  menu export|settings|info      open the menu entry\n"
     "  wait-open ID [MS]              wait for a window of template ID (default 10000 ms);\n"
     "                                 the steps below act on the newest one found open\n"
     "  wait-close ID [MS]             wait until no window of template ID is open\n"
     "  set CONTROL VALUE              a picker: YYYY-MM-DD HH:MM; an edit: its text\n"
     "                                 (UTF-8, typed); a check box: 0 or 1\n"
     "  check ROW-TEXT 0|1             the check box of a list row, by the row's text\n"
     "  press CONTROL                  click a button\n"
     "  answer [MS]                    press OK on the message box (waits, default\n"
     "                                 5000 ms) and print its text\n"
     "  expect-message TEXT            the same, failing when the text differs\n"
     "  wait-state MS TEXT             waits until the forwarding state in the status\n"
     "                                 area shows TEXT\n"
     "  acquisition start|stop         start or stop the simulated acquisition\n"
     "  sleep MS                       let the host run\n"
     "  screenshot FILE [main|screen|ID]  a PNG of the open modal window, else the\n"
     "                                 newest dialog found open, else the main window\n"
     "Each step prints what it did and, last, [N ms]: the time it took from its start,\n"
     "which is when the step before it acted. A wait's limit runs from there by the\n"
     "wall clock: a step that the host reaches only after its limit, because a\n"
     "statement held the window, fails and says how long. A masked edit's value is\n"
     "printed as the box shows it. FILE names are taken from where zurhost starts.\n"
     "\nexit status: " +
         std::to_string(kExitOk) + " done; " + std::to_string(kExitUsage) +
         " a mistake in the script (file:line); " + std::to_string(kExitScriptFailed) +
         " a step could not\nbe done (file:line and why); " + std::to_string(kExitInterrupted) +
         " ended by a signal; others as zurhost --help.\n"
         "\nexample:\n"
         "  zurhost --gui --workdir ~/kesto-work\n"
         "  QT_QPA_PLATFORM=offscreen zurhost --gui --workdir ~/kesto-work --script export.txt\n",
     RunGui}};

} // namespace

} // namespace zurhost
