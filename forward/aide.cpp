#include "forward/aide.h"

#include "forward/status.h"
#include "forward/store_forward.h"

#include <chrono>
#include <utility>

CForwardAide::CForwardAide(CStoreForward* storeForward, std::function<void()> writeStatus)
    : m_storeForward(storeForward), m_writeStatus(std::move(writeStatus)),
      m_thread([this] { Loop(); }) {}

CForwardAide::~CForwardAide() {
    m_stop.Set();
    if (m_thread.joinable())
        m_thread.join();
}

void CForwardAide::Loop() noexcept {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::seconds(kStatusPeriodSeconds);
    // The first file at once: an operator sees the plug-in running.
    auto nextStatus = Clock::now();
    for (;;) {
        bool more = false;
        try {
            if (m_storeForward)
                more = m_storeForward->SpoolTick();
            if (m_writeStatus && Clock::now() >= nextStatus) {
                m_writeStatus();
                nextStatus = Clock::now() + period;
            }
        } catch (...) {
            // Memory ran out on the way: the next tick tries again.
        }
        // Woken early when the queue crosses SPOOLMEMORY, and not waiting at
        // all while a burst leaves more to move than one tick moves.
        const std::uint32_t wait = more ? 0 : kTickMs;
        const std::uint32_t woke =
            m_storeForward ? zur::WaitForTwoObjects(m_stop, m_storeForward->Overflow(), wait)
                           : zur::WaitForSingleObject(m_stop, wait);
        if (woke != zur::kWaitTimeout && woke != zur::kWaitObject0 + 1)
            return;
    }
}
