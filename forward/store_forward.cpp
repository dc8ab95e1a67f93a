// Store and forward on the worker's thread: the start, the cycle that writes
// units from the spool and the queue, an outage's beginning and end, and the
// figures for the status. The spool's side outside the cycle (the helper's
// tick, the stop, the drops) is in store_forward_spool.cpp.
#include "forward/store_forward.h"

#include "extdb/extdb.h"
#include "extdb/failure.h"
#include "extdb/fence.h"
#include "forward/photo_keep.h"
#include "forward/sample_write.h"
#include "forward/wall_clock.h"
#include "host/zurbase.h"
#include "settings/settings.h"

#include <algorithm>
#include <ctime>

using forward_util::Count;
using forward_util::WallSeconds;

namespace {

// Seconds with one decimal, in the C locale's form.
std::string Seconds(double s) {
    const auto tenths = static_cast<std::uint64_t>(s * 10.0 + 0.5);
    return Count(tenths / 10) + "." + Count(tenths % 10);
}

// A reading oldest-first: the earlier of two queuing times, 0 meaning none.
double Earlier(double a, double b) {
    if (a <= 0)
        return b;
    if (b <= 0)
        return a;
    return a < b ? a : b;
}

} // namespace

CStoreForward::CStoreForward(CSampleQueue& queue, const ModeSettings& modes,
                             const zur::WindowHandle& mainWindow)
    : m_queue(queue), m_modes(modes), m_mainWindow(mainWindow) {
    // Set before the first push: the helper is woken when memory fills, not
    // only at its tick.
    m_queue.SignalOverflowAbove(m_modes.SpoolMemoryBytes());
}

CStoreForward::~CStoreForward() {
    // The keeper below is this object's spool.
    DisableExtDBFencing(m_fencing);
}

void CStoreForward::Report(const std::string& text) const {
    WriteErrorInfo(text);
    CZURAcqThread::ReportMsg(2, 0, std::string(), 0, 1, text, m_mainWindow);
}

void CStoreForward::SpoolFailed(const char* what) {
    if (m_spoolFailureSaid.exchange(true))
        return;
    Report("KESTO: the spool file " + m_spool.Path() + " cannot be " + what + " (" +
           m_spool.LastError() + "); samples wait in memory only\n");
}

void CStoreForward::Start() {
    const std::string path = m_modes.spoolFilePath.empty() ? kSpoolFileName : m_modes.spoolFilePath;
    if (!m_spool.Open(path, m_modes.SpoolLimitBytes())) {
        SpoolFailed("used");
        // The sessions of this run are still fenced; one of a host that
        // died before is not known.
        m_fencing = EnableExtDBFencing({}, nullptr);
        return;
    }
    m_spoolUsable = true;
    // Kept before any statement of a new session runs: a host that dies
    // with a statement on the server has its session ended by the next start.
    m_fencing = EnableExtDBFencing(m_spool.Session(), [this](const ExtDBSessionText& session) {
        if (!m_spool.KeepSession(session))
            SpoolFailed("written");
    });
    LoadKeptPhotos();
    if (const std::uint64_t n = m_spool.Samples())
        WriteErrorInfo("KESTO: " + Count(n) + " samples kept in the spool " + path +
                       " are written before the new ones\n");
}

std::uint64_t CStoreForward::Waiting() const {
    return (m_unit.size() - m_done) + m_spool.Samples() + m_queue.QueuedSamples();
}

void CStoreForward::ClearUnit() {
    m_unit.clear();
    m_done = 0;
    m_unitIds.clear();
    m_unitFromSpool = false;
    m_unitSamples = 0;
    m_unitQueuedAt = 0;
}

bool CStoreForward::NextUnit(std::uint64_t upTo) {
    ClearUnit();
    // Waiting first, then the spool's own count: the helper counts its
    // entries in before it stops counting them as on their way.
    if (m_spoolUsable && (m_spoolWaiting.load() != 0 || m_spool.Entries() != 0)) {
        std::vector<SpoolEntry> entries;
        const bool read = m_spool.ReadOldest(kUnitSamples, entries);
        ReportDamaged();
        if (!read) {
            SpoolFailed("read");
            m_spoolUsable = false;
            m_spool.Close();
            return false;
        }
        if (entries.empty()) {
            m_backlog = true;
            return false;
        }
        std::size_t n = 0;
        for (const SpoolEntry& e : entries)
            n += e.records.size();
        m_unit.reserve(n);
        for (SpoolEntry& e : entries) {
            m_unitIds.push_back(e.id);
            m_unit.insert(m_unit.end(), e.records.begin(), e.records.end());
        }
        m_unitFromSpool = true;
        m_unitQueuedAt = entries.front().queuedAt;
        m_unitSamples = m_unit.size();
        return true;
    }
    CBatchBlock* block = m_queue.TakeFront(upTo, m_spoolWaiting, m_spool.EntriesCounter());
    if (!block)
        return false;
    try {
        m_unit.resize(block->Samples());
    } catch (...) {
        // No memory for the unit: the block goes back in front, and the
        // next cycle tries again.
        CBlockList back;
        back.Append(block);
        m_queue.PutBack(back);
        return false;
    }
    block->GatherRecords(m_unit.data());
    m_unitQueuedAt = block->m_queuedAt;
    m_unitSamples = m_unit.size();
    m_queue.Recycle(block);
    return true;
}

