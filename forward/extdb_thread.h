// The real-time forwarding worker: batches handed over by the host wait in a
// queue until the worker writes them, once a second.
#pragma once

#include "host/records.h"
#include "platform/core/datetime.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"

#include <cstdint>
#include <memory>
#include <mutex>

// One owned copy of a host batch: the batch's own values and all its records,
// in one allocation. Queued copies are chained through m_next.
struct QueuedBatch {
    QueuedBatch* m_next;
    std::int32_t m_value20;
    std::int32_t m_value24;
    zur::CDateTime m_batchTime;
    std::int32_t m_count;
    SampleRecord* Records() { return reinterpret_cast<SampleRecord*>(this + 1); }

    // Null when memory is exhausted.
    static QueuedBatch* Copy(const SampleBatch& batch) noexcept;
    static void Release(QueuedBatch* copy) noexcept;
};
static_assert(sizeof(QueuedBatch) % alignof(SampleRecord) == 0);

class CExtDBThread : public zur::CWinThread {
public:
    CExtDBThread();
    ~CExtDBThread() override;

    bool InitInstance() override { return true; }
    int Run() override;

    // On the host's thread: copies the batch whole and queues it.
    void PushBatch(const SampleBatch* batch) noexcept;
    // False when the thread did not end within its wait; the object must then
    // stay alive (and its stop event open) for as long as the thread runs.
    bool StopThread();

    void ForwardBatch(QueuedBatch& batch);

    static constexpr std::uint32_t kCycleWaitMs = 1000;
    static constexpr std::uint32_t kStopWaitMs = 10000;

private:
    std::unique_ptr<zur::CEvent> m_stopEvent;
    std::mutex m_queueLock;
    QueuedBatch* m_queueHead = nullptr;
    QueuedBatch* m_queueTail = nullptr;
    zur::CDateTime m_startTime;
};

// The state class of a sample: (state mod 10000) div 1000, truncating.
inline std::int32_t StateClass(std::int32_t state) { return (state % 10000) / 1000; }
