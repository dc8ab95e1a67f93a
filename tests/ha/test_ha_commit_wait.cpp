// A commit on a primary whose synchronous standby has gone waits until a
// standby confirms it. The plug-in's statement time-out (QUERYTIMEOUT) does
// not end that wait: psqlODBC turns it into the server's statement_timeout,
// which is no longer running while the commit waits. Only a cancel request, a
// standby that comes back, or the failover manager dropping
// synchronous_standby_names ends it. Either way the sample is written once
// and nothing is reported: after a cancel the server keeps the commit
// (locally, with a warning) and the statement succeeds. With store and
// forward as without it: the warning is no failure to try again.
#include "tests/ha/ha_support.h"

#include <gtest/gtest.h>

using namespace faulttest;
using namespace hatest;

namespace {

constexpr int kStatementTimeoutS = 2;

// The plug-in's backend that waits for a standby's confirmation; 0 if none.
int WaitingBackend() {
    return std::atoi(CHaPair::Psql("SELECT coalesce(min(pid), 0) FROM pg_stat_activity WHERE "
                                   "usename = 'kesto' AND wait_event = 'SyncRep'")
                         .c_str());
}

void Push(const PluginEntryPoints& entry, std::int64_t n) {
    kestotest::CHostBatch batch({StreamSample(n)});
    entry.SaveRTDB(batch.Get());
}

bool Arrived(std::int64_t n) {
    const std::int32_t sensor = StreamSample(n).sensorId;
    const auto rows = hatest::RtsqRows(sensor, sensor + 1);
    return rows.size() == 1 &&
           std::strtod(rows.begin()->second.c_str(), nullptr) == StreamSample(n).value;
}

class HaCommitWait : public ::testing::TestWithParam<const char*> {};

} // namespace

TEST_P(HaCommitWait,
       ACommitWaitingForAnAbsentStandbyOutlastsTheStatementTimeOutAndIsKeptOnRelease) {
    CHaGuard guard;
    ResetTablesWithAudit();
    kestotest::CHostEnvironment host;
    host.WriteFile(
        "KESTO.ini",
        HaSettingsFile("QUERYTIMEOUT=" + std::to_string(kStatementTimeoutS) + "\n" + GetParam()));
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();

    Push(entry, 0);
    ASSERT_TRUE(WaitFor([] { return Arrived(0); }, 10s));
    CHaPair::Step("standby stop");

    // Released by a cancel request: the one a client sends for a statement
    // that runs too long, here sent by the server's superuser because
    // nothing on the plug-in's side sends one.
    Push(entry, 1);
    int pid = 0;
    ASSERT_TRUE(WaitFor([&] { return (pid = WaitingBackend()) != 0; }, 10s))
        << "the commit did not wait for the standby";
    std::this_thread::sleep_for(std::chrono::seconds(kStatementTimeoutS + 1));
    EXPECT_EQ(WaitingBackend(), pid) << "the statement time-out ended the wait";
    EXPECT_FALSE(Arrived(1)) << "visible before a standby confirmed it";
    CHaPair::Psql("SELECT pg_cancel_backend(" + std::to_string(pid) + ")");
    EXPECT_TRUE(WaitFor([] { return Arrived(1); }, 10s)) << "the cancelled commit was not kept";

    // Released by the standby's return.
    Push(entry, 2);
    ASSERT_TRUE(WaitFor([] { return WaitingBackend() != 0; }, 10s));
    CHaPair::Step("standby start");
    EXPECT_TRUE(WaitFor([] { return Arrived(2); }, 10s));
    entry.ZURLibExit();

    const CReported reported = ParseReports(host.Messages());
    EXPECT_EQ(reported.reports, 0u) << "a sample whose commit was kept was reported";
    EXPECT_EQ(host.ErrorLog().find("Error SQL"), std::string::npos) << host.ErrorLog();
    EXPECT_EQ(hatest::RepeatedWrites(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, HaCommitWait, ::testing::Values("", "STOREFORWARD=1\n"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "Plain" : "StoreForward");
                         });
