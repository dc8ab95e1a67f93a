// Events, waits on one or two of them, and the re-entrant lock.
#pragma once

#include "platform/core/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace zur {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// Something a thread can wait for. Each one owns a kernel event counter, so
// that a wait on several objects is one poll and a set never gets lost between
// a check and the sleep.
class CSyncObject {
public:
    CSyncObject(const CSyncObject&) = delete;
    CSyncObject& operator=(const CSyncObject&) = delete;
    virtual ~CSyncObject();

    bool IsValid() const { return m_fd >= 0; }

protected:
    explicit CSyncObject(bool autoReset);
    void SignalFd();
    void DrainFd();

private:
    friend std::uint32_t WaitForObjects(CSyncObject* const* objects, int count,
                                        std::uint32_t timeoutMs);
    // True when the object counts as signalled for this waiter; an auto-reset
    // object is consumed by exactly one of its waiters.
    bool TryAcquire();

    // The state itself; the counter behind m_fd only wakes sleepers, so that
    // the hand-over is visible to the memory model (and to race checkers).
    std::atomic<bool> m_signalled{false};
    int m_fd = -1;
    bool m_autoReset;
};

class CEvent : public CSyncObject {
public:
    CEvent(bool manualReset, bool initialState);
    void Set() { SignalFd(); }
    void Reset() { DrainFd(); }
};

// Returns kWaitObject0 + index of the first signalled object in argument order,
// kWaitTimeout, or kWaitFailed for an invalid object.
std::uint32_t WaitForObjects(CSyncObject* const* objects, int count, std::uint32_t timeoutMs);
std::uint32_t WaitForSingleObject(CSyncObject& object, std::uint32_t timeoutMs);
std::uint32_t WaitForTwoObjects(CSyncObject& first, CSyncObject& second, std::uint32_t timeoutMs);

// A manual-reset object that stays set once its owner has finished: the end of
// a thread.
class CCompletion : public CSyncObject {
public:
    CCompletion() : CSyncObject(false) {}
    void Complete() { SignalFd(); }
};

// The re-entrant lock. A holder that lets it go and at once asks again may
// take it back before the threads already waiting (a worker then writes in
// bursts, not one statement each in turn with another worker), but only for
// kPatience: a waiter that has waited that long gets it at the next release,
// and the threads that ask after it queue behind it. The database lock is
// taken statement by statement, so a wait for it ends with the holder's
// current statement once the patience is spent, not when the holder runs out
// of work.
class ZUR_CAPABILITY("mutex") CRecursiveLock {
public:
    static constexpr std::chrono::milliseconds kPatience{50};

    CRecursiveLock() = default;
    CRecursiveLock(const CRecursiveLock&) = delete;
    CRecursiveLock& operator=(const CRecursiveLock&) = delete;

    // A holder may take it again; it must release it as often as it took it.
    void Lock() ZUR_ACQUIRE();
    // Only by the holder.
    void Unlock() ZUR_RELEASE();
    // Whether the calling thread holds it, at any depth.
    bool IsHeldByCurrentThread() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // How many threads wait for it now; for tests and diagnostics.
    std::size_t WaitingThreads() const;

    // For std::lock_guard and friends.
    void lock() ZUR_ACQUIRE() { Lock(); }
    void unlock() ZUR_RELEASE() { Unlock(); }

private:
    using Clock = std::chrono::steady_clock;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    // Under m_mutex: whether a thread holds it; the waiters in the order they
    // came, as tickets (the front one is m_front) with the time each came;
    // and whether the next release goes to the front waiter alone.
    bool m_held = false;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_front = 0;
    std::deque<Clock::time_point> m_waitingSince;
    bool m_handOver = false;
    // Only the holder writes its own id here, and clears it before letting
    // go, so a thread compares it with its own id without m_mutex.
    std::atomic<std::thread::id> m_owner{};
    // Touched by the holder only; handed on through m_mutex.
    unsigned m_depth = 0;
};

} // namespace zur
