// The forwarding worker with store and forward on, against the test
// command's SQLite database: an unreachable database (a closed port, then the
// real source again), a stop while samples wait, the memory bound, the
// spool's limit, and rejections, which stay what they were.
#include "extdb/extdb.h"
#include "forward/spool.h"
#include "forward/status.h"
#include "settings/settings.h"
#include "tests/forward/forward_fixture.h"
#include "zurbase/zurbase_host.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kestotest {

namespace {

using namespace std::chrono_literals;

// Sample n: sensor 1 + n, one time, value n / 4.
SampleRecord Numbered(std::int64_t n) {
    return MakeSample(static_cast<std::int32_t>(1 + n), kSampleTime,
                      static_cast<float>(n % 4000) * 0.25f, 0, static_cast<std::int32_t>(n));
}

std::size_t CountOf(const std::vector<std::string>& messages, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}

std::vector<std::string> Numbers(std::int64_t from, std::int64_t to) {
    std::vector<std::string> out;
    for (std::int64_t n = from; n < to; ++n)
        out.push_back(std::to_string(1 + n));
    return out;
}

// The per-sample path, or BATCHWRITE's chunks.
class StoreForward : public CForwardTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CForwardTest::SetUp();
        Configure("");
        // The counters are the process's; each case counts from zero.
        for (auto* c :
             {&g_forwardStatus.handedOverBefore, &g_forwardStatus.written,
              &g_forwardStatus.filtered, &g_forwardStatus.rejected, &g_forwardStatus.retried,
              &g_forwardStatus.lost, &g_forwardStatus.dropped, &g_forwardStatus.outages})
            *c = 0;
    }
    // The settings file of the test: the source, store and forward on, and
    // `more` keys of [DATABASE].
    void Configure(const std::string& more) {
        const DsnInfo db = Dsn(kForwardBackend);
        m_host.WriteFile("KESTO.ini", "[ERRORDATA]\nSAVEDATA=0\n[DATABASE]\nSOURCENAME=" + db.dsn +
                                          "\nUSER=" + db.user + "\nPASSWORD=" + db.password +
                                          "\nSTOREFORWARD=1\n" +
                                          (GetParam() ? "BATCHWRITE=1\n" : "") + more);
        m_modes = LoadSettings();
        ASSERT_TRUE(m_modes.storeForward);
    }
    static void Reachable(bool yes) {
        CExtDBLock lock;
        UseSource(yes ? Dsn(kForwardBackend) : UnreachableDsn());
        CloseExtDB();
    }
    // Samples [from, to) in batches of `batch`.
    void Push(CExtDBThread* worker, std::int64_t from, std::int64_t to, int batch = 50) {
        for (std::int64_t n = from; n < to; n += batch) {
            std::vector<SampleRecord> records;
            for (std::int64_t k = n; k < std::min<std::int64_t>(to, n + batch); ++k)
                records.push_back(Numbered(k));
            CHostBatch host(std::move(records));
            worker->PushBatch(host.Get());
        }
    }
    std::uint64_t SpooledOnDisk() const {
        CSpool spool;
        EXPECT_TRUE(spool.Open(m_modes.spoolFilePath, 0)) << spool.LastError();
        return spool.Samples();
    }
    bool WaitForCount(long long n, std::chrono::milliseconds limit = 30s) const {
        return WaitUntil([&] { return Count() >= n; }, limit);
    }
    // The rows, in the order they were inserted; a chunk's set statements
    // insert its rows in an order of their own, so for them only which rows.
    std::vector<std::string> Written() const {
        std::vector<std::string> rows = SensorsInInsertOrder();
        if (GetParam())
            std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
                return std::stoll(a) < std::stoll(b);
            });
        return rows;
    }
    ModeSettings m_modes;
};

} // namespace

