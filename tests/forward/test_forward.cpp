// The queue and the worker's cycle: order, ownership of the host's batch,
// the five-minute rule and the stop, on the embedded database.
#include "tests/forward/forward_fixture.h"

#include "extdb/extdb.h"
#include "settings/settings.h"

#include <memory>

using namespace kestotest;

namespace {

zurbase::Counters Counters() {
    return zurbase::GetCounters();
}

bool ConnectionOpen() {
    CExtDBLock lock;
    return g_extDB.hdbc != SQL_NULL_HDBC;
}

const zur::CDateTimeSpan kSecond = zur::CDateTimeSpan::FromSeconds(1);

} // namespace

TEST_F(CForwardTest, TwoBatchesPushedWhileTheWorkerWaitsAreWrittenInOneCycleInPushOrder) {
    // With the five-minute rule in force every cycle ends with a close, so a
    // second cycle would have had to open the connection again.
    zur::CPlatformClock::SetFixed(kSampleTime);
    CWorkerRun worker;
    zur::CPlatformClock::Advance(zur::CDateTimeSpan::FromParts(0, 0, 5, 0));
    CHostBatch first({MakeSample(30, kSampleTime, 1), MakeSample(10, kSampleTime, 2),
                      MakeSample(20, kSampleTime, 3)});
    CHostBatch second({MakeSample(5, kSampleTime, 4), MakeSample(40, kSampleTime, 5)});
    worker->PushBatch(first.Get());
    worker->PushBatch(second.Get());
    ASSERT_TRUE(WaitUntil([&] { return Count() == 5 && Counters().closes == 1; }));
    EXPECT_EQ(SensorsInInsertOrder(), (std::vector<std::string>{"30", "10", "20", "5", "40"}));
    EXPECT_EQ(Counters().openAttempts, 1u);
}

TEST_F(CForwardTest, WhatIsWrittenIsWhatTheBatchHeldDuringTheCall) {
    auto batch = std::make_unique<CHostBatch>(std::vector<SampleRecord>{
        MakeSample(1, kSampleTime, 1.5f, 10, 11), MakeSample(2, kSampleTime, 2.5f, 20, 22)});
    CWorkerRun worker;
    worker->PushBatch(batch->Get());
    // The host reuses its records and its array at once, then frees them.
    for (SampleRecord& r : batch->Records())
        r = MakeSample(99, kSampleTime, 9.5f, 99, 99);
    batch->Get()->samples.RemoveAll();
    batch.reset();
    ASSERT_TRUE(WaitForRow(2));
    EXPECT_EQ(m_db.Query("SELECT SENID, FACTV, STATE, TS FROM RTSQ ORDER BY SENID"),
              (std::vector<std::vector<std::string>>{{"1", "1.5", "10", "11"},
                                                     {"2", "2.5", "20", "22"}}));
}

TEST_F(CForwardTest, AnEmptyBatchMakesNoStatement) {
    // Against a database that refuses connections every statement is one
    // attempt to open it, so the attempts count the statements.
    UseSource(UnreachableDsn());
    CHostBatch empty({});
    CHostBatch after({MakeSample(1, kSampleTime, 1)});
    CWorkerRun worker;
    worker->PushBatch(empty.Get());
    worker->PushBatch(after.Get());
    // The one sample behind the empty batch: its query and its insert.
    ASSERT_TRUE(WaitUntil([] { return Counters().openAttempts >= 2; }));
    ASSERT_TRUE(worker.Stop());
    EXPECT_EQ(Counters().openAttempts, 2u);
}

TEST_F(CForwardTest, AHoleInTheHostsArrayIsSkipped) {
    CHostBatch batch({MakeSample(1, kSampleTime, 1), MakeSample(2, kSampleTime, 2)});
    batch.Get()->samples.SetAt(0, nullptr);
    batch.Get()->samples.Add(nullptr);
    CWorkerRun worker;
    worker->PushBatch(batch.Get());
    ASSERT_TRUE(WaitForRow(2));
    EXPECT_EQ(SensorsInInsertOrder(), std::vector<std::string>{"2"});
}

