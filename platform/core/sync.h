// Events, waits on one or two of them, and the re-entrant lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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

class CRecursiveLock {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // For std::lock_guard and friends.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

} // namespace zur