TEST_P(StoreForward, AnOutageKeepsTheSamplesInOrderAndIsReportedOnceAtEachEnd) {
    Reachable(false);
    CWorkerRun worker(true, m_modes);
    Push(worker.operator->(), 0, 300);
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(m_host.Messages(), "cannot be reached (SQLSTATE 08001)") == 1; }));
    const auto began = std::chrono::steady_clock::now();
    Push(worker.operator->(), 300, 600);
    std::this_thread::sleep_for(4s);
    // One connection per attempt, backing off: at 0, 1, 3 s (and 7 s).
    const std::uint64_t attempts = zurbase::GetCounters().openAttempts;
    EXPECT_LE(attempts, 4u) << "a connection storm";
    EXPECT_GE(attempts, 2u) << "no second attempt within 4 s";
    EXPECT_EQ(Count(), 0);
    Reachable(true);
    ASSERT_TRUE(WaitForCount(600));
    const auto recovered = std::chrono::steady_clock::now();
    EXPECT_EQ(Written(), Numbers(0, 600)) << "written in the order handed over";
    const auto messages = m_host.Messages();
    EXPECT_EQ(CountOf(messages, "cannot be reached"), 1u);
    ASSERT_EQ(CountOf(messages, "answers again after an outage of"), 1u);
    EXPECT_EQ(CountOf(messages, "Error SQL"), 0u) << "a transient failure is no sample's report";
    EXPECT_EQ(m_host.ErrorLog().find("Error SQL"), std::string::npos);
    const ForwardStatusSnapshot s = worker->Snapshot();
    EXPECT_EQ(s.handedOver, 600u);
    EXPECT_EQ(s.written, 600u);
    EXPECT_EQ(s.rejected, 0u);
    EXPECT_GE(s.retried, 1u);
    EXPECT_EQ(s.outages, 1u);
    EXPECT_FALSE(s.outageActive);
    EXPECT_EQ(s.queuedMemory + s.spooled, 0u);
    EXPECT_EQ(s.lastSqlState, "08001");
    // The outage's length as reported: at least the time the source was away.
    const std::string report =
        messages[1].find("answers again") != std::string::npos ? messages[1] : messages.back();
    const double said = std::atof(report.c_str() + report.find("outage of ") + 10);
    EXPECT_GE(said, std::chrono::duration<double>(recovered - began).count() - 2.0) << report;
}

