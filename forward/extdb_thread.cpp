#include "forward/extdb_thread.h"

#include "extdb/extdb.h"
#include "settings/settings.h"

#include <cstring>
#include <new>

QueuedBatch* QueuedBatch::Copy(const SampleBatch& batch) noexcept {
    const std::int32_t n = batch.samples.GetSize() > 0 ? batch.samples.GetSize() : 0;
    void* block = ::operator new(sizeof(QueuedBatch) + static_cast<std::size_t>(n) *
                                                           sizeof(SampleRecord),
                                 std::nothrow);
    if (!block)
        return nullptr;
    auto* copy = new (block) QueuedBatch{nullptr, batch.value20, batch.value24, batch.batchTime, n};
    SampleRecord* records = copy->Records();
    for (std::int32_t i = 0; i < n; ++i)
        std::memcpy(&records[i], batch.samples.GetAt(i), sizeof(SampleRecord));
    return copy;
}

void QueuedBatch::Release(QueuedBatch* copy) noexcept {
    if (copy) {
        copy->~QueuedBatch();
        ::operator delete(copy);
    }
}

CExtDBThread::CExtDBThread()
    : m_stopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_startTime(zur::CPlatformClock::Now()) {}

CExtDBThread::~CExtDBThread() {
    // Whatever is still queued goes unwritten.
    for (QueuedBatch* b = m_queueHead; b;) {
        QueuedBatch* next = b->m_next;
        QueuedBatch::Release(b);
        b = next;
    }
}

void CExtDBThread::PushBatch(const SampleBatch* batch) noexcept {
    if (!batch)
        return;
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Exhausted memory loses this batch only: nothing was queued and the
    // host's call returns as usual.
    QueuedBatch* copy = QueuedBatch::Copy(*batch);
    if (!copy)
        return;
    if (m_queueTail)
        m_queueTail->m_next = copy;
    else
        m_queueHead = copy;
    m_queueTail = copy;
}

int CExtDBThread::Run() {
    const zur::CDateTimeSpan fiveMinutes = zur::CDateTimeSpan::FromParts(0, 0, 5, 0);
    while (zur::WaitForSingleObject(*m_stopEvent, kCycleWaitMs) == zur::kWaitTimeout) {
        QueuedBatch* taken;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            taken = m_queueHead;
            m_queueHead = m_queueTail = nullptr;
        }
        while (taken) {
            QueuedBatch* next = taken->m_next;
            ForwardBatch(*taken);
            QueuedBatch::Release(taken);
            taken = next;
        }
        if ((zur::CPlatformClock::Now() - m_startTime).GetTotalSeconds() >=
            fiveMinutes.GetTotalSeconds())
            CloseExtDB();
    }
    return 0;
}

void CExtDBThread::ForwardBatch(QueuedBatch& batch) {
    SampleRecord* records = batch.Records();
    for (std::int32_t i = 0; i < batch.m_count; ++i) {
        const SampleRecord& r = records[i];
        if (StateClass(r.state) > 2 && g_saveAbnormal.load() == 0)
            continue;
        try {
            SaveRTSQ(r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts);
        } catch (const std::bad_alloc&) {
            // Memory ran out while this sample's statements were built: the
            // sample is lost like one the database rejects, the next follows.
        }
    }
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
