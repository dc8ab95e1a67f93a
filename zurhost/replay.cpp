// zurhost replay: recorded samples and photo records handed to the plug-in
// as acquisition would hand them over.
#include "zurhost/command.h"
#include "zurhost/csv.h"
#include "zurhost/forward_status.h"
#include "zurhost/host_session.h"
#include "zurhost/kesto_db.h"
#include "zurhost/report.h"

#include "forward/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace zurhost {

namespace {

struct CFileTally {
    std::size_t read = 0, handedOver = 0, skipped = 0;
};

// One recorded file, read twice: once before the plug-in starts, to know the
// last record it will write, and once to hand the records over.
class CRecordedFile {
public:
    CRecordedFile(std::string shownName, std::string path)
        : m_shownName(std::move(shownName)), m_path(std::move(path)) {}

    bool Open(std::string& error) {
        m_in.open(m_path, std::ios::binary);
        if (!m_in) {
            error = "cannot open " + m_shownName + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string& Name() const { return m_shownName; }

    // Calls `good` with the fields of every usable line and `bad` with the
    // message of every other one. False with `error` when the file is not one
    // of this kind at all.
    bool ForEach(const std::vector<std::string>& columns,
                 const std::function<bool(const std::vector<std::string>&, std::string&)>& good,
                 const std::function<void(const std::string&)>& bad, CFileTally& tally,
                 std::string& error) {
        m_in.clear();
        m_in.seekg(0);
        CCsvTable table(m_in, m_shownName);
        if (!table.Open(columns, error))
            return false;
        std::vector<std::string> fields;
        std::string message;
        tally = CFileTally{};
        for (;;) {
            if (StopRequested())
                break;
            const CCsvTable::Result r = table.Next(fields, message);
            if (r == CCsvTable::Result::End)
                break;
            std::string reason;
            if (r == CCsvTable::Result::Bad) {
                bad(message);
                ++tally.skipped;
            } else if (!good(fields, reason)) {
                bad(table.Message(reason));
                ++tally.skipped;
            } else {
                ++tally.handedOver;
            }
        }
        tally.read = table.LinesRead();
        return true;
    }

private:
    std::string m_shownName, m_path;
    std::ifstream m_in;
};

SampleRecord ToRecord(const CSampleRow& row) {
    SampleRecord r{};
    r.sensorId = row.sensorId;
    r.time = row.time;
    r.value = row.value;
    r.state = row.state;
    r.ts = row.ts;
    return r;
}

// The host's batch: records it owns, handed over and then reused for the
// next batch.
class CReplayBatch {
public:
    CReplayBatch(const PluginEntryPoints& entry, int size,
                 std::function<void(std::size_t)> handedOver)
        : m_entry(entry), m_records(static_cast<std::size_t>(size)),
          m_handedOver(std::move(handedOver)) {}
    void Add(const SampleRecord& r) {
        m_records[m_count++] = r;
        if (m_count == m_records.size())
            Flush();
    }
    void Flush() {
        if (m_count == 0)
            return;
        m_batch.samples.RemoveAll();
        for (std::size_t i = 0; i < m_count; ++i)
            m_batch.samples.Add(&m_records[i]);
        m_batch.batchTime = zur::CPlatformClock::Now();
        m_entry.SaveRTDB(&m_batch);
        ++m_batches;
        m_samples += m_count;
        m_count = 0;
        m_handedOver(m_samples);
    }
    std::size_t Batches() const { return m_batches; }
    std::size_t Samples() const { return m_samples; }

private:
    const PluginEntryPoints& m_entry;
    std::vector<SampleRecord> m_records;
    std::function<void(std::size_t)> m_handedOver;
    std::size_t m_count = 0, m_batches = 0, m_samples = 0;
    SampleBatch m_batch;
};

void PrintTally(const CRecordedFile& file, const CFileTally& t, const char* what) {
    std::printf("%s: %zu lines read, %zu %s handed over, %zu skipped\n", file.Name().c_str(),
                t.read, t.handedOver, what, t.skipped);
}

int RunReplay(const CHostCommand& self, const CHostOptions& options,
              const std::vector<std::string>& args) {
    std::string samplesName, photosName;
    int batchSize = 100, drainSeconds = 3;
    bool quiet = false;
    COptionParser parser(self);
    parser.AddFlag("--quiet", quiet);
    parser.AddString("--samples", samplesName);
    parser.AddString("--photos", photosName);
    parser.AddInt("--batch", batchSize, 1, 100000);
    parser.AddInt("--drain", drainSeconds, 0, 3600);
    if (const int rc = parser.Parse(args); rc != kExitOk)
        return rc;
    // Recordings come as they come: photo records alone are as much a replay
    // as samples alone.
    if (samplesName.empty() && photosName.empty())
        return UsageError(self, "nothing to replay: give --samples FILE, --photos FILE or both");

    const double runStart = static_cast<double>(std::time(nullptr));
    std::string error;
    std::optional<CRecordedFile> samples, photos;
    if (!samplesName.empty())
        samples.emplace(samplesName, options.UserPath(samplesName));
    if (!photosName.empty())
        photos.emplace(photosName, options.UserPath(photosName));
    if ((samples && !samples->Open(error)) || (photos && !photos->Open(error))) {
        std::fprintf(stderr, "zurhost replay: %s\n", error.c_str());
        return kExitFailed;
    }

    // First reading, before anything is set up: a file that is not of its
    // kind ends the command here, and every good line is noted, so that the
    // check knows the last record the plug-in is going to write. Messages wait
    // for the second reading. The settings are those the plug-in will read
    // (the defaults the host may write leave SAVEDATA as it is).
    CWrittenCheck check(ReadKestoSettings(AbsoluteWorkDir(options)).saveAbnormal);
    CFileTally sampleTally, photoTally;
    // The photo record the check watches, to name it with the sample.
    std::string lastPhoto;
    const auto silent = [](const std::string&) {};
    const auto noteSample = [&](const std::vector<std::string>& f, std::string& reason) {
        CSampleRow row;
        if (!ParseSampleRow(f, row, reason))
            return false;
        check.NoteSample(ToRecord(row));
        return true;
    };
    const auto notePhoto = [&](const std::vector<std::string>& f, std::string& reason) {
        CPhotoRow row;
        if (!ParsePhotoRow(f, row, reason))
            return false;
        check.NotePhoto(row.camId, row.time, row.url);
        lastPhoto =
            "camera " + std::to_string(row.camId) + " at " + row.time.Format("%Y-%m-%d %H:%M:%S");
        return true;
    };
    if ((samples && !samples->ForEach(kSampleColumns, noteSample, silent, sampleTally, error)) ||
        (photos && !photos->ForEach(kPhotoColumns, notePhoto, silent, photoTally, error))) {
        std::fprintf(stderr, "zurhost replay: %s\n", error.c_str());
        return kExitFailed;
    }

    auto plugin = LoadPluginOrSay(options);
    if (!plugin)
        return kExitPlugin;
    const PluginEntryPoints& entry = plugin->Entry();
    CHostWorkDir workDir;
    if (!PrepareWorkDirOrSay(workDir, options, "zurhost replay"))
        return kExitFailed;
    const CKestoSettings settings = ReadKestoSettings(workDir.Dir());
    PrintSettings(settings);
    CatchStopSignals();

    CKestoReader db;
    if (!db.Connect(settings, options.loginTimeout, error))
        std::printf("zurhost cannot read the KESTO database: %s\n  the plug-in tries on its own; "
                    "its failures go to the error log\n",
                    error.c_str());
    // When the database holds the last record already, its row cannot tell
    // whether this replay has reached it: the full drain time is waited.
    const bool heldBefore = db.Connected() && check.Written(db);

    CTerminalMessageView messageView;
    CStartedPlugin started(entry);
    // The plug-in's queue has no bound: a long file is handed over no
    // further ahead of what the database shows written than this. Where its
    // writing cannot be followed (no connection of the host's, or no progress
    // within the drain time), the rest goes unpaced.
    constexpr std::size_t kMaxSamplesAhead = 200000;
    const std::size_t checkpointsAhead = kMaxSamplesAhead / static_cast<std::size_t>(batchSize) + 1;
    bool paced = db.Connected() && !heldBefore;
    CHandOverProgress progress(quiet, sampleTally.handedOver);
    std::size_t handedSoFar = 0;
    // Written as far as the database shows it; where the host has no
    // connection, as far as the plug-in's last status says.
    const auto showProgress = [&] {
        if (!progress.Due())
            return;
        std::optional<std::size_t> written;
        if (db.Connected() && !heldBefore) {
            check.Passed(db);
            written = check.SamplesPassed();
        } else if (const CForwardStatus st = ReadForwardStatus(settings);
                   st.found && st.ageSeconds < 60) {
            written = static_cast<std::size_t>(std::max(0.0, st.Get(kestometric::kWritten)) +
                                               std::max(0.0, st.Get(kestometric::kFiltered)));
        }
        progress.Update(handedSoFar, written);
    };
    CReplayBatch batch(entry, batchSize, [&](std::size_t handed) {
        handedSoFar = handed;
        check.MarkCheckpoint(handed);
        const std::size_t marks = check.Checkpoints();
        // Once too far ahead, the hand-over waits until it is half as far:
        // a wait (and its queries) every 100,000 samples or so, not one a
        // batch.
        if (paced && marks > checkpointsAhead &&
            check.CheckpointsSeenPassed() < marks - checkpointsAhead &&
            !check.WaitPassed(db, marks - checkpointsAhead / 2,
                              drainSeconds > 0 ? drainSeconds : 1))
            paced = false;
        showProgress();
    });
    check.OnLook(showProgress);
    const auto say = [](const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
    };
    const auto handSample = [&](const std::vector<std::string>& f, std::string& reason) {
        CSampleRow row;
        if (!ParseSampleRow(f, row, reason))
            return false;
        const SampleRecord record = ToRecord(row);
        check.NoteSample(record);
        batch.Add(record);
        return true;
    };
    const auto handPhoto = [&](const std::vector<std::string>& f, std::string& reason) {
        CPhotoRow row;
        if (!ParsePhotoRow(f, row, reason))
            return false;
        PhotoRecord photo;
        photo.imgUrl = row.url;
        photo.camId = row.camId;
        photo.imgTime = row.time;
        entry.SavePhotoFile(photo);
        return true;
    };
    // A file changed since its first reading may have lost its header.
    if (samples && !samples->ForEach(kSampleColumns, handSample, say, sampleTally, error))
        say(error);
    batch.Flush();
    if (photos && !photos->ForEach(kPhotoColumns, handPhoto, say, photoTally, error))
        say(error);
    const bool interrupted = StopRequested();
    progress.End();

    if (samples) {
        PrintTally(*samples, sampleTally, "samples");
        std::printf("  in %zu batches of up to %d\n", batch.Batches(), batchSize);
    }
    if (photos)
        PrintTally(*photos, photoTally, "photo records");
    if (interrupted)
        std::printf("interrupted: the lines after those were not handed over\n");

    if (!db.Connected())
        db.Connect(settings, options.loginTimeout, error);
    std::string watched = samples ? check.Describe() : std::string();
    if (!lastPhoto.empty())
        watched += (watched.empty() ? "" : "; ") + lastPhoto;
    if (watched.empty())
        watched = "no record";
    bool written = false;
    if (samples && !quiet)
        showProgress();
    if (heldBefore) {
        ::sleep(static_cast<unsigned>(drainSeconds));
        std::printf("waited %d s: the KESTO database held the last record before the replay, so "
                    "its row cannot confirm this one\n",
                    drainSeconds);
    } else {
        written = check.WaitWritten(db, drainSeconds);
        progress.End();
        if (written)
            std::printf("written: the last record handed over (%s) is in the KESTO database\n",
                        watched.c_str());
        else
            std::printf("NOT CONFIRMED within %d s: the last record handed over (%s) is not in "
                        "the KESTO database; see the error log, or give more time with --drain\n",
                        drainSeconds, watched.c_str());
    }
    check.OnLook(nullptr);
    started.Stop();
    db.Reconnect();
    PrintDatabaseSummary(db, settings, std::nullopt, std::nullopt);
    const CForwardStatus status = ReadForwardStatus(settings);
    for (const std::string& line : ForwardStatusLines(status))
        std::printf("%s\n", line.c_str());
    if (db.Reconnects() > 0)
        std::printf("  zurhost's own connection was found broken and made again %d times\n",
                    db.Reconnects());
    const CForwardAccount account = AccountForSamples(status, runStart, batch.Samples());
    if (samples)
        std::printf("%s\n", account.text.c_str());
    PrintErrorLogTail(workDir);
    PrintOwnThreadTime();
    if (interrupted)
        return kExitInterrupted;
    if (samples && account.known && !account.clean)
        return kExitNotAllWritten;
    if (!written && !heldBefore)
        return kExitNotConfirmed;
    return sampleTally.skipped + photoTally.skipped > 0 ? kExitLinesSkipped : kExitOk;
}

const CHostCommandRegistrar g_replay{
    {"replay", "hand recorded samples and photo records (CSV files) to the plug-in",
     "zurhost replay [--samples FILE] [--photos FILE] [--batch N] [--drain SECONDS] "
     "[--quiet]",
     "Starts the plug-in and hands it the samples of FILE through SaveRTDB, in batches,\n"
     "and the photo records of the photos file through SavePhotoFile, then waits until\n"
     "the KESTO database shows the last record the plug-in is going to write before it\n"
     "stops the plug-in. A line that cannot be used is named as FILE:LINE: reason on\n"
     "stderr, skipped and counted; every other line is handed over. At the end: lines\n"
     "read, handed over and skipped per file.\n"
     "\nfiles (CSV, RFC 4180 quoting: fields in double quotes may hold commas and doubled\n"
     "quotes, not line breaks; LF or CR LF line ends; the header names the columns in\n"
     "any order):\n"
     "  samples: sensor_id,time,value,state,ts   time as YYYY-MM-DD HH:MM:SS\n"
     "  photos:  cam_id,time,url\n"
     "\noptions:\n"
     "  --samples FILE     the samples to hand over\n"
     "  --photos FILE      photo records to hand over; either file alone is a replay,\n"
     "                     at least one is needed\n"
     "  --batch N          samples per batch, 1 to 100000 (default 100)\n"
     "  --drain SECONDS    how long to wait for the plug-in's writing to get further,\n"
     "                     0 to 3600 (default 3); it is stopped after that long without\n"
     "                     progress, and drops what it has not written\n"
     "  --quiet            no progress line (on a terminal one line drawn again in\n"
     "                     place; elsewhere a line every 10 s): handed over, written,\n"
     "                     the rate of writing and the time left\n"
     "\nexample:\n"
     "  zurhost replay --workdir ~/kesto-work --samples day1.csv --photos day1-photos.csv\n"
     "\nexit status 0 only when the last record is in the database and, by the\n"
     "plug-in's counters in its status file, every sample handed over was written or\n"
     "filtered; " +
         std::to_string(kExitLinesSkipped) + ": bad lines were skipped; " +
         std::to_string(kExitNotConfirmed) + ": not confirmed written; " +
         std::to_string(kExitNotAllWritten) + ": samples dropped, lost or rejected; " +
         std::to_string(kExitInterrupted) + ": interrupted\n",
     RunReplay}};

} // namespace

} // namespace zurhost