TEST_P(StoreForward, ASampleTheDatabaseRejectsIsReportedAsBeforeAndNotRetried) {
    CWorkerRun worker(true, m_modes);
    // Every insert refused for what it is: a constraint of the table.
    ASSERT_TRUE(m_db.Exec("CREATE TRIGGER RTSQ_REFUSED BEFORE INSERT ON RTSQ "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    Push(worker.operator->(), 0, 3, 1);
    ASSERT_TRUE(WaitUntil([&] { return worker->Snapshot().rejected == 3; }));
    ASSERT_TRUE(m_db.Exec("DROP TRIGGER RTSQ_REFUSED"));
    Push(worker.operator->(), 3, 5, 1);
    ASSERT_TRUE(WaitForCount(2));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Written(), Numbers(3, 5)) << "rejected samples are not retried";
    const auto messages = m_host.Messages();
    // The insert's report per sample, as without the mode.
    EXPECT_EQ(CountOf(messages, "KESTO Error SQL: "), 3u);
    EXPECT_EQ(CountOf(messages, "cannot be reached"), 0u);
    const ForwardStatusSnapshot s = worker->Snapshot();
    EXPECT_EQ(s.outages, 0u);
    EXPECT_EQ(s.retried, 0u);
    EXPECT_EQ(s.written, 2u);
}

TEST_P(StoreForward, ATableThatIsNotThereIsAnOutageAndItsSamplesWait) {
    CWorkerRun worker(true, m_modes);
    // Every statement refused, and the probe that needs nothing but the
    // table too: no sample could be written, so none is to blame.
    {
        CExtDBLock lock;
        g_tablePrefix = "nosuchschema";
    }
    Push(worker.operator->(), 0, 3, 1);
    ASSERT_TRUE(WaitUntil([&] {
        return CountOf(m_host.Messages(),
                       "is set up so that no sample can be written (SQLSTATE ") == 1;
    }));
    {
        CExtDBLock lock;
        g_tablePrefix.clear();
    }
    Push(worker.operator->(), 3, 5, 1);
    ASSERT_TRUE(WaitForCount(5));
    EXPECT_EQ(Written(), Numbers(0, 5)) << "in the order handed over";
    const auto messages = m_host.Messages();
    EXPECT_EQ(CountOf(messages, "Error SQL: "), 0u) << "no sample reported on its own";
    EXPECT_EQ(CountOf(messages, "answers again"), 1u);
    const ForwardStatusSnapshot s = worker->Snapshot();
    EXPECT_EQ(s.outages, 1u);
    EXPECT_EQ(s.rejected, 0u);
    EXPECT_EQ(s.written, 5u);
}

TEST_P(StoreForward, AStopSpoolsWhatWaitsAndTheNextStartWritesItFirst) {
    Reachable(false);
    {
        CWorkerRun worker(true, m_modes);
        Push(worker.operator->(), 0, 1000, 100);
        ASSERT_TRUE(WaitUntil([&] { return worker->Snapshot().outages == 1; }));
        Push(worker.operator->(), 1000, 1500, 1);
    }
    EXPECT_EQ(SpooledOnDisk(), 1500u);
    EXPECT_NE(m_host.ErrorLog().find("1500 samples are kept in the spool"), std::string::npos)
        << m_host.ErrorLog();
    Reachable(true);
    CWorkerRun worker(true, m_modes);
    Push(worker.operator->(), 1500, 1600);
    ASSERT_TRUE(WaitForCount(1600));
    EXPECT_EQ(Written(), Numbers(0, 1600));
    EXPECT_EQ(worker->Snapshot().spooled, 0u);
}

TEST_P(StoreForward, MemoryStaysWithinSpoolMemoryWhileTheSpoolGrows) {
    Configure("SPOOLMEMORY=1\n");
    Reachable(false);
    CWorkerRun worker(true, m_modes);
    // 3.6 MB of records in batches of 100 (shared blocks of 64 KiB).
    constexpr std::int64_t kTotal = 75'000;
    for (std::int64_t n = 0; n < kTotal; n += 5'000) {
        Push(worker.operator->(), n, n + 5'000, 100);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(WaitUntil([&] {
        const ForwardStatusSnapshot s = worker->Snapshot();
        return s.queuedMemoryBytes <= (1u << 20) && s.spooled + s.queuedMemory == kTotal;
    })) << worker->Snapshot().queuedMemoryBytes
        << " bytes in memory";
    const ForwardStatusSnapshot held = worker->Snapshot();
    EXPECT_GT(held.spooled, static_cast<std::uint64_t>(kTotal) / 2);
    EXPECT_GT(held.oldestAgeSeconds, 0.0);
    Reachable(true);
    ASSERT_TRUE(WaitForCount(kTotal, 60s));
    EXPECT_EQ(Written(), Numbers(0, kTotal));
    const ForwardStatusSnapshot after = worker->Snapshot();
    EXPECT_EQ(after.spooled, 0u);
    EXPECT_EQ(after.written, static_cast<std::uint64_t>(kTotal));
}

TEST_P(StoreForward, AtSpoolLimitTheOldestGoAndAreCountedAndTheRestIsWritten) {
    Configure("SPOOLLIMIT=1\nSPOOLMEMORY=1\n");
    Reachable(false);
    CWorkerRun worker(true, m_modes);
    constexpr std::int64_t kTotal = 40'000; // 1.9 MB of records
    Push(worker.operator->(), 0, kTotal, 1000);
    ASSERT_TRUE(WaitUntil([&] { return worker->Snapshot().dropped > 0; }));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(m_host.Messages(), "reached SPOOLLIMIT") == 1; }));
    Reachable(true);
    const auto dropped = [&] { return static_cast<long long>(worker->Snapshot().dropped); };
    ASSERT_TRUE(WaitUntil([&] { return Count() > 0 && Count() == kTotal - dropped(); }, 60s));
    std::this_thread::sleep_for(1500ms);
    const long long lost = dropped();
    EXPECT_GT(lost, 0);
    EXPECT_LE(lost, kTotal - 20'000) << "more than the limit's worth went";
    EXPECT_EQ(Written(), Numbers(lost, kTotal)) << "the oldest are the ones dropped";
    // The recovery says how many the outage cost.
    EXPECT_EQ(
        CountOf(m_host.Messages(), std::to_string(lost) + " samples were dropped at SPOOLLIMIT"),
        1u)
        << m_host.ErrorLog();
}

