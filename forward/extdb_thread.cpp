#include "forward/extdb_thread.h"

#include "extdb/extdb.h"
#include "extdb/failure.h"
#include "forward/aide.h"
#include "forward/sample_write.h"
#include "forward/status.h"
#include "forward/store_forward.h"
#include "host/zurbase.h"
#include "settings/settings.h"

#include <algorithm>
#include <ctime>
#include <mutex>

CExtDBThread::CExtDBThread(const ModeSettings& modes)
    : m_modes(modes), m_stopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_startTime(zur::CPlatformClock::Now()) {
    if (m_modes.storeForward)
        m_storeForward = std::make_unique<CStoreForward>(m_queue, m_modes, m_hMainWnd);
}

CExtDBThread::~CExtDBThread() {
    StopAide();
    // The queue's blocks go with m_queue, unwritten (with store and forward
    // on, Run has spooled them before).
    g_forwardStatus.lost += m_queue.QueuedSamples();
    g_forwardStatus.handedOverBefore += m_queue.PushedSamples();
    m_storeForward.reset();
}

bool CExtDBThread::InitInstance() {
    if (m_stopEvent && m_stopEvent->IsValid())
        return true;
    // Without its stop event the worker could neither wait between cycles
    // nor be stopped; a queue that nobody takes would only grow.
    m_queue.StopAccepting();
    WriteErrorInfo("KESTO: the forwarding worker could not make its stop event; real-time "
                   "samples are not forwarded");
    return false;
}

bool CExtDBThread::StopRequested() {
    return zur::WaitForSingleObject(*m_stopEvent, 0) == zur::kWaitObject0;
}

void CExtDBThread::StartAide() {
    // Without a mode and a status file the worker is the only thread.
    if (!m_modes.NeedsAide())
        return;
    std::lock_guard<std::mutex> lock(m_aideLock);
    if (m_aideStopped || m_aide)
        return;
    try {
        m_aide = std::make_unique<CForwardAide>(m_storeForward.get(), [this] { WriteStatus(); });
    } catch (...) {
        // Without it the status file is not written and, with store and
        // forward on, only the worker itself moves samples to the spool (at
        // the end); forwarding goes on.
        WriteErrorInfo("KESTO: the forwarding helper thread could not be started; the status "
                       "file is not written");
    }
}

void CExtDBThread::StopAide() {
    std::unique_ptr<CForwardAide> aide;
    {
        std::lock_guard<std::mutex> lock(m_aideLock);
        m_aideStopped = true;
        aide = std::move(m_aide);
    }
    aide.reset(); // joins its thread
}

ForwardStatusSnapshot CExtDBThread::Snapshot() {
    ForwardStatusSnapshot s;
    const CSampleQueue::Figures q = m_queue.Read();
    s.handedOver = g_forwardStatus.handedOverBefore.load() + m_queue.PushedSamples();
    s.written = g_forwardStatus.written.load();
    s.filtered = g_forwardStatus.filtered.load();
    s.rejected = g_forwardStatus.rejected.load();
    s.retried = g_forwardStatus.retried.load();
    s.lost = g_forwardStatus.lost.load();
    s.dropped = g_forwardStatus.dropped.load();
    s.damagedEntries = g_forwardStatus.damagedEntries.load();
    s.damagedSamples = g_forwardStatus.damagedSamples.load();
    s.lastWrite = g_forwardStatus.lastWriteAt.load();
    const std::uint64_t opens = ExtDBOpenCount();
    s.reconnects = opens > 0 ? opens - 1 : 0;
    s.outages = g_forwardStatus.outages.load();
    s.queuedMemory = q.samples;
    s.queuedMemoryBytes = q.bytes;
    s.lastSqlState = LastExtDBSqlState();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    s.updated = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    double oldest = q.oldestQueuedAt;
    if (m_storeForward) {
        s.storeForward = true;
        m_storeForward->AddFigures(s, oldest);
    }
    s.oldestAgeSeconds = oldest > 0 && oldest < s.updated ? s.updated - oldest : 0;
    return s;
}

void CExtDBThread::WriteStatus() {
    if (!m_modes.statusFilePath.empty())
        WriteStatusFile(m_modes.statusFilePath, FormatStatusText(Snapshot()));
}

namespace {
// Memory running out inside store and forward ends what it was doing, never
// the worker: its samples stay where they were (the queue, the spool, the
// unit in hand) and the next cycle goes on.
template <typename Step> void Guarded(Step step) {
    try {
        step();
    } catch (...) {
    }
}
} // namespace

std::uint32_t CExtDBThread::NextWaitMs() const {
    // The helper is writing to the spool what the worker is to read next.
    if (m_storeForward && m_storeForward->Backlog())
        return kBacklogWaitMs;
    // A full chunk left waiting by a cycle is written at once: waiting would
    // only let the queue grow while the database idles. Not before the first
    // cycle (the helper spools what is beyond SPOOLMEMORY first, oldest
    // first), nor during an outage, where the next attempt has its own time.
    if (m_modes.batchWrite && m_cycled && m_queue.QueuedSamples() >= CBatchWriter::kChunkSamples &&
        !(m_storeForward && m_storeForward->InOutage()))
        return 0;
    return kCycleWaitMs;
}

