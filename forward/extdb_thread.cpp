#include "forward/extdb_thread.h"

#include "extdb/extdb.h"
#include "extdb/failure.h"
#include "forward/aide.h"
#include "forward/status.h"
#include "forward/store_forward.h"
#include "host/zurbase.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sched.h>

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The wall clock to a few milliseconds, cheap enough for the host's thread
// (once per new block, not per sample).
double CoarseWallSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

void CQueueLock::LockContended() noexcept {
    constexpr unsigned kSpins = 200;
    constexpr unsigned kYields = 50;
    unsigned looks = 0;
    do {
        // Looking before exchanging keeps the line shared among the waiters.
        while (m_held.load(std::memory_order_relaxed)) {
            if (looks < kSpins) {
                CpuRelax();
                ++looks;
            } else if (looks < kSpins + kYields) {
                ::sched_yield();
                ++looks;
            } else {
                const timespec pause{0, 50 * 1000};
                ::nanosleep(&pause, nullptr);
            }
        }
    } while (m_held.exchange(true, std::memory_order_acquire));
}

CBatchBlock* CBatchBlock::Allocate(std::size_t capacity) noexcept {
    void* memory = ::operator new(sizeof(CBatchBlock) + capacity, std::nothrow);
    return memory ? new (memory) CBatchBlock(capacity) : nullptr;
}

void CBatchBlock::Free(CBatchBlock* block) noexcept {
    if (block) {
        block->~CBatchBlock();
        ::operator delete(block);
    }
}

void CBatchBlock::Append(const SampleBatch& batch, std::int32_t entries) {
    auto* copy =
        new (Data() + m_used) QueuedBatch{0, batch.value20, batch.value24, batch.batchTime};
    SampleRecord* records = copy->Records();
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < entries; ++i) {
        // A hole in the host's array holds no sample; reading through it
        // would take the host down.
        if (const void* record = batch.samples.GetAt(i))
            std::memcpy(&records[n++], record, sizeof(SampleRecord));
    }
    copy->m_count = n;
    m_used += QueuedBatch::Bytes(n);
    m_samples += static_cast<std::size_t>(n);
}

void CBatchBlock::GatherRecords(SampleRecord* out) {
    ForEach([&out](const QueuedBatch& copy) {
        if (copy.m_count > 0)
            std::memcpy(out, copy.Records(),
                        static_cast<std::size_t>(copy.m_count) * sizeof(SampleRecord));
        out += copy.m_count;
    });
}

CBlockList::~CBlockList() {
    while (CBatchBlock* block = PopFront())
        CBatchBlock::Free(block);
}

void CBlockList::Append(CBatchBlock* block) {
    block->m_next = nullptr;
    if (m_tail)
        m_tail->m_next = block;
    else
        m_head = block;
    m_tail = block;
}

CBatchBlock* CBlockList::PopFront() {
    CBatchBlock* block = m_head;
    if (block) {
        m_head = block->m_next;
        if (!m_head)
            m_tail = nullptr;
        block->m_next = nullptr;
    }
    return block;
}

void CBlockList::PrependAll(CBlockList& from) {
    if (!from.m_head)
        return;
    from.m_tail->m_next = m_head;
    if (!m_tail)
        m_tail = from.m_tail;
    m_head = from.m_head;
    from.m_head = from.m_tail = nullptr;
}

void CBlockList::MoveTo(CBlockList& to) {
    to.m_head = m_head;
    to.m_tail = m_tail;
    m_head = m_tail = nullptr;
}

CExtDBThread::CExtDBThread()
    : m_stopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_startTime(zur::CPlatformClock::Now()) {
    if (g_storeForward.load() != 0)
        m_storeForward = std::make_unique<CStoreForward>(*this);
}

CExtDBThread::~CExtDBThread() {
    StopAide();
    // The queue's blocks go with m_queue, unwritten (with store and forward
    // on, Run has spooled them before).
    g_forwardStatus.lost += m_queueSamples.load();
    g_forwardStatus.handedOverBefore += m_pushedSamples.load();
    m_storeForward.reset();
    CBatchBlock::Free(m_spare.exchange(nullptr));
}

bool CExtDBThread::InitInstance() {
    if (m_stopEvent && m_stopEvent->IsValid())
        return true;
    // Without its stop event the worker could neither wait between cycles
    // nor be stopped; a queue that nobody takes would only grow.
    m_accepting.store(false);
    WriteErrorInfo("KESTO: the forwarding worker could not make its stop event; real-time "
                   "samples are not forwarded");
    return false;
}

CBatchBlock* CExtDBThread::BlockFor(std::size_t bytes) noexcept {
    if (bytes > CBatchBlock::kLargeCopyBytes)
        return CBatchBlock::Allocate(bytes);
    if (CBatchBlock* spare = m_spare.exchange(nullptr)) {
        spare->Clear();
        return spare;
    }
    return CBatchBlock::Allocate(CBatchBlock::kSharedBytes);
}

