#include "forward/queue.h"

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

// One writer (the lock's holder): a plain load and store, no atomic
// read-modify-write on the host's thread.
void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
void Subtract(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

constexpr std::size_t kCacheLine = 64;

// Writes the lines of [from, from + bytes) back and drops them from this
// core's caches. CLFLUSHOPT lets the lines of a block go out together; plain
// CLFLUSH, on every x86-64, takes them one after the other.
#if defined(__x86_64__) || defined(__i386__)
template <bool kOpt>
__attribute__((target("clflushopt"))) void FlushLines(const void* from, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(from) & ~(kCacheLine - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(from) + bytes;
    for (std::uintptr_t line = begin; line < end; line += kCacheLine) {
        if constexpr (kOpt)
            __builtin_ia32_clflushopt(reinterpret_cast<const void*>(line));
        else
            __builtin_ia32_clflush(reinterpret_cast<const void*>(line));
    }
}
#endif

} // namespace

void CBatchBlock::LeaveCaches() const noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool opt = __builtin_cpu_supports("clflushopt") != 0;
    const std::size_t bytes = sizeof(CBatchBlock) + m_used;
    if (opt)
        FlushLines<true>(this, bytes);
    else
        FlushLines<false>(this, bytes);
#endif
}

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

CSampleQueue::~CSampleQueue() {
    CBatchBlock::Free(m_spare.exchange(nullptr));
}

CBatchBlock* CSampleQueue::BlockFor(std::size_t bytes) noexcept {
    if (bytes > CBatchBlock::kLargeCopyBytes)
        return CBatchBlock::Allocate(bytes);
    if (CBatchBlock* spare = m_spare.exchange(nullptr)) {
        spare->Clear();
        return spare;
    }
    return CBatchBlock::Allocate(CBatchBlock::kSharedBytes);
}

void CSampleQueue::Recycle(CBatchBlock* block) noexcept {
    // The taker has just read the block; the host's thread writes the same
    // memory next, as the spare block or from the allocator. Lines left in
    // the taker's cache would make each of those writes wait for the other
    // core to give its copy up, and the queue lock's exchange, a full fence,
    // makes the host wait for them one push at a time.
    block->LeaveCaches();
    if (block->IsShared())
        block = m_spare.exchange(block);
    CBatchBlock::Free(block);
}

void CSampleQueue::Push(const SampleBatch& batch) noexcept {
    if (!m_accepting.load(std::memory_order_relaxed))
        return;
    const std::int32_t entries = batch.samples.GetSize() > 0 ? batch.samples.GetSize() : 0;
    const std::size_t bytes = QueuedBatch::Bytes(entries);
    bool overflows = false;
    {
        std::lock_guard<CQueueLock> lock(m_lock);
        CBatchBlock* block = m_blocks.Tail();
        if (bytes > CBatchBlock::kLargeCopyBytes || !block || !block->IsShared() ||
            !block->Fits(bytes)) {
            block = BlockFor(bytes);
            if (!block)
                return;
            block->m_seq = m_nextSeq++;
            block->m_queuedAt = CoarseWallSeconds();
            m_blocks.Append(block);
            Add(m_queueBytes, block->Capacity());
            // Only a new block moves the queue's bytes: the look costs the
            // host's thread nothing per sample, and the event is set once
            // per crossing.
            if (!m_overflowSignalled && m_queueBytes.load(std::memory_order_relaxed) >
                                            m_overflowAbove.load(std::memory_order_relaxed))
                overflows = m_overflowSignalled = true;
        }
        const std::size_t before = block->Samples();
        block->Append(batch, entries);
        const std::uint64_t added = block->Samples() - before;
        Add(m_pushedSamples, added);
        Add(m_queueSamples, added);
    }
    // Outside the lock: the event is a system call.
    if (overflows)
        m_overflow.Set();
}

void CSampleQueue::Leave(const CBatchBlock& block) {
    Subtract(m_queueSamples, block.Samples());
    Subtract(m_queueBytes, block.Capacity());
    // Within the threshold again, whoever took the block: the next crossing
    // signals anew.
    if (m_queueBytes.load(std::memory_order_relaxed) <=
        m_overflowAbove.load(std::memory_order_relaxed))
        m_overflowSignalled = false;
}

CSampleQueue::Figures CSampleQueue::Read() {
    std::lock_guard<CQueueLock> lock(m_lock);
    Figures f;
    f.samples = m_queueSamples.load(std::memory_order_relaxed);
    f.bytes = m_queueBytes.load(std::memory_order_relaxed);
    if (const CBatchBlock* head = m_blocks.Head())
        f.oldestQueuedAt = head->m_queuedAt;
    return f;
}

std::uint64_t CSampleQueue::SealTail() {
    std::lock_guard<CQueueLock> lock(m_lock);
    CBatchBlock* tail = m_blocks.Tail();
    if (!tail)
        return m_nextSeq - 1;
    tail->Seal();
    return tail->m_seq;
}

CBatchBlock* CSampleQueue::TakeFront(std::uint64_t upTo, const std::atomic<std::uint64_t>& holdA,
                                     const std::atomic<std::uint64_t>& holdB) {
    std::lock_guard<CQueueLock> lock(m_lock);
    // In the caller's order: a taker that moves its count from one to the
    // other counts into the second before it leaves the first.
    if (holdA.load() != 0 || holdB.load() != 0)
        return nullptr;
    CBatchBlock* head = m_blocks.Head();
    if (!head || head->m_seq > upTo)
        return nullptr;
    // A block still taking copies would change under the reader.
    head->Seal();
    m_blocks.PopFront();
    Leave(*head);
    return head;
}

std::size_t CSampleQueue::TakeOverflow(std::uint64_t keepBytes, double olderThan,
                                       std::uint64_t maxBytes, CBlockList& out,
                                       std::atomic<std::uint64_t>& taken) {
    std::lock_guard<CQueueLock> lock(m_lock);
    std::size_t n = 0;
    std::uint64_t moved = 0;
    while (CBatchBlock* head = m_blocks.Head()) {
        if (n != 0 && moved + head->Capacity() > maxBytes)
            break;
        if (m_queueBytes.load(std::memory_order_relaxed) <= keepBytes &&
            head->m_queuedAt > olderThan)
            break;
        head->Seal();
        m_blocks.PopFront();
        Leave(*head);
        moved += head->Capacity();
        out.Append(head);
        ++n;
    }
    if (n)
        taken += n;
    return n;
}

void CSampleQueue::PutBack(CBlockList& blocks) {
    std::uint64_t samples = 0, bytes = 0;
    for (CBatchBlock* b = blocks.Head(); b; b = b->m_next) {
        samples += b->Samples();
        bytes += b->Capacity();
    }
    std::lock_guard<CQueueLock> lock(m_lock);
    m_blocks.PrependAll(blocks);
    Add(m_queueSamples, samples);
    Add(m_queueBytes, bytes);
}

void CSampleQueue::TakeAll(CBlockList& out) {
    std::lock_guard<CQueueLock> lock(m_lock);
    if (CBatchBlock* tail = m_blocks.Tail())
        tail->Seal();
    m_blocks.MoveTo(out);
    m_queueSamples.store(0, std::memory_order_relaxed);
    m_queueBytes.store(0, std::memory_order_relaxed);
}
