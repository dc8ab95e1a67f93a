#include "platform/core/sync.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zur {

CSyncObject::CSyncObject(bool autoReset)
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_autoReset(autoReset) {}

CSyncObject::~CSyncObject() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void CSyncObject::SignalFd() {
    m_signalled.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, and then it is set anyway.
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

void CSyncObject::DrainFd() {
    m_signalled.store(false, std::memory_order_release);
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof value);
}

bool CSyncObject::TryAcquire() {
    if (!m_autoReset)
        return m_signalled.load(std::memory_order_acquire);
    // Drain before taking the state: a set that lands after the drain leaves
    // the counter up and wakes the next sleeper, one before it is taken here.
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof value);
    return m_signalled.exchange(false, std::memory_order_acq_rel);
}

CEvent::CEvent(bool manualReset, bool initialState) : CSyncObject(!manualReset) {
    if (initialState)
        Set();
}

std::uint32_t WaitForObjects(CSyncObject* const* objects, int count, std::uint32_t timeoutMs) {
    if (count <= 0 || count > 8)
        return kWaitFailed;
    pollfd fds[8];
    for (int i = 0; i < count; ++i) {
        if (!objects[i] || !objects[i]->IsValid())
            return kWaitFailed;
        fds[i] = pollfd{objects[i]->m_fd, POLLIN, 0};
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (int i = 0; i < count; ++i)
            if (objects[i]->TryAcquire())
                return kWaitObject0 + static_cast<std::uint32_t>(i);
        int waitMs = -1;
        if (timeoutMs != kInfinite) {
            // Rounded up: a wait never ends before its time-out.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return kWaitTimeout;
            waitMs = static_cast<int>(left.count());
        }
        const int r = ::poll(fds, static_cast<nfds_t>(count), waitMs);
        if (r < 0 && errno != EINTR)
            return kWaitFailed;
        // On a wake-up another waiter may have taken an auto-reset signal;
        // the loop checks again in argument order.
    }
}

std::uint32_t WaitForSingleObject(CSyncObject& object, std::uint32_t timeoutMs) {
    CSyncObject* objects[] = {&object};
    return WaitForObjects(objects, 1, timeoutMs);
}

std::uint32_t WaitForTwoObjects(CSyncObject& first, CSyncObject& second,
                                std::uint32_t timeoutMs) {
    CSyncObject* objects[] = {&first, &second};
    return WaitForObjects(objects, 2, timeoutMs);
}

// The analysis cannot follow a lock built from a mutex and a condition.
void CRecursiveLock::Lock() ZUR_NO_THREAD_SAFETY_ANALYSIS {
    if (IsHeldByCurrentThread()) {
        ++m_depth;
        return;
    }
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_held || m_handOver) {
        const std::uint64_t ticket = m_nextTicket++;
        m_waitingSince.push_back(Clock::now());
        m_released.wait(guard, [&] { return m_front == ticket && !m_held; });
        m_waitingSince.pop_front();
        ++m_front;
        m_handOver = false;
    }
    m_held = true;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_depth = 1;
}

void CRecursiveLock::Unlock() ZUR_NO_THREAD_SAFETY_ANALYSIS {
    assert(IsHeldByCurrentThread() && "released by a thread that does not hold it");
    if (--m_depth > 0)
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_held = false;
        if (!m_waitingSince.empty() && Clock::now() - m_waitingSince.front() >= kPatience)
            m_handOver = true;
    }
    // Only the front waiter can take it; the others look and sleep again.
    m_released.notify_all();
}

std::size_t CRecursiveLock::WaitingThreads() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waitingSince.size();
}

} // namespace zur
