// Eight host threads hand over batches while the worker writes: every sample
// is written exactly once, and each thread's batches in the order it pushed
// them. Database triggers record every write, so that a sample written twice
// (an update over its own row) shows too.
#include "tests/forward/forward_fixture.h"

#include <latch>
#include <map>
#include <thread>

using namespace kestotest;

namespace {

constexpr int kThreads = 8;
constexpr int kBatchesPerThread = 40;
constexpr int kSamplesPerBatch = 25;
constexpr int kSamples = kThreads * kBatchesPerThread * kSamplesPerBatch;

// Thread t, batch b, sample s: sensor t * 1000 + s at b seconds after the base.
SampleRecord Sample(int t, int b, int s) {
    return MakeSample(t * 1000 + s, kSampleTime + zur::CDateTimeSpan::FromSeconds(b),
                      static_cast<float>(b), 0, b);
}

} // namespace

TEST_F(CForwardTest, EverySamplePushedFromEightThreadsIsWrittenOnceInEachThreadsOrder) {
    for (const char* sql :
         {"DROP TABLE IF EXISTS RTSQ_WRITES",
          "CREATE TABLE RTSQ_WRITES (SENID INTEGER, TS INTEGER)",
          "CREATE TRIGGER RTSQ_INSERTED AFTER INSERT ON RTSQ BEGIN INSERT INTO RTSQ_WRITES "
          "VALUES (NEW.SENID, NEW.TS); END",
          "CREATE TRIGGER RTSQ_UPDATED AFTER UPDATE ON RTSQ BEGIN INSERT INTO RTSQ_WRITES "
          "VALUES (NEW.SENID, NEW.TS); END"})
        ASSERT_TRUE(m_db.Exec(sql)) << sql;

    CWorkerRun worker;
    std::latch start(kThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int b = 0; b < kBatchesPerThread; ++b) {
                std::vector<SampleRecord> records;
                for (int s = 0; s < kSamplesPerBatch; ++s)
                    records.push_back(Sample(t, b, s));
                CHostBatch batch(records);
                worker->PushBatch(batch.Get());
                // Spread over a few of the worker's cycles, so that pushes
                // meet a worker that is taking the queue or writing.
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
        });
    }
    for (auto& h : hosts)
        h.join();
    // One batch more, pushed last: once it is in, everything before it is.
    CHostBatch last({MakeSample(999999, kSampleTime, 1)});
    worker->PushBatch(last.Get());
    ASSERT_TRUE(WaitUntil([&] { return HasRow(999999); }, std::chrono::seconds(120)));
    ASSERT_TRUE(worker.Stop());

    EXPECT_EQ(Count(), kSamples + 1);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM RTSQ_WRITES"), std::to_string(kSamples + 1));
    // Per sensor the batch number (TS) only grows in the order of writing.
    std::map<std::string, int> lastBatch;
    int outOfOrder = 0;
    for (const auto& row : m_db.Query("SELECT SENID, TS FROM RTSQ_WRITES ORDER BY rowid")) {
        const int b = std::stoi(row[1]);
        auto [it, fresh] = lastBatch.emplace(row[0], b);
        if (!fresh) {
            outOfOrder += b <= it->second;
            it->second = b;
        }
    }
    EXPECT_EQ(outOfOrder, 0);
}
