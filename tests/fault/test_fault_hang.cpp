// A server that stops answering instead of going away: the plug-in's backend
// frozen with SIGSTOP, a postmaster that takes connections and never answers
// them, a table locked by another session. The host's threads must never
// wait on any of it; the login time-out of the host base library and the
// plug-in's statement time-out bound what the forwarding worker waits.
#include "host/zurbase.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>

using namespace faulttest;
using namespace kestotest;

namespace {

// The host base library's login time-out is process-wide; each test puts
// back the default.
struct CTimeoutDefaults {
    ~CTimeoutDefaults() { zurbase::SetLoginTimeout(5); }
};

class FaultHang : public ::testing::Test {
protected:
    void SetUp() override {
        ResetKestoTables(Backend::Postgres);
        InstallWriteAudit();
        m_host.WriteFile("KESTO.ini", PgSettingsFile());
        m_plugin = LoadPlugin();
        ASSERT_TRUE(m_plugin);
        // Our own set-up connections are gone, so every backend of the role
        // from here on is the plug-in's.
        ASSERT_TRUE(WaitFor([] { return CPgServer::Backends().empty(); }, 10s));
    }
    const PluginEntryPoints& Entry() const { return m_plugin->Entry(); }

    // Waits until everything pushed is in RTSQ, and checks that it came
    // once, unchanged.
    void ExpectAllWritten(const std::vector<CPushedBatch>& pushed) {
        const std::int64_t total = pushed.back().first + pushed.back().count;
        EXPECT_TRUE(WaitFor([&] { return RtsqCount() >= total; }, 30s))
            << RtsqCount() << " of " << total << " samples arrived";
        const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 1'000'000);
        EXPECT_EQ(static_cast<std::int64_t>(rows.size()), total);
        for (std::int64_t n = 0; n < total; ++n) {
            const auto it = rows.find({StreamSample(n).sensorId, StreamTimeText(n)});
            ASSERT_NE(it, rows.end()) << "sample " << n;
            EXPECT_EQ(std::strtod(it->second.c_str(), nullptr), StreamSample(n).value);
        }
        EXPECT_EQ(RepeatedWrites(), std::vector<std::string>{});
    }

    CTimeoutDefaults m_timeouts;
    CServerGuard m_guard;
    CHostEnvironment m_host;
    std::unique_ptr<CPluginLibrary> m_plugin;
};

} // namespace

TEST_F(FaultHang, FrozenBackendNeverHoldsTheHostAndTheWorkerRecovers) {
    Entry().ZURLibInit();
    std::vector<CPushedBatch> pushed;
    {
        CSampleStream stream(Entry().SaveRTDB, 5, 20ms);
        ASSERT_TRUE(WaitFor([] { return RtsqCount() > 0; }, 10s));
        const auto backends = CPgServer::Backends();
        ASSERT_EQ(backends.size(), 1u);
        m_guard.Freeze(backends[0]);
        // What was in flight when the backend stopped has settled after this.
        std::this_thread::sleep_for(500ms);
        const std::int64_t rowsWhenFrozen = RtsqCount();
        const auto from = Clock::now();
        std::this_thread::sleep_for(4s);
        const auto to = Clock::now();
        EXPECT_EQ(RtsqCount(), rowsWhenFrozen) << "the worker was not stuck: nothing was tested";
        // A liveness bound over some 200 calls, not a measurement of speed.
        EXPECT_GE(stream.CallsBetween(from, to), 150u);
        EXPECT_LT(stream.WorstCall(from, to), 100ms);
        m_guard.Thaw(backends[0]);
        std::this_thread::sleep_for(2s);
        stream.Stop();
        pushed = stream.Pushed();
    }
    ExpectAllWritten(pushed);
    EXPECT_EQ(ParseReports(m_host.Messages()).reports, 0u) << "a stall is not a failure";
    const auto exitBegin = Clock::now();
    Entry().ZURLibExit();
    EXPECT_LT(Clock::now() - exitBegin, 2s);
}