TEST_F(CForwardTest, FiveMinuteRuleFollowsTheWallClock) {
    zur::CPlatformClock::SetFixed(kSampleTime);
    CWorkerRun worker;
    std::int32_t sensor = 0;
    // A sample written, then another: the cycle that wrote the first one has
    // ended, five-minute check included, once the second one is in.
    auto twoCycles = [&] {
        for (int i = 0; i < 2; ++i) {
            CHostBatch batch({MakeSample(++sensor, kSampleTime, 1)});
            worker->PushBatch(batch.Get());
            ASSERT_TRUE(WaitForRow(sensor));
        }
    };

    twoCycles();
    zur::CPlatformClock::Advance(zur::CDateTimeSpan::FromParts(0, 0, 4, 59));
    twoCycles();
    EXPECT_EQ(Counters().closes, 0u);
    EXPECT_EQ(Counters().openAttempts, 1u);

    zur::CPlatformClock::Advance(kSecond);
    ASSERT_TRUE(WaitUntil([] { return Counters().closes == 1; }));
    // A cycle with nothing to write closes a connection that someone opened.
    ASSERT_NE(OpenExtDB(), 0);
    ASSERT_TRUE(WaitUntil([] { return Counters().closes == 2; }));

    // Clock set back to four minutes after the start: no more closing.
    zur::CPlatformClock::SetFixed(kSampleTime + zur::CDateTimeSpan::FromParts(0, 0, 4, 0));
    twoCycles();
    twoCycles();
    const std::uint64_t closes = Counters().closes;
    EXPECT_TRUE(ConnectionOpen());
    twoCycles();
    EXPECT_EQ(Counters().closes, closes);
    EXPECT_TRUE(ConnectionOpen());

    // Until the difference reaches five minutes again.
    zur::CPlatformClock::Advance(zur::CDateTimeSpan::FromParts(0, 0, 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return Counters().closes == closes + 1; }));
    EXPECT_FALSE(ConnectionOpen());
}

TEST_F(CForwardTest, StopEndsTheCurrentCycleAndLeavesTheRestUnwritten) {
    std::vector<SampleRecord> many;
    for (std::int32_t i = 0; i < 5000; ++i)
        many.push_back(MakeSample(1000 + i, kSampleTime, 1));
    CHostBatch current(many);
    CHostBatch queued1({MakeSample(1, kSampleTime, 1)});
    CHostBatch queued2({MakeSample(2, kSampleTime, 2)});
    CWorkerRun worker;
    worker->PushBatch(current.Get());
    ASSERT_TRUE(WaitUntil([&] { return Count() > 0; }));
    worker->PushBatch(queued1.Get());
    worker->PushBatch(queued2.Get());
    // Still inside the cycle when the stop comes.
    ASSERT_LT(Count(), 5000);
    ASSERT_TRUE(worker.Stop());
    EXPECT_EQ(Count(), 5000);
    EXPECT_FALSE(HasRow(1));
    EXPECT_FALSE(HasRow(2));
}

// With BATCHWRITE, a cycle that leaves at least a full chunk waiting is
// followed at once by the next; with less, and on the per-sample path, the
// worker waits its cycle's second. The database lock, held here, keeps the
// worker inside its first cycle while more samples are handed over; that
// cycle begins after a wait, with a few samples queued before the start.
TEST_F(CForwardTest, AFullChunkLeftWaitingStartsTheNextCycleAtOnceWhenBatched) {
    const struct {
        bool batched;
        std::int32_t handedOverDuring;
        bool atOnce;
    } cases[] = {{true, 3000, true}, {true, 999, false}, {false, 1500, false}};
    std::int32_t sensor = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.handedOverDuring) + (c.batched ? " batched" : ""));
        const long long before = Count();
        const auto samples = [&sensor](std::int32_t n) {
            std::vector<SampleRecord> records;
            for (std::int32_t i = 0; i < n; ++i)
                records.push_back(MakeSample(sensor++, kSampleTime, 1));
            return CHostBatch(std::move(records));
        };
        CWorkerRun worker(false, ModeSettings{.batchWrite = c.batched});
        {
            CExtDBLock held;
            CHostBatch first = samples(10);
            worker->PushBatch(first.Get());
            worker.Resume();
            // Taken by the cycle, which now waits for the lock to write them.
            ASSERT_TRUE(WaitUntil([&] { return worker->Snapshot().queuedMemory == 0; }));
            CHostBatch during = samples(c.handedOverDuring);
            worker->PushBatch(during.Get());
        }
        const long long all = before + 10 + c.handedOverDuring;
        ASSERT_TRUE(WaitUntil([&] { return Count() == all; }));
        const CExtDBThread::CycleCounts cycles = worker->Cycles();
        EXPECT_GE(cycles.afterWait, 1u);
        EXPECT_EQ(cycles.atOnce, c.atOnce ? 1u : 0u);
    }
}