void CExtDBThread::Recycle(CBatchBlock* block) noexcept {
    if (block->IsShared())
        block = m_spare.exchange(block);
    CBatchBlock::Free(block);
}

void CExtDBThread::PushBatch(const SampleBatch* batch) noexcept {
    if (!batch || !m_accepting.load(std::memory_order_relaxed))
        return;
    const std::int32_t entries = batch->samples.GetSize() > 0 ? batch->samples.GetSize() : 0;
    const std::size_t bytes = QueuedBatch::Bytes(entries);
    std::lock_guard<CQueueLock> lock(m_queueLock);
    CBatchBlock* block = m_queue.Tail();
    if (bytes > CBatchBlock::kLargeCopyBytes || !block || !block->IsShared() ||
        !block->Fits(bytes)) {
        // Exhausted memory loses this batch only: nothing was queued and the
        // host's call returns as usual.
        block = BlockFor(bytes);
        if (!block)
            return;
        block->m_seq = m_nextSeq++;
        block->m_queuedAt = CoarseWallSeconds();
        m_queue.Append(block);
        // One writer (the lock's holder): a plain load and store, no atomic
        // read-modify-write on the host's thread.
        m_queueBytes.store(m_queueBytes.load(std::memory_order_relaxed) + block->Capacity(),
                           std::memory_order_relaxed);
    }
    const std::size_t before = block->Samples();
    block->Append(*batch, entries);
    const std::uint64_t added = block->Samples() - before;
    m_pushedSamples.store(m_pushedSamples.load(std::memory_order_relaxed) + added,
                          std::memory_order_relaxed);
    m_queueSamples.store(m_queueSamples.load(std::memory_order_relaxed) + added,
                         std::memory_order_relaxed);
}

CExtDBThread::QueueFigures CExtDBThread::Figures() {
    std::lock_guard<CQueueLock> lock(m_queueLock);
    QueueFigures f;
    f.samples = m_queueSamples.load(std::memory_order_relaxed);
    f.bytes = m_queueBytes.load(std::memory_order_relaxed);
    if (const CBatchBlock* head = m_queue.Head())
        f.oldestQueuedAt = head->m_queuedAt;
    return f;
}

namespace {
// Under the queue lock: a block leaves the queue's figures.
void Subtract(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}
} // namespace

std::uint64_t CExtDBThread::SealTail() {
    std::lock_guard<CQueueLock> lock(m_queueLock);
    CBatchBlock* tail = m_queue.Tail();
    if (!tail)
        return m_nextSeq - 1;
    tail->Seal();
    return tail->m_seq;
}

CBatchBlock* CExtDBThread::TakeFront(std::uint64_t upTo,
                                     const std::atomic<std::uint64_t>& spoolWaiting,
                                     const std::atomic<std::uint64_t>& spoolEntries) {
    std::lock_guard<CQueueLock> lock(m_queueLock);
    // Waiting first: the helper counts its spooled entries before it stops
    // counting them as on their way.
    if (spoolWaiting.load() != 0 || spoolEntries.load() != 0)
        return nullptr;
    CBatchBlock* head = m_queue.Head();
    if (!head || head->m_seq > upTo)
        return nullptr;
    // A block still taking copies would change under the reader.
    head->Seal();
    m_queue.PopFront();
    Subtract(m_queueSamples, head->Samples());
    Subtract(m_queueBytes, head->Capacity());
    return head;
}

std::size_t CExtDBThread::TakeForSpool(std::uint64_t keepBytes, double olderThan, CBlockList& out,
                                       std::atomic<std::uint64_t>& spoolWaiting) {
    std::lock_guard<CQueueLock> lock(m_queueLock);
    std::size_t n = 0;
    while (CBatchBlock* head = m_queue.Head()) {
        if (m_queueBytes.load(std::memory_order_relaxed) <= keepBytes &&
            head->m_queuedAt > olderThan)
            break;
        head->Seal();
        m_queue.PopFront();
        Subtract(m_queueSamples, head->Samples());
        Subtract(m_queueBytes, head->Capacity());
        out.Append(head);
        ++n;
    }
    if (n)
        spoolWaiting += n;
    return n;
}

void CExtDBThread::PutBack(CBlockList& blocks) {
    std::uint64_t samples = 0, bytes = 0;
    for (CBatchBlock* b = blocks.Head(); b; b = b->m_next) {
        samples += b->Samples();
        bytes += b->Capacity();
    }
    std::lock_guard<CQueueLock> lock(m_queueLock);
    m_queue.PrependAll(blocks);
    m_queueSamples.store(m_queueSamples.load(std::memory_order_relaxed) + samples,
                         std::memory_order_relaxed);
    m_queueBytes.store(m_queueBytes.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_relaxed);
}

void CExtDBThread::TakeAll(CBlockList& out) {
    std::lock_guard<CQueueLock> lock(m_queueLock);
    if (CBatchBlock* tail = m_queue.Tail())
        tail->Seal();
    m_queue.MoveTo(out);
    m_queueSamples.store(0, std::memory_order_relaxed);
    m_queueBytes.store(0, std::memory_order_relaxed);
}

