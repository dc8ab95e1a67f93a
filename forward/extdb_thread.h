// The real-time forwarding worker: batches handed over by the host wait in a
// queue until the worker writes them, once a second.
#pragma once

#include "extdb/batch_writer.h"
#include "forward/state_class.h"
#include "host/records.h"
#include "platform/core/datetime.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One owned copy of a host batch: the batch's own values, then all its
// records, 48 bytes each, directly behind it.
struct QueuedBatch {
    std::int32_t m_count;
    std::int32_t m_value20;
    std::int32_t m_value24;
    zur::CDateTime m_batchTime;

    const SampleRecord* Records() const { return reinterpret_cast<const SampleRecord*>(this + 1); }
    SampleRecord* Records() { return reinterpret_cast<SampleRecord*>(this + 1); }
    static constexpr std::size_t Bytes(std::int32_t count) {
        return sizeof(QueuedBatch) + static_cast<std::size_t>(count) * sizeof(SampleRecord);
    }
};
static_assert(sizeof(QueuedBatch) == 24);
static_assert(sizeof(QueuedBatch) % alignof(SampleRecord) == 0);

// Queued copies laid end to end, oldest first. Small batches share a block,
// so that the host's thread seldom waits for the allocator; a large batch
// has a block of its own, which goes back to the allocator once forwarded.
class CBatchBlock {
public:
    // A block of the shared size holds 910 copies of one sample each.
    static constexpr std::size_t kSharedBytes = 64 * 1024;
    // Copies above this size get a block of their own: the unused end of a
    // shared block is never more than this.
    static constexpr std::size_t kLargeCopyBytes = kSharedBytes / 4;

    // Null when memory is exhausted.
    static CBatchBlock* Allocate(std::size_t capacity) noexcept;
    static void Free(CBatchBlock* block) noexcept;

    bool IsShared() const { return m_capacity == kSharedBytes; }
    bool Fits(std::size_t bytes) const { return m_capacity - m_used >= bytes; }
    void Clear() {
        m_used = 0;
        m_next = nullptr;
    }
    // Copies the host's batch behind the last copy; the caller checked Fits
    // for QueuedBatch::Bytes of all its entries.
    void Append(const SampleBatch& batch, std::int32_t entries);

    // The copies of the block in the order they were appended.
    template <typename Fn> void ForEach(Fn fn) {
        for (std::size_t at = 0; at < m_used;) {
            auto* copy = reinterpret_cast<QueuedBatch*>(Data() + at);
            at += QueuedBatch::Bytes(copy->m_count);
            fn(*copy);
        }
    }

    CBatchBlock* m_next = nullptr;

private:
    explicit CBatchBlock(std::size_t capacity) : m_capacity(capacity) {}
    std::byte* Data() { return reinterpret_cast<std::byte*>(this + 1); }

    std::size_t m_used = 0;
    std::size_t m_capacity;
};

// A chain of blocks that owns them: whatever is still in it when it goes is
// released, unwritten.
class CBlockList {
public:
    CBlockList() = default;
    CBlockList(const CBlockList&) = delete;
    CBlockList& operator=(const CBlockList&) = delete;
    ~CBlockList();

    CBatchBlock* Tail() const { return m_tail; }
    void Append(CBatchBlock* block);
    // Null when empty.
    CBatchBlock* PopFront();
    // Moves the whole chain into `to`, which must be empty.
    void MoveTo(CBlockList& to);

private:
    CBatchBlock* m_head = nullptr;
    CBatchBlock* m_tail = nullptr;
};

// The queue lock. The host's threads hold it for one copy, the worker for
// moving the queue away, so a waiter spins briefly first; one that waits long
// (a very large batch, a preempted holder) sleeps between looks. Taking and
// leaving it costs one atomic exchange and one store: on the host's thread
// that is a third of what a general mutex costs.
class CQueueLock {
public:
    void lock() noexcept {
        if (!m_held.exchange(true, std::memory_order_acquire))
            return;
        LockContended();
    }
    void unlock() noexcept { m_held.store(false, std::memory_order_release); }

private:
    void LockContended() noexcept;
    std::atomic<bool> m_held{false};
};

class CExtDBThread : public zur::CWinThread {
public:
    CExtDBThread();
    ~CExtDBThread() override;

    bool InitInstance() override;
    int Run() override;

    // On the host's thread: copies the batch whole and queues it.
    void PushBatch(const SampleBatch* batch) noexcept;
    // False when the thread did not end within its wait; the object must then
    // stay alive (and its stop event open) for as long as the thread runs.
    bool StopThread();

    static constexpr std::uint32_t kCycleWaitMs = 1000;
    static constexpr std::uint32_t kStopWaitMs = 10000;

private:
    void ForwardBatch(const QueuedBatch& batch);
    // BATCHWRITE: the cycle's samples that pass the filter, a chunk at a
    // time, through the batched writer; each block is recycled as soon as
    // its samples are taken, so a cycle holds at most one chunk besides.
    void ForwardCycleBatched(CBlockList& taken);
    // A block for a copy of `bytes`: the spare one when it serves, else a new
    // one. Null when memory is exhausted. The queue lock is held.
    CBatchBlock* BlockFor(std::size_t bytes) noexcept;
    // After forwarding: keeps one shared block for the next pushes, so that a
    // steady host costs the allocator nothing.
    void Recycle(CBatchBlock* block) noexcept;

    std::unique_ptr<zur::CEvent> m_stopEvent;
    CQueueLock m_queueLock;
    CBlockList m_queue;
    std::atomic<CBatchBlock*> m_spare{nullptr};
    // Cleared when the worker cannot run: nothing would ever take the queue.
    std::atomic<bool> m_accepting{true};
    zur::CDateTime m_startTime;
    CBatchWriter m_batchWriter;
    std::vector<BatchSample> m_chunk;
};
