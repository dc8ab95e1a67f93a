/*
 * Tracks one outage at a time, from its first failure to the next success, and spaces the attempts
 * between.
 */
#include "forward/outage.h"

#include <algorithm>

bool COutageState::Fail(Clock::time_point now) {
    const bool starts = !m_inOutage;
    if (starts) {
        m_inOutage = true;
        m_began = now;
        m_failures = 0;
        m_delay = kFirstDelay;
    } else if (now - m_began >= kSteadyFor) {
        // Failures after the first minute give waits of 2, 4, 8, 16, then 30 s.
        m_delay = std::min<Clock::duration>(m_delay * 2, kLongestDelay);
    }
    ++m_failures;
    m_nextAttempt = now + m_delay;
    return starts;
}

std::optional<COutageState::Clock::duration> COutageState::Succeed(Clock::time_point now) {
    if (!m_inOutage)
        return std::nullopt;
    m_inOutage = false;
    m_delay = {};
    return now - m_began;
}