// A stopped postmaster still completes TCP handshakes from its listen queue,
// so only the login time-out ends an open. The driver hands the time-out to
// libpq, which sets its deadline in whole seconds of the wall clock and works
// out each wait afresh from the whole second it is in: when a second begins
// between the deadline and the last wait (the handshake and the startup
// packet lie between them), that wait is a second short. An open therefore
// gives up after more than seconds - 1 and at most about seconds; what the
// lower bound tells is that the time-out ended it, not a quick refusal.
TEST_F(FaultHang, LoginTimeoutBoundsAnOpenOnAFrozenPostmaster) {
    const DsnInfo pg = Dsn(Backend::Postgres);
    m_guard.Freeze(CPgServer::PostmasterPid());
    for (int seconds : {2, 4}) {
        zurbase::SetLoginTimeout(seconds);
        SQLHDBC hdbc = SQL_NULL_HDBC;
        const auto begin = Clock::now();
        EXPECT_EQ(OpenDatabase(pg.dsn, pg.user, pg.password, &hdbc), 0);
        const auto took = Clock::now() - begin;
        EXPECT_GT(took, std::chrono::seconds(seconds - 1));
        EXPECT_LT(took, std::chrono::seconds(seconds) + 2s);
        EXPECT_TRUE(hdbc == SQL_NULL_HDBC);
    }
    m_guard.Thaw(CPgServer::PostmasterPid());
    SQLHDBC hdbc = SQL_NULL_HDBC;
    EXPECT_EQ(OpenDatabase(pg.dsn, pg.user, pg.password, &hdbc), 1);
    CloseDatabase(&hdbc);
    EXPECT_NE(m_host.ErrorLog().find("timeout expired"), std::string::npos) << m_host.ErrorLog();
}

// Without a statement time-out the worker waits for a lock as long as it is
// held and loses nothing; with one, the statements that ran into it are
// rejected and reported, and the worker goes on.
TEST_F(FaultHang, StatementTimeoutTradesWaitingForReportedLosses) {
    for (int queryTimeout : {0, 1}) {
        SCOPED_TRACE("statement time-out " + std::to_string(queryTimeout) + " s");
        ResetKestoTables(Backend::Postgres);
        InstallWriteAudit();
        m_host.ClearMessages();
        m_host.WriteFile("KESTO.ini",
                         PgSettingsFile() + "QUERYTIMEOUT=" + std::to_string(queryTimeout) + "\n");
        Entry().ZURLibInit();
        std::vector<CPushedBatch> pushed;
        {
            CSampleStream stream(Entry().SaveRTDB, 5, 20ms);
            ASSERT_TRUE(WaitFor([] { return RtsqCount() > 0; }, 10s));
            std::thread holder([] {
                CPgServer::Psql("BEGIN; LOCK TABLE rtsq IN ACCESS EXCLUSIVE MODE; "
                                "SELECT pg_sleep(3); COMMIT");
            });
            EXPECT_TRUE(WaitFor(
                [] {
                    return CPgServer::Psql("SELECT count(*) FROM pg_locks WHERE relation = "
                                           "'rtsq'::regclass AND mode = 'AccessExclusiveLock' "
                                           "AND granted") == "1";
                },
                5s));
            holder.join();
            std::this_thread::sleep_for(1500ms);
            stream.Stop();
            pushed = stream.Pushed();
        }
        const std::int64_t total = pushed.back().first + pushed.back().count;
        if (queryTimeout == 0) {
            ExpectAllWritten(pushed);
            EXPECT_EQ(ParseReports(m_host.Messages()).reports, 0u);
        } else {
            const CReported reported = ParseReports(m_host.Messages());
            EXPECT_GT(reported.reports, 0u);
            EXPECT_NE(m_host.ErrorLog().find("57014"), std::string::npos)
                << "rejections should be cancellations by the statement time-out";
            EXPECT_TRUE(WaitFor(
                [&] {
                    return !RtsqRows(StreamSample(total - 1).sensorId,
                                     StreamSample(total - 1).sensorId + 1)
                                .empty();
                },
                30s));
            const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 1'000'000);
            for (std::int64_t n = 0; n < total; ++n) {
                const RowKey key{StreamSample(n).sensorId, StreamTimeText(n)};
                EXPECT_TRUE(rows.count(key) || reported.samples.count(key))
                    << "sample " << n << " neither written nor reported";
            }
            EXPECT_EQ(RepeatedWrites(), std::vector<std::string>{});
        }
        Entry().ZURLibExit();
    }
}
