#include "forward/extdb_thread.h"

#include "extdb/extdb.h"
#include "host/zurbase.h"
#include "settings/settings.h"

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

void CBlockList::MoveTo(CBlockList& to) {
    to.m_head = m_head;
    to.m_tail = m_tail;
    m_head = m_tail = nullptr;
}

CExtDBThread::CExtDBThread()
    : m_stopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_startTime(zur::CPlatformClock::Now()) {}

CExtDBThread::~CExtDBThread() {
    // The queue's blocks go with m_queue, unwritten.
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
        m_queue.Append(block);
    }
    block->Append(*batch, entries);
}

int CExtDBThread::Run() {
    const std::int64_t fiveMinutes = zur::CDateTimeSpan::FromParts(0, 0, 5, 0).GetTotalSeconds();
    std::uint32_t waited;
    while ((waited = zur::WaitForSingleObject(*m_stopEvent, kCycleWaitMs)) == zur::kWaitTimeout) {
        CBlockList taken;
        {
            std::lock_guard<CQueueLock> lock(m_queueLock);
            m_queue.MoveTo(taken);
        }
        if (g_batchWrite.load(std::memory_order_relaxed) != 0)
            ForwardCycleBatched(taken);
        while (CBatchBlock* block = taken.PopFront()) {
            block->ForEach([this](const QueuedBatch& copy) { ForwardBatch(copy); });
            Recycle(block);
        }
        // Both times are whole seconds, so the rounded difference is exact.
        if ((zur::CPlatformClock::Now() - m_startTime).GetTotalSeconds() >= fiveMinutes)
            CloseExtDB();
    }
    // Whatever comes now stays unwritten: better not queued at all.
    m_accepting.store(false);
    if (waited != zur::kWaitObject0)
        WriteErrorInfo("KESTO: the forwarding worker cannot wait for its stop event and has "
                       "stopped; real-time samples are not forwarded");
    return 0;
}

void CExtDBThread::ForwardBatch(const QueuedBatch& batch) {
    const SampleRecord* records = batch.Records();
    for (std::int32_t i = 0; i < batch.m_count; ++i) {
        const SampleRecord& r = records[i];
        if (StateClass(r.state) > 2 && g_saveAbnormal.load() == 0)
            continue;
        try {
            SaveRTSQ(r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts);
        } catch (...) {
            // Memory ran out while this sample's statements were built: the
            // sample is lost like one the database rejects, the next follows.
        }
    }
}

void CExtDBThread::ForwardCycleBatched(CBlockList& taken) {
    const auto flush = [this] {
        try {
            m_batchWriter.Write(m_chunk);
        } catch (...) {
            // Memory ran out while a chunk's statements were built: what was
            // not written of it is lost, as a sample is in ForwardBatch.
        }
        m_chunk.clear();
    };
    while (CBatchBlock* block = taken.PopFront()) {
        block->ForEach([&](const QueuedBatch& copy) {
            const SampleRecord* records = copy.Records();
            for (std::int32_t i = 0; i < copy.m_count; ++i) {
                const SampleRecord& r = records[i];
                if (StateClass(r.state) > 2 && g_saveAbnormal.load() == 0)
                    continue;
                try {
                    if (m_chunk.capacity() < CBatchWriter::kChunkSamples)
                        m_chunk.reserve(CBatchWriter::kChunkSamples);
                    m_chunk.push_back(BatchSample{r.sensorId, r.time, r.value,
                                                  CycleOfValue(r.value), r.state, r.ts});
                } catch (...) {
                    continue;
                }
                if (m_chunk.size() == CBatchWriter::kChunkSamples)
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
    if (HasThread() && WaitForEnd(kStopWaitMs) == zur::kWaitTimeout)
        return false;
    m_stopEvent.reset();
    return true;
}