void CExtDBThread::Cycle() {
    if (m_storeForward) {
        Guarded([this] { m_storeForward->Cycle([this] { return StopRequested(); }); });
        return;
    }
    CBlockList taken;
    m_queue.TakeAll(taken);
    if (m_modes.batchWrite)
        ForwardCycleBatched(taken);
    while (CBatchBlock* block = taken.PopFront()) {
        block->ForEach([this](const QueuedBatch& copy) { ForwardBatch(copy); });
        m_queue.Recycle(block);
    }
}

int CExtDBThread::Run() {
    const std::int64_t fiveMinutes = zur::CDateTimeSpan::FromParts(0, 0, 5, 0).GetTotalSeconds();
    if (m_storeForward)
        Guarded([this] { m_storeForward->Start(); });
    StartAide();
    std::uint32_t waited;
    std::uint32_t waitMs;
    while ((waited = zur::WaitForSingleObject(*m_stopEvent, waitMs = NextWaitMs())) ==
           zur::kWaitTimeout) {
        m_cycles.Count(waitMs);
        Cycle();
        m_cycled = true;
        // Both times are whole seconds, so the rounded difference is exact.
        if ((zur::CPlatformClock::Now() - m_startTime).GetTotalSeconds() >= fiveMinutes)
            CloseExtDB();
    }
    // Whatever comes now stays unwritten: better not queued at all.
    m_queue.StopAccepting();
    if (m_storeForward) {
        Guarded([this] { m_storeForward->Finish(); });
    } else {
        // What is still queued is released unwritten: lost, and counted so
        // before the last status is written.
        CBlockList rest;
        m_queue.TakeAll(rest);
        for (const CBatchBlock* b = rest.Head(); b; b = b->m_next)
            g_forwardStatus.lost += b->Samples();
    }
    WriteStatus();
    if (waited != zur::kWaitObject0)
        WriteErrorInfo("KESTO: the forwarding worker cannot wait for its stop event and has "
                       "stopped; real-time samples are not forwarded");
    return 0;
}

void CExtDBThread::ForwardBatch(const QueuedBatch& batch) {
    const SampleRecord* records = batch.Records();
    const SampleWriteCounts before = ThreadSampleWriteCounts();
    std::uint64_t filtered = 0, failed = 0;
    for (std::int32_t i = 0; i < batch.m_count; ++i) {
        const SampleRecord& r = records[i];
        if (IsFilteredOut(r)) {
            ++filtered;
            continue;
        }
        if (!SaveSample(r))
            ++failed;
    }
    TakeExtDBOutcome();
    const SampleWriteCounts after = ThreadSampleWriteCounts();
    g_forwardStatus.filtered += filtered;
    CountWritten(after.written - before.written);
    g_forwardStatus.rejected += after.rejected - before.rejected;
    g_forwardStatus.lost += after.unwritten - before.unwritten + failed;
}

void CExtDBThread::FlushChunk() {
    const SampleWriteCounts before = ThreadSampleWriteCounts();
    std::uint64_t failed = 0;
    try {
        m_batchWriter.Write(m_chunk);
    } catch (...) {
        // Memory ran out while a chunk's statements were built: what was
        // not written of it is lost, as a sample is in ForwardBatch.
        failed = m_chunk.size();
    }
    TakeExtDBOutcome();
    const SampleWriteCounts after = ThreadSampleWriteCounts();
    const std::uint64_t notWritten =
        std::min<std::uint64_t>(m_chunk.size(), failed + (after.rejected - before.rejected) +
                                                    (after.unwritten - before.unwritten));
    CountWritten(m_chunk.size() - notWritten);
    g_forwardStatus.rejected += after.rejected - before.rejected;
    g_forwardStatus.lost += failed + (after.unwritten - before.unwritten);
    m_chunk.clear();
}

void CExtDBThread::ForwardCycleBatched(CBlockList& taken) {
    while (CBatchBlock* block = taken.PopFront()) {
        block->ForEach([&](const QueuedBatch& copy) {
            const SampleRecord* records = copy.Records();
            for (std::int32_t i = 0; i < copy.m_count; ++i) {
                const SampleRecord& r = records[i];
                if (IsFilteredOut(r)) {
                    ++g_forwardStatus.filtered;
                    continue;
                }
                try {
                    if (m_chunk.capacity() < CBatchWriter::kWriteSamples)
                        m_chunk.reserve(CBatchWriter::kWriteSamples);
                    m_chunk.push_back(ToBatchSample(r));
                } catch (...) {
                    continue;
                }
                if (m_chunk.size() == CBatchWriter::kWriteSamples)
                    FlushChunk();
            }
        });
        m_queue.Recycle(block);
    }
    if (!m_chunk.empty())
        FlushChunk();
}

bool CExtDBThread::StopThread() {
    if (!m_stopEvent)
        return true;
    m_stopEvent->Set();
    // Before the wait: a worker stuck in a statement is then the only thread
    // of ours left, and what the helper would still spool the worker spools
    // itself on its way out.
    StopAide();
    if (HasThread() && WaitForEnd(kStopWaitMs) == zur::kWaitTimeout)
        return false;
    m_stopEvent.reset();
    return true;
}
