#include "forward/aide.h"

#include "forward/extdb_thread.h"
#include "forward/status.h"
#include "forward/store_forward.h"

#include <chrono>

CForwardAide::CForwardAide(CExtDBThread& worker) : m_worker(worker), m_thread([this] { Loop(); }) {}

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
    do {
        try {
            if (CStoreForward* sf = m_worker.StoreForward())
                sf->SpoolTick();
            if (Clock::now() >= nextStatus) {
                m_worker.WriteStatus();
                nextStatus = Clock::now() + period;
            }
        } catch (...) {
            // Memory ran out on the way: the next tick tries again.
        }
    } while (zur::WaitForSingleObject(m_stop, kTickMs) == zur::kWaitTimeout);
}
