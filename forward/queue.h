// The queue of samples that the host hands over and the forwarding worker
// writes: owned copies of the host's batches in blocks, oldest first, behind
// one lock that the host's threads take for one copy.
//
// It knows nothing of who takes the samples: the worker's plain cycle takes
// everything, store and forward takes the oldest block at a time and moves
// old or surplus blocks to its spool; both go through the operations of
// CSampleQueue below.
#pragma once

#include "host/records.h"
#include "platform/core/datetime.h"
#include "platform/core/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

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
    bool Fits(std::size_t bytes) const { return !m_sealed && m_capacity - m_used >= bytes; }
    void Clear() {
        m_used = 0;
        m_next = nullptr;
        m_sealed = false;
        m_samples = 0;
    }
    // Later copies go to a new block: what a worker's cycle takes ends here.
    void Seal() { m_sealed = true; }
    std::size_t Capacity() const { return m_capacity; }
    std::size_t Samples() const { return m_samples; }
    // The records of all copies, end to end, into `out` (Samples() of them).
    void GatherRecords(SampleRecord* out);
    // Copies the host's batch behind the last copy; the caller checked Fits
    // for QueuedBatch::Bytes of all its entries.
    void Append(const SampleBatch& batch, std::int32_t entries);
    // On the thread that read the block: its used lines leave that core's
    // caches for memory, where the next writer finds them unshared.
    void LeaveCaches() const noexcept;

    // The copies of the block in the order they were appended.
    template <typename Fn> void ForEach(Fn fn) {
        for (std::size_t at = 0; at < m_used;) {
            auto* copy = reinterpret_cast<QueuedBatch*>(Data() + at);
            at += QueuedBatch::Bytes(copy->m_count);
            fn(*copy);
        }
    }

    CBatchBlock* m_next = nullptr;
    // Set when the block is queued, under the queue lock: its place in the
    // order of blocks, and the wall-clock seconds of its first copy (how old
    // its oldest sample is).
    std::uint64_t m_seq = 0;
    double m_queuedAt = 0;

private:
    explicit CBatchBlock(std::size_t capacity) : m_capacity(capacity) {}
    std::byte* Data() { return reinterpret_cast<std::byte*>(this + 1); }

    std::size_t m_used = 0;
    std::size_t m_capacity;
    std::size_t m_samples = 0;
    bool m_sealed = false;
};

// A chain of blocks that owns them: whatever is still in it when it goes is
// released, unwritten.
class CBlockList {
public:
    CBlockList() = default;
    CBlockList(const CBlockList&) = delete;
    CBlockList& operator=(const CBlockList&) = delete;
    ~CBlockList();

    CBatchBlock* Head() const { return m_head; }
    CBatchBlock* Tail() const { return m_tail; }
    void Append(CBatchBlock* block);
    // Puts the whole chain of `from` before this one's; `from` ends empty.
    void PrependAll(CBlockList& from);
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

// The queue itself. Every operation takes the queue lock for a few pointer
// moves and nothing else under it: no allocation beyond one block per new
// block, no call out.
class CSampleQueue {
public:
    CSampleQueue() = default;
    CSampleQueue(const CSampleQueue&) = delete;
    CSampleQueue& operator=(const CSampleQueue&) = delete;
    // The blocks still queued are released, unwritten.
    ~CSampleQueue();

    // On the host's thread: copies the batch whole and queues it, unless the
    // queue no longer accepts. Exhausted memory loses this batch only.
    void Push(const SampleBatch& batch) noexcept;
    // From now on pushes are dropped (not counted as handed over): nothing
    // would ever take them.
    void StopAccepting() { m_accepting.store(false); }

    // Samples handed over so far.
    std::uint64_t PushedSamples() const { return m_pushedSamples.load(std::memory_order_relaxed); }
    // Samples in the queue now, without the lock (a reading that may be a
    // copy behind).
    std::uint64_t QueuedSamples() const { return m_queueSamples.load(std::memory_order_relaxed); }

    // Samples and bytes of the blocks in the queue, and when the oldest of
    // them was queued (0: none).
    struct Figures {
        std::uint64_t samples = 0, bytes = 0;
        double oldestQueuedAt = 0;
    };
    Figures Read();

    // Seals the last block; the order number up to which a taker that began
    // now takes blocks.
    std::uint64_t SealTail();
    // The oldest block when its order number is at most `upTo` and both
    // `holdA` and `holdB` (read under the lock) are zero, else null. A taker
    // that keeps older samples elsewhere counts them there, so that no newer
    // one overtakes them.
    CBatchBlock* TakeFront(std::uint64_t upTo, const std::atomic<std::uint64_t>& holdA,
                           const std::atomic<std::uint64_t>& holdB);
    // Moves blocks from the front into `out` while the queue holds more than
    // `keepBytes` or the front block was queued at or before `olderThan`, at
    // most `maxBytes` of them (one block at least); adds their number to
    // `taken` before the lock is released. A queue left within `keepBytes`
    // may signal its overflow again.
    std::size_t TakeOverflow(std::uint64_t keepBytes, double olderThan, std::uint64_t maxBytes,
                             CBlockList& out, std::atomic<std::uint64_t>& taken);

    // A taker of the overflow waits for this: set by the host's thread when
    // a new block takes the queue above `bytes` (once until the taker has
    // brought it back within). Without a limit it is never set.
    void SignalOverflowAbove(std::uint64_t bytes) { m_overflowAbove.store(bytes); }
    zur::CEvent& Overflow() { return m_overflow; }
    // Blocks taken and not dealt with go back in front, in their order.
    void PutBack(CBlockList& blocks);
    // Everything queued.
    void TakeAll(CBlockList& out);
    // After a block's samples have gone elsewhere: keeps one shared block
    // for the next pushes, so that a steady host costs the allocator nothing.
    void Recycle(CBatchBlock* block) noexcept;

private:
    // A block for a copy of `bytes`: the spare one when it serves, else a new
    // one. Null when memory is exhausted. The queue lock is held.
    CBatchBlock* BlockFor(std::size_t bytes) noexcept;
    // Under the lock: a block leaves the queue's figures.
    void Leave(const CBatchBlock& block);

    CQueueLock m_lock;
    CBlockList m_blocks;
    std::atomic<CBatchBlock*> m_spare{nullptr};
    std::atomic<bool> m_accepting{true};
    // Written under the queue lock only (one writer at a time), read without.
    std::atomic<std::uint64_t> m_pushedSamples{0};
    std::atomic<std::uint64_t> m_queueSamples{0};
    std::atomic<std::uint64_t> m_queueBytes{0};
    std::uint64_t m_nextSeq = 1;
    // The overflow's signal: its threshold, whether it has been given since
    // the queue was last within it (under the lock), and the event.
    std::atomic<std::uint64_t> m_overflowAbove{~std::uint64_t{0}};
    bool m_overflowSignalled = false;
    zur::CEvent m_overflow{false, false};
};