// The status file without the mode: written at the start, every few seconds
// and at the stop, with what happened to the samples.
TEST_F(CForwardTest, TheStatusFileCountsWhatBecameOfTheSamplesWithoutTheMode) {
    const auto values = [&](const std::string& name) {
        return ParseStatusText(m_host.ReadFile(name));
    };
    const DsnInfo db = Dsn(kForwardBackend);
    const std::string settings = "[ERRORDATA]\nSAVEDATA=0\n[DATABASE]\nSOURCENAME=" + db.dsn +
                                 "\nUSER=" + db.user + "\nPASSWORD=" + db.password + "\n";
    m_host.WriteFile("KESTO.ini", settings + "[STATUS]\nFILE=counters.prom\n");
    ModeSettings modes = LoadSettings();
    for (auto* c : {&g_forwardStatus.handedOverBefore, &g_forwardStatus.written,
                    &g_forwardStatus.filtered, &g_forwardStatus.rejected, &g_forwardStatus.lost})
        *c = 0;
    {
        CWorkerRun worker(true, modes);
        ASSERT_TRUE(WaitUntil([&] { return !values("counters.prom").empty(); }))
            << "no file at the start";
        std::vector<SampleRecord> records;
        for (int i = 0; i < 13; ++i)
            records.push_back(MakeSample(100 + i, kSampleTime, 1.5f, i < 10 ? 0 : 3000));
        CHostBatch batch(std::move(records));
        worker->PushBatch(batch.Get());
        ASSERT_TRUE(WaitUntil([&] { return Count() == 10; }));
        // The database away: samples are lost, and counted.
        {
            CExtDBLock lock;
            UseSource(UnreachableDsn());
            CloseExtDB();
        }
        CHostBatch away({MakeSample(200, kSampleTime, 1), MakeSample(201, kSampleTime, 1)});
        worker->PushBatch(away.Get());
        ASSERT_TRUE(WaitUntil([&] { return g_forwardStatus.lost.load() == 2; }));
    }
    const auto v = values("counters.prom");
    using namespace kestometric;
    EXPECT_EQ(v.at(kHandedOver), "15");
    EXPECT_EQ(v.at(kWritten), "10");
    EXPECT_EQ(v.at(kFiltered), "3");
    EXPECT_EQ(v.at(kLost), "2");
    EXPECT_EQ(v.at(kRejected), "0");
    EXPECT_EQ(v.at(kStoreForward), "0");
    EXPECT_EQ(v.at(kQueuedMemory), "0");
    EXPECT_EQ(v.at(std::string(kLastError) + "{sqlstate=\"08001\"}"), "1");
    EXPECT_FALSE(m_host.ReadFile("kesto-status.prom").size()) << "written where it was not asked";

    // Samples still queued at the stop are released unwritten: lost, and so
    // in the last status already.
    for (auto* c : {&g_forwardStatus.handedOverBefore, &g_forwardStatus.written,
                    &g_forwardStatus.filtered, &g_forwardStatus.rejected, &g_forwardStatus.lost})
        *c = 0;
    {
        CWorkerRun worker(false, modes);
        CHostBatch queued({MakeSample(300, kSampleTime, 1), MakeSample(301, kSampleTime, 1),
                           MakeSample(302, kSampleTime, 1)});
        worker->PushBatch(queued.Get());
        worker.Resume();
        ASSERT_TRUE(worker.Stop());
    }
    const auto stopped = values("counters.prom");
    EXPECT_EQ(stopped.at(kHandedOver), "3");
    EXPECT_EQ(stopped.at(kWritten), "0");
    EXPECT_EQ(stopped.at(kLost), "3");
    EXPECT_EQ(g_forwardStatus.lost.load(), 3u) << "counted once";

    // An empty FILE writes none.
    m_host.WriteFile("KESTO.ini", settings + "[STATUS]\nFILE=\n");
    modes = LoadSettings();
    {
        CWorkerRun worker(true, modes);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(m_host.ReadFile(kDefaultStatusFileName).empty());
}

INSTANTIATE_TEST_SUITE_P(Path, StoreForward, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Batched" : "PerSample");
});

} // namespace kestotest