bool CExtDBThread::StopRequested() {
    return zur::WaitForSingleObject(*m_stopEvent, 0) == zur::kWaitObject0;
}

void CExtDBThread::StartAide() {
    std::lock_guard<std::mutex> lock(m_aideLock);
    if (m_aideStopped || m_aide)
        return;
    try {
        m_aide = std::make_unique<CForwardAide>(*this);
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
    const QueueFigures q = Figures();
    s.handedOver = g_forwardStatus.handedOverBefore.load() + PushedSamples();
    s.written = g_forwardStatus.written.load();
    s.filtered = g_forwardStatus.filtered.load();
    s.rejected = g_forwardStatus.rejected.load();
    s.retried = g_forwardStatus.retried.load();
    s.lost = g_forwardStatus.lost.load();
    s.dropped = g_forwardStatus.dropped.load();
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
    const std::string path = StatusFilePath();
    if (!path.empty())
        WriteStatusFile(path, FormatStatusText(Snapshot()));
}

int CExtDBThread::Run() {
    const std::int64_t fiveMinutes = zur::CDateTimeSpan::FromParts(0, 0, 5, 0).GetTotalSeconds();
    // Memory running out inside store and forward ends what it was doing,
    // never the worker: its samples stay where they were (the queue, the
    // spool, the unit in hand) and the next cycle goes on.
    const auto storeForward = [this](void (CStoreForward::*step)()) {
        try {
            (m_storeForward.get()->*step)();
        } catch (...) {
        }
    };
    if (m_storeForward)
        storeForward(&CStoreForward::Start);
    StartAide();
    std::uint32_t waited;
    while ((waited = zur::WaitForSingleObject(
                *m_stopEvent, m_storeForward ? m_storeForward->NextWaitMs() : kCycleWaitMs)) ==
           zur::kWaitTimeout) {
        if (m_storeForward) {
            storeForward(&CStoreForward::Cycle);
        } else {
            CBlockList taken;
            {
                std::lock_guard<CQueueLock> lock(m_queueLock);
                m_queue.MoveTo(taken);
                m_queueSamples.store(0, std::memory_order_relaxed);
                m_queueBytes.store(0, std::memory_order_relaxed);
            }
            if (g_batchWrite.load(std::memory_order_relaxed) != 0)
                ForwardCycleBatched(taken);
            while (CBatchBlock* block = taken.PopFront()) {
                block->ForEach([this](const QueuedBatch& copy) { ForwardBatch(copy); });
                Recycle(block);
            }
        }
        // Both times are whole seconds, so the rounded difference is exact.
        if ((zur::CPlatformClock::Now() - m_startTime).GetTotalSeconds() >= fiveMinutes)
            CloseExtDB();
    }
    // Whatever comes now stays unwritten: better not queued at all.
    m_accepting.store(false);
    if (m_storeForward)
        storeForward(&CStoreForward::Finish);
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
        if (StateClass(r.state) > 2 && g_saveAbnormal.load() == 0) {
            ++filtered;
            continue;
        }
        try {
            SaveRTSQ(r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts);
        } catch (...) {
            // Memory ran out while this sample's statements were built: the
            // sample is lost like one the database rejects, the next follows.
            ++failed;
        }
    }
    TakeExtDBOutcome();
    const SampleWriteCounts after = ThreadSampleWriteCounts();
    g_forwardStatus.filtered += filtered;
    g_forwardStatus.written += after.written - before.written;
    g_forwardStatus.rejected += after.rejected - before.rejected;
    g_forwardStatus.lost += after.unwritten - before.unwritten + failed;
}

void CExtDBThread::ForwardCycleBatched(CBlockList& taken) {
    const auto flush = [this] {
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
        g_forwardStatus.written += m_chunk.size() - notWritten;
        g_forwardStatus.rejected += after.rejected - before.rejected;
        g_forwardStatus.lost += failed + (after.unwritten - before.unwritten);
        m_chunk.clear();
    };
    while (CBatchBlock* block = taken.PopFront()) {
        block->ForEach([&](const QueuedBatch& copy) {
            const SampleRecord* records = copy.Records();
            for (std::int32_t i = 0; i < copy.m_count; ++i) {
                const SampleRecord& r = records[i];
                if (StateClass(r.state) > 2 && g_saveAbnormal.load() == 0) {
                    ++g_forwardStatus.filtered;
                    continue;
                }
                try {
                    if (m_chunk.capacity() < CBatchWriter::kWriteSamples)
                        m_chunk.reserve(CBatchWriter::kWriteSamples);
                    m_chunk.push_back(BatchSample{r.sensorId, r.time, r.value,
                                                  CycleOfValue(r.value), r.state, r.ts});
                } catch (...) {
                    continue;
                }
                if (m_chunk.size() == CBatchWriter::kWriteSamples)
                    flush();
            }
        });
        Recycle(block);
    }
    if (!m_chunk.empty())
        flush();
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