bool CStoreForward::WriteUnitPerSample(std::uint64_t& filtered, std::uint64_t& failed) {
    for (; m_done < m_unit.size(); ++m_done) {
        const SampleRecord& r = m_unit[m_done];
        if (IsFilteredOut(r)) {
            ++filtered;
            continue;
        }
        if (!SaveSample(r))
            ++failed;
        if (ExtDBTransientNoted())
            return false;
        TakeExtDBOutcome();
    }
    return true;
}

bool CStoreForward::WriteUnitBatched(std::uint64_t& filtered, std::uint64_t& failed) {
    m_chunk.clear();
    m_chunkAt.clear();
    std::size_t passFiltered = 0;
    try {
        for (std::size_t i = m_done; i < m_unit.size(); ++i) {
            const SampleRecord& r = m_unit[i];
            if (IsFilteredOut(r)) {
                ++passFiltered;
                continue;
            }
            m_chunk.push_back(ToBatchSample(r));
            m_chunkAt.push_back(i);
        }
    } catch (...) {
        // No memory for the chunk: the unit waits for the next cycle whole.
        return true;
    }
    std::size_t dealt = m_chunk.size();
    try {
        dealt = m_batchWriter.Write(m_chunk);
    } catch (...) {
        // Memory ran out while the statements were built: what was not
        // written of the unit is lost, as on the per-sample path.
        failed += m_chunk.size();
    }
    const bool complete = dealt == m_chunk.size();
    const std::size_t end = complete ? m_unit.size() : m_chunkAt[dealt];
    // The filtered ones count once, when the samples around them are done.
    for (std::size_t i = m_done; i < end && passFiltered; ++i)
        if (IsFilteredOut(m_unit[i]))
            ++filtered;
    m_done = end;
    if (complete)
        TakeExtDBOutcome();
    return complete;
}

bool CStoreForward::WriteUnit(bool& statementsRan) {
    const SampleWriteCounts before = ThreadSampleWriteCounts();
    const std::size_t from = m_done;
    std::uint64_t filtered = 0, failed = 0;
    const bool batched = m_modes.batchWrite;
    const bool complete =
        batched ? WriteUnitBatched(filtered, failed) : WriteUnitPerSample(filtered, failed);
    const SampleWriteCounts after = ThreadSampleWriteCounts();
    const std::uint64_t rejected = after.rejected - before.rejected;
    const std::uint64_t unwritten = after.unwritten - before.unwritten;
    // The set statements write without SaveRTSQ: what was dealt with and not
    // refused, rejected or dropped was written.
    const std::uint64_t dealt = m_done - from - filtered;
    const std::uint64_t written =
        batched ? dealt - std::min<std::uint64_t>(dealt, rejected + unwritten + failed)
                : after.written - before.written;
    g_forwardStatus.filtered += filtered;
    CountWritten(written);
    g_forwardStatus.rejected += rejected;
    g_forwardStatus.lost += failed + unwritten;
    m_unitSamples = m_unit.size() - m_done;
    statementsRan = written + rejected > 0;
    return complete;
}

void CStoreForward::Recovered() {
    const auto length = m_outage.Succeed(COutageState::Clock::now());
    if (!length)
        return;
    m_outageActive = false;
    std::string text = "KESTO: the KESTO database answers again after an outage of " +
                       Seconds(std::chrono::duration<double>(*length).count()) + " s; " +
                       Count(Waiting()) + " samples waiting are written now";
    if (const std::uint64_t dropped = m_droppedInOutage.exchange(0))
        text += "; " + Count(dropped) + " samples were dropped at SPOOLLIMIT";
    Report(text + "\n");
}

void CStoreForward::UnitWritten() {
    if (m_unitFromSpool && !m_spool.Finish(m_unitIds, nullptr)) {
        // They stay in the spool and are written once more: the same values
        // into the same rows.
        m_spool.Release();
        SpoolFailed("written");
    }
    ClearUnit();
}

