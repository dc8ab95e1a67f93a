// How a run ends: Stop from the progress window, shutdown, an empty list,
// and what is left of earlier runs.
#include "tests/export/export_harness.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace kestotest;

namespace {

class ExportControl : public ExportWorkerTest {
protected:
    // One sample in every slice of 10:00 to 13:00, for both stations.
    void AddSampleEveryHour() {
        for (const char* time :
             {"2024-03-01 10:30:00", "2024-03-01 11:30:00", "2024-03-01 12:30:00"}) {
            AddHistory(1, 101, time, 1.5f);
            AddHistory(2, 201, time, 2.5f);
        }
    }
    std::vector<std::string> ExportedTimes() {
        std::vector<std::string> times;
        for (const RtsqRow& r : Rows())
            times.push_back(std::to_string(r.senId) + " " + r.time);
        return times;
    }
    bool PostStop() { return zur::PostThreadMessage(m_worker->m_nThreadID, WM_EXPORT_STOP, 0, 0); }
};

const std::vector<SliceCall> kFirstSliceOnly = {{1, "2024-03-01 10:00:00", "2024-03-01 11:00:00"}};

} // namespace

TEST_P(ExportControl, StopEndsTheRunAfterTheSliceUnderWay) {
    AddSampleEveryHour();
    m_worker->HoldSlice(1);
    BeginRun({1, 2}, At(10), At(13));
    ASSERT_TRUE(m_worker->WaitUntilHeld());
    ASSERT_TRUE(PostStop());
    m_worker->Release();
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(1));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(m_worker->Slices(), kFirstSliceOnly);
    // The slice begun before the stop was written whole; nothing after it.
    EXPECT_EQ(ExportedTimes(), std::vector<std::string>{"7001 2024-03-01 10:30:00"});
    EXPECT_TRUE(m_worker->m_stationIds.empty());
    EXPECT_EQ(m_worker->m_stationIds.capacity(), 0u);
}

TEST_P(ExportControl, StopLeftFromAnEarlierRunDoesNotEndTheNext) {
    // Stop pressed twice: the first ends this run, the second stays queued.
    m_worker->HoldSlice(1);
    BeginRun({1}, At(10), At(13));
    ASSERT_TRUE(m_worker->WaitUntilHeld());
    ASSERT_TRUE(PostStop());
    ASSERT_TRUE(PostStop());
    m_worker->Release();
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(1));
    ASSERT_TRUE(WaitUntilIdle());
    // And one more pressed in the moment the run ended.
    ASSERT_TRUE(PostStop());

    m_worker->ForgetSlices();
    BeginRun({1}, At(10), At(13));
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(3));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(m_worker->Slices().size(), 3u);
}

TEST_P(ExportControl, EmptyStationListEndsAtOnce) {
    BeginRun({}, At(10), At(13));
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(0));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(m_worker->Slices().empty());
}

TEST_P(ExportControl, ShutdownWhileIdleEndsTheThreadAtOnce) {
    // The idle worker waits without a time-out: it stays, until an event
    // wakes it.
    EXPECT_EQ(m_worker->WaitForEnd(100), zur::kWaitTimeout);
    EXPECT_TRUE(m_worker->StopThread());
    EXPECT_EQ(m_worker->WaitForEnd(0), zur::kWaitObject0);
    EXPECT_FALSE(m_worker->m_hStopEvent);
    EXPECT_FALSE(m_worker->m_hStartEvent);
    zur::Message m;
    EXPECT_FALSE(zur::PeekThreadMessage(m, 0, 0, false)) << "nothing is posted";
}

TEST_P(ExportControl, ShutdownDuringARunEndsItAfterTheSliceWithDonePostedFirst) {
    AddSampleEveryHour();
    m_worker->HoldSlice(1);
    BeginRun({1, 2}, At(10), At(13));
    ASSERT_TRUE(m_worker->WaitUntilHeld());
    bool stopped = false;
    std::thread shutdown([&] { stopped = m_worker->StopThread(); });
    // The stop event stays set once set: waiting for it here takes nothing
    // from the worker.
    ASSERT_EQ(zur::WaitForSingleObject(*m_worker->m_hStopEvent, 10000), zur::kWaitObject0);
    m_worker->Release();
    shutdown.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(m_worker->WaitForEnd(0), zur::kWaitObject0);
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(1));
    EXPECT_FALSE(g_exportBusy.load());
    EXPECT_EQ(m_worker->Slices(), kFirstSliceOnly);
    EXPECT_EQ(ExportedTimes(), std::vector<std::string>{"7001 2024-03-01 10:30:00"});
}

INSTANTIATE_TEST_SUITE_P(Backends, ExportControl, ::testing::Values(Backend::Sqlite),
                         BackendParamName);

// Events the system could not make: the thread's wait fails at once, every
// time. It must end rather than spin, so that shutdown finds it ended.
TEST(ExportWorkerWithoutEvents, ThreadEndsInsteadOfSpinning) {
    // Made once while descriptors are to be had: a sanitizer's first check
    // of a type's objects needs descriptors of its own.
    static_cast<void>(std::make_unique<COutLocalDataThread>());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The two lowest free descriptors: the thread object's own events take
    // them, and the worker's two events then find none below the limit.
    const int a = ::open("/dev/null", O_RDONLY);
    const int b = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::close(a);
    ::close(b);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(std::max(a, b) + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto worker = std::make_unique<COutLocalDataThread>();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(worker->m_hStopEvent->IsValid());
    ASSERT_FALSE(worker->m_hStartEvent->IsValid());

    worker->m_bAutoDelete = false;
    ASSERT_TRUE(worker->CreateThread(zur::kCreateSuspended));
    worker->ResumeThread();
    if (worker->WaitForEnd(5000) != zur::kWaitObject0) {
        ADD_FAILURE() << "the worker spins in its failed wait";
        static_cast<void>(worker.release()); // cannot be joined
        return;
    }
    EXPECT_TRUE(worker->StopThread());
}
