#include "platform/core/sync.h"

#include <gtest/gtest.h>
#include <thread>

using namespace zur;

TEST(Events, ManualResetStaysSetUntilReset) {
    CEvent e(true, false);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    e.Set();
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    e.Reset();
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
}

TEST(Events, AutoResetReleasesOneWaitPerSet) {
    CEvent e(false, true);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    e.Set();
    e.Set(); // a second set before a wait is the same one signal
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
}

TEST(Events, TwoObjectWaitPrefersTheFirstAndConsumesOnlyTheWinner) {
    CEvent stop(true, true);
    CEvent start(false, true);
    EXPECT_EQ(WaitForTwoObjects(stop, start, 0), kWaitObject0);
    // The auto-reset second event was not taken by the wait that the first won.
    stop.Reset();
    EXPECT_EQ(WaitForTwoObjects(stop, start, 0), kWaitObject0 + 1);
    EXPECT_EQ(WaitForTwoObjects(stop, start, 20), kWaitTimeout);
}

TEST(Events, SetFromAnotherThreadWakesAnInfiniteWait) {
    CEvent e(false, false);
    std::thread t([&] { e.Set(); });
    EXPECT_EQ(WaitForSingleObject(e, kInfinite), kWaitObject0);
    t.join();
}

TEST(Events, OneSetOfAnAutoResetEventWakesExactlyOneOfManyWaiters) {
    CEvent e(false, false);
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, 300) == kWaitObject0)
                ++woke;
        });
    e.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woke.load(), 1);
}

TEST(Locks, RecursiveLockCanBeTakenAgainByItsHolder) {
    CRecursiveLock lock;
    lock.Lock();
    lock.Lock();
    std::atomic<bool> otherGotIt{false};
    std::thread t([&] {
        lock.Lock();
        otherGotIt = true;
        lock.Unlock();
    });
    lock.Unlock();
    EXPECT_FALSE(otherGotIt.load()); // still held once
    lock.Unlock();
    t.join();
    EXPECT_TRUE(otherGotIt.load());
}

TEST(Locks, RecursiveLockKnowsWhetherTheCallingThreadHoldsIt) {
    CRecursiveLock lock;
    EXPECT_FALSE(lock.IsHeldByCurrentThread());
    lock.Lock();
    lock.Lock();
    lock.Unlock();
    EXPECT_TRUE(lock.IsHeldByCurrentThread()); // still once
    bool otherSees = true;
    std::thread([&] { otherSees = lock.IsHeldByCurrentThread(); }).join();
    EXPECT_FALSE(otherSees);
    lock.Unlock();
    EXPECT_FALSE(lock.IsHeldByCurrentThread());
}

// A holder that lets go and asks again at once, as a worker does statement by
// statement, comes after the threads that have waited the lock's patience,
// and they get it in the order in which they asked.
TEST(Locks, RecursiveLockGoesToThreadsThatWaitedItsPatienceInTheirOrder) {
    CRecursiveLock lock;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        lock.Lock();
        std::vector<int> order; // written under the lock
        std::vector<std::thread> waiters;
        for (int w = 1; w <= 3; ++w) {
            waiters.emplace_back([&, w] {
                lock.Lock();
                order.push_back(w);
                lock.Unlock();
            });
            while (lock.WaitingThreads() < static_cast<std::size_t>(w))
                std::this_thread::yield();
        }
        std::this_thread::sleep_for(CRecursiveLock::kPatience + std::chrono::milliseconds(10));
        lock.Unlock();
        lock.Lock();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        lock.Unlock();
        for (auto& t : waiters)
            t.join();
    }
}
