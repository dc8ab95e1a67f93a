// The forwarding worker's helper thread. The worker can be inside one
// statement for as long as the statement time-out allows (or, against a
// server whose processes are stopped, until they go on); meanwhile the helper
// keeps the queue's memory bounded by moving what waits to the spool (store
// and forward on), and writes the status file every few seconds.
#pragma once

#include "platform/core/sync.h"

#include <functional>
#include <thread>

class CStoreForward;

class CForwardAide {
public:
    // Milliseconds between two looks at the queue: with the age rule of the
    // spool, what waits in memory during an outage is at most about this
    // much younger than the rule's age. The queue crossing SPOOLMEMORY wakes
    // the helper before.
    static constexpr unsigned kTickMs = 250;

    // Starts the thread, which moves blocks to the spool of `storeForward`
    // (when not null) and calls `writeStatus` (when set) every few seconds;
    // throws when it cannot be started.
    CForwardAide(CStoreForward* storeForward, std::function<void()> writeStatus);
    // Stops the thread and waits for it: it ends after the spool write or
    // status write it is in.
    ~CForwardAide();
    CForwardAide(const CForwardAide&) = delete;
    CForwardAide& operator=(const CForwardAide&) = delete;

private:
    void Loop() noexcept;

    CStoreForward* const m_storeForward;
    const std::function<void()> m_writeStatus;
    zur::CEvent m_stop{true, false};
    std::thread m_thread;
};