void CStoreForward::StashUnit(bool countRetried) {
    const SpoolInput rest{m_unit.data() + m_done, m_unit.size() - m_done, m_unitQueuedAt.load()};
    if (countRetried)
        g_forwardStatus.retried += rest.count;
    bool stored = false;
    if (m_spoolUsable) {
        std::uint64_t dropped = 0;
        stored = m_unitFromSpool ? m_spool.Finish(m_unitIds, &rest)
                                 : m_spool.PushFront(&rest, 1, dropped);
        NoteDropped(dropped);
        if (!stored) {
            if (m_unitFromSpool)
                m_spool.Release();
            SpoolFailed("written");
        }
    }
    if (stored) {
        ClearUnit();
        return;
    }
    // Kept in hand, the oldest of all: the next attempt starts with it.
    m_unit.erase(m_unit.begin(), m_unit.begin() + static_cast<std::ptrdiff_t>(m_done));
    m_done = 0;
    m_unitSamples = m_unit.size();
}

void CStoreForward::TransientFailure() {
    const ExtDBOutcome outcome = TakeExtDBOutcome();
    // The next attempt starts from a new connection.
    CloseExtDB();
    const bool begins = m_outage.Fail(COutageState::Clock::now());
    StashUnit(true);
    if (begins)
        OutageBegins(outcome);
}

void CStoreForward::WriteKeptPhotosOnce() {
    bool anyWritten = false;
    if (WriteKeptPhotos(anyWritten)) {
        m_photoOutage.Succeed(COutageState::Clock::now());
        return;
    }
    // Reported by the keep, once; the next try waits its back-off.
    TakeExtDBOutcome();
    CloseExtDB();
    m_photoOutage.Fail(COutageState::Clock::now());
}

void CStoreForward::OutageBegins(const ExtDBOutcome& outcome) {
    ++g_forwardStatus.outages;
    m_outageBegan = WallSeconds();
    m_outageActive = true;
    const std::string state = outcome.sqlState.empty() ? std::string("none") : outcome.sqlState;
    // A set-up that refuses every statement is named with the database's own
    // words: they say what to mend (a right, a table, a column).
    if (outcome.failure == ExtDBFailure::kConfiguration)
        Report("KESTO: the KESTO database is set up so that no sample can be written (SQLSTATE " +
               state + ": " + outcome.message +
               "): samples are kept and written once that is mended; " + Count(Waiting()) +
               " samples waiting\n");
    else
        Report("KESTO: the KESTO database cannot be reached (SQLSTATE " + state +
               "): samples are kept and written when it answers; " + Count(Waiting()) +
               " samples waiting\n");
}

void CStoreForward::Cycle(const std::function<bool()>& stopRequested) {
    m_backlog = false;
    const auto now = COutageState::Clock::now();
    // Kept photographs have a back-off of their own: a table of theirs that
    // refuses them must not hold up the samples, nor the samples' outage
    // them.
    const bool photosDue = KeptPhotosWaiting() != 0 && m_photoOutage.AttemptDue(now);
    const bool samplesDue = m_outage.AttemptDue(now);
    if (!photosDue && !samplesDue)
        return;
    CExtDBRetryScope retrying;
    // Kept photographs first: they are older than anything queued now.
    if (photosDue)
        WriteKeptPhotosOnce();
    if (!samplesDue)
        return;
    const std::uint64_t upTo = m_queue.SealTail();
    while (!stopRequested()) {
        if (m_unit.empty() && !NextUnit(upTo))
            return;
        bool ran = false;
        const bool complete = WriteUnit(ran);
        if (ran)
            Recovered();
        if (!complete) {
            TransientFailure();
            return;
        }
        UnitWritten();
    }
}

void CStoreForward::AddFigures(ForwardStatusSnapshot& s, double& oldest) const {
    s.spooled = m_spool.Samples();
    s.spoolBytes = m_spool.Bytes();
    s.spoolLimitBytes = m_modes.SpoolLimitBytes();
    const std::uint64_t unit = m_unitSamples.load();
    s.queuedMemory += unit;
    s.queuedMemoryBytes += unit * sizeof(SampleRecord);
    oldest = Earlier(Earlier(oldest, m_spool.OldestQueuedAt()), unit ? m_unitQueuedAt.load() : 0);
    s.outageActive = m_outageActive.load();
    if (s.outageActive)
        s.outageSeconds = s.updated > m_outageBegan ? s.updated - m_outageBegan : 0;
}
