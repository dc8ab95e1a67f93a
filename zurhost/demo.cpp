// zurhost demo: an installation in a folder, acquisition simulated into the
// plug-in, and what the KESTO database received.
#include "zurhost/acquisition.h"
#include "zurhost/command.h"
#include "zurhost/demo_data.h"
#include "zurhost/forward_status.h"
#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"
#include "zurhost/report.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace zurhost {

namespace {

// Time limit handed to the wait for the last record, once acquisition has stopped.
constexpr int kFinalDrainSeconds = 5;
// A data source that does not answer is asked again this often, not every
// second: each try may take the whole login time-out.
constexpr int kReconnectEverySeconds = 5;

// An empty count means not known, which differs from a table with no rows; CountText shows the
// first as "?".
struct CDemoCounts {
    std::optional<long long> rtsq, camimgs;
};

CDemoCounts ReadCounts(CKestoReader& db) {
    if (!db.Connected())
        return {};
    return {db.Count("RTSQ"), db.Count("CAMIMGS")};
}

// With 120 rows now and 100 at the start this gives "120 (+20)". An unknown start counts as 0, so
// if the database is first reached during the run, the bracket holds the whole row count.
std::string CountText(const std::optional<long long>& now, const std::optional<long long>& start) {
    if (!now)
        return "?";
    return std::to_string(*now) + " (+" + std::to_string(*now - start.value_or(0)) + ")";
}

// Sets up the installation, then nests the run: the plug-in starts before the simulator and stops
// after it, with the wait for the last record in between. Problems with the KESTO database are
// reported and the run goes on; failures of the plug-in's loading, the working directory, the
// local store or the acquisition thread end it.
int RunDemo(const CHostCommand& self, const CHostOptions& options,
            const std::vector<std::string>& args) {
    int seconds = 20, stations = 4, sensors = 3;
    COptionParser parser(self);
    parser.AddInt("--seconds", seconds, 1, 86400);
    // The limit of 99 sensors keeps the definition ids of neighbouring stations apart: station 101
    // ends at 10199 and station 102 begins at 10201.
    parser.AddInt("--stations", stations, 1, 99);
    parser.AddInt("--sensors", sensors, 1, 99);
    if (const int rc = parser.Parse(args); rc != kExitOk)
        return rc;

    // Taken before the plug-in is loaded, so that a status file written by this run is not older
    // than this. AccountForSamples uses it to tell this run's counters from an earlier run's.
    const double runStart = static_cast<double>(std::time(nullptr));
    // Declared ahead of the objects that are given its entry, so it is destroyed after them.
    auto plugin = LoadPluginOrSay(options);
    if (!plugin)
        return kExitPlugin;
    CHostWorkDir workDir;
    if (!PrepareWorkDirOrSay(workDir, options, "zurhost demo"))
        return kExitFailed;
    std::string error;

    // One layout serves the local store, RTUNODE and the simulator, which keeps the ids in all
    // three in agreement.
    const auto layout = DemoLayout(stations, sensors);
    CSeedReport seed;
    if (!SeedLocalStore(workDir.Path(kLocalStoreFile), layout, zur::CPlatformClock::Now(), seed,
                        error)) {
        std::fprintf(stderr, "zurhost demo: cannot fill the local store: %s\n", error.c_str());
        return kExitFailed;
    }
    // A first run with the defaults adds 4 stations, 12 sensors and 12 * 432 = 5184 history
    // samples. The same run again adds none.
    std::printf("local store: %d stations x %d sensors; added now: %d stations, %d sensors, %lld "
                "history samples over %d days\n",
                stations, sensors, seed.stationsAdded, seed.sensorsAdded, seed.historyAdded,
                kHistoryDays);

    const CKestoSettings settings = ReadKestoSettings(workDir.Dir());
    PrintSettings(settings);
    CKestoReader db;
    // No reason to give up: the counts show "?" until the loop below gets a connection. RTUNODE is
    // filled just here, not after such a later connection.
    if (!db.Connect(settings, options.loginTimeout, error)) {
        std::printf("zurhost cannot read the KESTO database: %s\n  the plug-in tries on its own; "
                    "its failures go to the error log\n",
                    error.c_str());
    } else {
        int added = 0;
        if (SeedRtuNode(db, layout, added, error))
            std::printf("RTUNODE: every other station listed (%d added now)\n", added);
        else
            std::printf("RTUNODE could not be filled: %s\n", error.c_str());
    }
    // The baseline is read before the plug-in starts, so rows it writes from its first moment on
    // count as growth.
    const CDemoCounts start = ReadCounts(db);

    // From here on Ctrl-C ends the loop and still passes through the orderly stop and the summary.
    CatchStopSignals();
    CTerminalMessageView messageView;
    CStartedPlugin started(plugin->Entry());
    // With SAVEDATA=0 abnormal samples are left out of RTSQ, so the check has to know the setting
    // to tell which records can be expected there.
    CWrittenCheck check(settings.saveAbnormal);
    CAcquisitionSimulator acquisition(plugin->Entry(), layout, check);
    if (!acquisition.Start()) {
        std::fprintf(stderr, "zurhost demo: the acquisition thread cannot be started\n");
        return kExitFailed;
    }
    std::printf("acquisition: %d stations x %d sensors at 1 Hz, one batch per station, a photo "
                "every %d s, for %d s (Ctrl-C ends it early)\n",
                stations, sensors, CAcquisitionSimulator::kPhotoEverySeconds, seconds);
    CProgressLine progress;
    int elapsed = 0;
    // A stop during the sleep still completes the pass: the line is shown once more and the second
    // that was begun counts as elapsed.
    for (; elapsed < seconds && !StopRequested(); ++elapsed) {
        SleepUnlessStopped(1000);
        // With an interval of 5 the tries fall at seconds 5, 10, 15 and so on, as elapsed is still
        // one behind the second shown.
        if (!db.Connected() && (elapsed + 1) % kReconnectEverySeconds == 0)
            db.Connect(settings, options.loginTimeout, error);
        const auto stats = acquisition.GetStats();
        const CDemoCounts now = ReadCounts(db);
        char line[256];
        std::snprintf(line, sizeof line,
                      "[%3d/%d s] batches %llu, samples %llu (abnormal %llu), photos %llu | "
                      "RTSQ %s, CAMIMGS %s",
                      elapsed + 1, seconds, static_cast<unsigned long long>(stats.batches),
                      static_cast<unsigned long long>(stats.samples),
                      static_cast<unsigned long long>(stats.abnormal),
                      static_cast<unsigned long long>(stats.photos),
                      CountText(now.rtsq, start.rtsq).c_str(),
                      CountText(now.camimgs, start.camimgs).c_str());
        progress.Show(line);
    }
    // Acquisition stops first, so that the last sample handed over stays the last while it is
    // waited for.
    acquisition.Stop();
    progress.End();
    if (StopRequested())
        std::printf("stopped after %d s\n", elapsed);

    // The plug-in must still run during this wait, since it does the writing. Its stop comes next
    // and writes the final status file that is read below.
    const bool written = check.WaitWritten(db, kFinalDrainSeconds);
    started.Stop();

    // Read again after the stop, because the loop's last figures may miss batches handed over
    // since.
    const auto stats = acquisition.GetStats();
    std::printf("\nsummary\n  handed over: %llu batches, %llu samples (%llu abnormal, %s), "
                "photos %llu\n",
                static_cast<unsigned long long>(stats.batches),
                static_cast<unsigned long long>(stats.samples),
                static_cast<unsigned long long>(stats.abnormal),
                settings.saveAbnormal ? "written too: SAVEDATA=1" : "left out: SAVEDATA=0",
                static_cast<unsigned long long>(stats.photos));
    PrintDatabaseSummary(db, settings, start.rtsq, start.camimgs);
    // Written by the plug-in's stop just now: its last word on this run.
    const CForwardStatus status = ReadForwardStatus(settings);
    for (const std::string& line : ForwardStatusLines(status))
        std::printf("%s\n", line.c_str());
    const CForwardAccount account =
        AccountForSamples(status, runStart, static_cast<std::size_t>(stats.samples));
    std::printf("  %s\n", account.text.c_str());
    if (written)
        std::printf("  the last sample handed over (%s) is in RTSQ\n", check.Describe().c_str());
    else
        std::printf("  NOT CONFIRMED: the last sample handed over (%s) is not in RTSQ; see the "
                    "error log\n",
                    check.Describe().c_str());
    PrintErrorLogTail(workDir);
    // The counters outrank the check of the last record: that record can be in RTSQ while an
    // earlier one was dropped. With 240 samples handed over and 238 written, the result is
    // kExitNotAllWritten even if the last one was found. Where the counters are not known, the
    // last record alone decides.
    if (account.known && !account.clean)
        return kExitNotAllWritten;
    return written ? kExitOk : kExitNotConfirmed;
}

// Constructing this object at program start makes the command known; nothing else here refers to
// RunDemo. The ranges and defaults in the help text repeat those in RunDemo and have to be changed
// together with them.
const CHostCommandRegistrar g_demo{
    {"demo", "simulate acquisition into the plug-in and show what the KESTO database receives",
     "zurhost demo [--seconds N] [--stations N] [--sensors N]",
     "Sets up the working directory on its first run (an embedded SQLite KESTO database\n"
     "behind the DSN kesto, KESTO.ini naming it, a local store with stations, sensors and\n"
     "three days of history; every other station listed in RTUNODE), starts the plug-in\n"
     "and hands it, once a second, one batch per station with a sample of each sensor\n"
     "(about one in eleven in an abnormal state), and a photo record every five seconds.\n"
     "A progress line shows what was handed over and the rows in RTSQ and CAMIMGS; the\n"
     "end shows the rows, the latest samples and photos, and what the error log got.\n"
     "Later runs reuse all of it.\n"
     "\noptions:\n"
     "  --seconds N    how long to acquire, 1 to 86400 (default 20)\n"
     "  --stations N   stations to simulate, 1 to 99 (default 4)\n"
     "  --sensors N    sensors per station, 1 to 99 (default 3)\n"
     "\nexample:\n"
     "  zurhost demo --workdir ~/kesto-work --seconds 60 --stations 6\n",
     RunDemo}};

} // namespace

} // namespace zurhost
