/*
 * Tests worker threads, their message queues and queue windows, with real threads and short waits.
 * A worker notes what it sees of itself, sets one event and blocks on another, so a test can
 * inspect it or post to it while it is certainly running. Once released, it drains its queue and
 * ends. Other tests attach the test's own thread to an object, which lets posting and reading
 * happen without a second thread.
 */
#include "platform/core/thread.h"

#include <gtest/gtest.h>

using namespace zur;

namespace {
class CWorker : public CWinThread {
public:
    bool InitInstance() override { return true; }
    int Run() override {
        ranOn = GetCurrentThreadObject();
        mainWindow = GetCurrentThreadMainWindow();
        // Set only after both fields are written, so a test that has waited for this event can
        // read them.
        started.Set();
        WaitForSingleObject(release, kInfinite);
        Message m;
        // The range 0 to 0 takes any number, and true removes what is found, so the loop ends once
        // the queue is empty.
        while (PeekThreadMessage(m, 0, 0, true))
            received.push_back(m.message);
        return 0;
    }
    CEvent started{true, false}, release{true, false};
    CWinThread* ranOn = nullptr;
    WindowHandle mainWindow = kNoWindow;
    std::vector<std::uint32_t> received;
};
} // namespace

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndKnowsItsObject) {
    CWorker w;
    // The worker is a local whose members are read after the thread ends, so it must not delete
    // itself.
    w.m_bAutoDelete = false;
    w.m_hMainWnd = 77;
    ASSERT_TRUE(w.CreateThread(kCreateSuspended));
    EXPECT_EQ(WaitForSingleObject(w.started, 50), kWaitTimeout);
    // The result is the suspend count before the call, 1 for a thread created suspended.
    EXPECT_EQ(w.ResumeThread(), 1u);
    EXPECT_EQ(WaitForSingleObject(w.started, 5000), kWaitObject0);
    EXPECT_EQ(w.ranOn, &w);
    EXPECT_EQ(w.mainWindow, 77u);
    EXPECT_EQ(w.WaitForEnd(20), kWaitTimeout);
    w.release.Set();
    EXPECT_EQ(w.WaitForEnd(5000), kWaitObject0);
}

TEST(Threads, MessagesPostedByIdArriveInOrderAndPeekFiltersByNumber) {
    CWorker w;
    w.m_bAutoDelete = false;
    ASSERT_TRUE(w.CreateThread(0));
    ASSERT_EQ(WaitForSingleObject(w.started, 5000), kWaitObject0);
    EXPECT_TRUE(PostThreadMessage(w.m_nThreadID, 3025, 0, 0));
    EXPECT_TRUE(PostThreadMessage(w.m_nThreadID, 3024, 1, 0));
    w.release.Set();
    ASSERT_EQ(w.WaitForEnd(5000), kWaitObject0);
    EXPECT_EQ(w.received, (std::vector<std::uint32_t>{3025, 3024}));
    // The thread has ended: its queue is gone.
    EXPECT_FALSE(PostThreadMessage(w.m_nThreadID, 3025, 0, 0));
}

TEST(Threads, PeekOneNumberLeavesTheOthersQueued) {
    CWinThread self;
    self.AttachToCurrentThread();
    ASSERT_TRUE(PostThreadMessage(self.m_nThreadID, 1, 0, 0));
    ASSERT_TRUE(PostThreadMessage(self.m_nThreadID, 3025, 9, 0));
    Message m;
    // Number 3024 lies between neither queued message, so this fails and must leave both 1 and
    // 3025 in place.
    EXPECT_FALSE(PeekThreadMessage(m, 3024, 3024, true));
    ASSERT_TRUE(PeekThreadMessage(m, 3025, 3025, true));
    EXPECT_EQ(m.wParam, 9u);
    EXPECT_FALSE(PeekThreadMessage(m, 3025, 3025, true));
    ASSERT_TRUE(PeekThreadMessage(m, 0, 0, true));
    EXPECT_EQ(m.message, 1u);
    self.DetachFromCurrentThread();
    EXPECT_EQ(GetCurrentThreadObject(), nullptr);
}

TEST(Threads, PostToAThreadWithoutQueueFails) {
    CWorker never; // no thread made
    EXPECT_FALSE(PostThreadMessage(never.m_nThreadID, 3025, 0, 0));
    EXPECT_FALSE(PostThreadMessage(kNoThreadId, 3025, 0, 0));
}

TEST(Windows, QueueWindowReceivesPostsUntilDestroyed) {
    CWinThread self;
    self.AttachToCurrentThread();
    CQueueWindow window;
    const WindowHandle h = window.Handle();
    ASSERT_NE(h, kNoWindow);
    EXPECT_TRUE(PostMessage(h, 3024, 5, 0));
    Message m;
    ASSERT_TRUE(GetThreadMessage(m, 1000));
    EXPECT_EQ(m.window, h);
    EXPECT_EQ(m.wParam, 5u);
    window.Destroy();
    EXPECT_FALSE(PostMessage(h, 3024, 6, 0));
    EXPECT_FALSE(PeekThreadMessage(m, 0, 0, false));
    // A new window never takes an old number.
    CQueueWindow other;
    EXPECT_NE(other.Handle(), h);
    self.DetachFromCurrentThread();
}
