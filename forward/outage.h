// The forwarding worker's view of the database while store and forward is
// on: answering, or in an outage that began with a transient failure and
// ends with the next write that succeeds. During an outage the worker tries
// again one connection at a time, waiting longer after each failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class COutageState {
public:
    using Clock = std::chrono::steady_clock;

    // The first wait after a failure is about one cycle of the worker, and
    // it stays that short for the first minute of an outage: a cluster's
    // failover (a new leader after the old one's lock ran out, a state
    // transfer) ends within that minute, and its first write should follow
    // within a second, not at the next point of a doubling back-off. After
    // the minute each further failure doubles the wait up to the longest: a
    // server that comes back is noticed within 30 s, and a server that stays
    // away costs one connection attempt per 30 s.
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kSteadyFor{60000};
    static constexpr std::chrono::milliseconds kLongestDelay{30000};

    // A transient failure at `now`; true when it starts an outage (report it
    // then, once).
    bool Fail(Clock::time_point now);
    // A write succeeded at `now`; the outage's length when this ended one
    // (report it then, once).
    std::optional<Clock::duration> Succeed(Clock::time_point now);

    bool InOutage() const { return m_inOutage; }
    // Whether the worker may try the database at `now`: always outside an
    // outage, and inside one once the current delay has passed since the last
    // failure.
    bool AttemptDue(Clock::time_point now) const { return !m_inOutage || now >= m_nextAttempt; }
    Clock::time_point NextAttempt() const { return m_nextAttempt; }
    Clock::duration Delay() const { return m_delay; }
    Clock::time_point Began() const { return m_began; }
    std::uint64_t Failures() const { return m_failures; }

private:
    bool m_inOutage = false;
    Clock::time_point m_began{};
    Clock::time_point m_nextAttempt{};
    Clock::duration m_delay{};
    std::uint64_t m_failures = 0;
};
