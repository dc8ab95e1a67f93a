// Batched forwarding while host threads push and another writer (as the
// export worker does) runs its own statements on the shared connection:
// every sample of both is written, none twice.
#include "tests/batch/batch_fixture.h"

#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
#include "settings/settings.h"
#include "tests/support/samples.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

using namespace kestotest;

namespace {

// Four threads push 4 * 20 * 150 = 12,000 samples and the other writer adds 600 rows, so with the
// marker the table must end at 12,601.
constexpr int kThreads = 4;
constexpr int kBatchesPerThread = 20;
constexpr int kSamplesPerBatch = 150;
constexpr int kExported = 600;

const zur::CDateTime kBase = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

} // namespace

TEST_F(CBatchTest, ForwardingInChunksLetsAnotherWriterInBetween) {
    MakeTable(true);
    {
        // The block ends before the worker starts, so the lock is free again by the time either
        // writer needs it.
        CExtDBLock lock;
        g_tablePrefix = m_prefix;
    }
    const BatchWriteCounts before = GetBatchWriteCounts();
    auto* worker = new CExtDBThread(ModeSettings{.batchWrite = true});
    // Created suspended so that m_bAutoDelete is cleared before the thread can run: the test
    // itself calls StopThread and delete at the end and needs the object until then.
    ASSERT_TRUE(worker->CreateThread(zur::kCreateSuspended, 0));
    worker->m_bAutoDelete = false;
    worker->ResumeThread();

    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int b = 0; b < kBatchesPerThread; ++b) {
                std::vector<SampleRecord> records;
                // Sensor and time never repeat: threads are 1000 sensors apart, batches one second
                // apart, and the highest sensor here, 3149, stays below the export's 500000. Each
                // sample therefore needs a row of its own.
                for (int s = 0; s < kSamplesPerBatch; ++s)
                    records.push_back(MakeSample(t * 1000 + s,
                                                 kBase + zur::CDateTimeSpan::FromSeconds(b),
                                                 static_cast<float>(b), 0, b));
                CHostBatch batch(records);
                worker->PushBatch(batch.Get());
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    // The export's way: one SaveRTSQ after the other, each under the lock.
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kExported; ++i)
            SaveRTSQ(500000 + i, kBase, 2.5f, 2, 0, i);
    });
    for (auto& t : threads)
        t.join();
    // Pushed only after every producer is joined, so nothing is queued behind it and its row tells
    // that the worker has reached the end.
    CHostBatch last({Marker(0)});
    worker->PushBatch(last.Get());
    const std::string marker =
        "SELECT COUNT(*) FROM " + Table() + " WHERE SENID=" + std::to_string(Marker(0).sensorId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Running out of time does not fail here; the counts below do that.
    while (m_db.Count(marker) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(worker->StopThread());
    delete worker;

    EXPECT_EQ(m_db.Count("SELECT COUNT(*) FROM " + Table()),
              kThreads * kBatchesPerThread * kSamplesPerBatch + kExported + 1);
    // Sample i was saved with sensor 500000 + i and TS i, so 500007 must carry 7.
    EXPECT_EQ(m_db.Count("SELECT COUNT(*) FROM " + Table() + " WHERE SENID >= 500000 AND " +
                         "SENID < 500000 + " + std::to_string(kExported) +
                         " AND TS = SENID - 500000"),
              kExported);
    EXPECT_GT(GetBatchWriteCounts().written, before.written);
    EXPECT_TRUE(m_host.Messages().empty());
}
