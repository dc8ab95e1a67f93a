// Memory exhausted while PushBatch copies. No real allocator can be made to
// fail on one call, so this binary replaces the non-throwing operator new,
// which the copy uses, with one that refuses on demand on the calling thread.
#include "tests/forward/forward_fixture.h"

#include <atomic>
#include <new>

namespace {

thread_local bool t_refuseNothrowNew = false;
std::atomic<int> g_refused{0};

// Refuses every non-throwing allocation of this thread while it lives.
class CExhaustedMemory {
public:
    CExhaustedMemory() { t_refuseNothrowNew = true; }
    ~CExhaustedMemory() { t_refuseNothrowNew = false; }
    CExhaustedMemory(const CExhaustedMemory&) = delete;
    CExhaustedMemory& operator=(const CExhaustedMemory&) = delete;
};

} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_refuseNothrowNew) {
        ++g_refused;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

using namespace kestotest;

TEST_F(CForwardTest, ABatchThatCannotBeCopiedIsNotQueuedAndTheQueueStaysAsItWas) {
    std::vector<SampleRecord> large;
    for (std::int32_t i = 0; i < 1000; ++i)
        large.push_back(MakeSample(5000 + i, kSampleTime, 1));
    CHostBatch lost1({MakeSample(1, kSampleTime, 1)});
    CHostBatch kept1({MakeSample(2, kSampleTime, 2)});
    CHostBatch lost2(large);
    CHostBatch kept2({MakeSample(3, kSampleTime, 3)});
    CWorkerRun worker(false);
    {
        // The first copy of a new worker needs memory of its own.
        CExhaustedMemory exhausted;
        worker->PushBatch(lost1.Get());
    }
    worker->PushBatch(kept1.Get());
    {
        // A large batch does not fit behind the small copy already queued.
        CExhaustedMemory exhausted;
        worker->PushBatch(lost2.Get());
    }
    worker->PushBatch(kept2.Get());
    EXPECT_EQ(g_refused.load(), 2);
    worker.Resume();
    ASSERT_TRUE(WaitForRow(3));
    EXPECT_EQ(SensorsInInsertOrder(), (std::vector<std::string>{"2", "3"}));
}
