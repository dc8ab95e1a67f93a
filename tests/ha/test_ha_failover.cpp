// The plug-in on a data source that names a primary and its synchronous
// standby, while a failover manager's steps run under a numbered stream: the
// primary stopped at once (-m immediate), the standby promoted and freed of
// the standby it no longer has, and later the old primary rebuilt as the new
// standby with synchronous replication back on. Afterwards the new primary
// holds every written sample once with its values and the rebuilt standby
// holds the same; what is missing was handed over while no server took
// writes. With store and forward nothing is missing: the cluster suites
// (test_ha_clusters) show that on Patroni and Galera.
#include "tests/ha/ha_support.h"

#include <gtest/gtest.h>

using namespace faulttest;
using namespace hatest;

namespace {

constexpr auto kForwardLead = 2s;
constexpr auto kPollSlack = 500ms;
constexpr std::int32_t kStreamEnd = kStreamSensorBase + 10'000'000;
// How long the failover manager takes to notice the primary gone. Longer
// than the worker's cycle, so that the stream surely meets the time in which
// no server takes writes.
constexpr int kDetectMs = 1500;

struct CMode {
    const char* id;
    const char* name;
    const char* settings;
};

// Store and forward through a failover is the cluster suites' (test_ha_clusters,
// on Patroni and Galera); this pair shows what a failover costs without it.
const CMode kModes[] = {
    {"PerSample", "per-sample, without store and forward", ""},
};

class HaFailover : public ::testing::TestWithParam<CMode> {};

} // namespace

TEST_P(HaFailover, EverySampleIsOnTheNewPrimaryOnceOrWasHandedOverWhileNoServerTookWrites) {
    const CMode mode = GetParam();
    CHaGuard guard;
    ResetTablesWithAudit();
    kestotest::CHostEnvironment host;
    host.WriteFile("KESTO.ini", HaSettingsFile(mode.settings));
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();

    const std::string oldPrimary = CHaPair::PrimaryAddress();
    COutageLog outages;
    std::vector<CPushedBatch> pushed;
    double stopWall = 0;
    long serverFailoverMs = 0;
    {
        // 500 samples a second, in batches of 10.
        CSampleStream stream(entry.SaveRTDB, 10, 20ms);
        std::this_thread::sleep_for(3s);
        const auto begin = Clock::now();
        stopWall = WallNow();
        const CStepResult failover = CHaPair::Step("failover " + std::to_string(kDetectMs));
        // From here the promoted node takes writes without waiting.
        outages.Add({"primary stopped, standby promoted", begin, Clock::now()});
        serverFailoverMs = failover.ms.count("total_ms") ? failover.ms.at("total_ms") : 0;
        std::this_thread::sleep_for(4s);
        CHaPair::Step("rejoin");
        std::this_thread::sleep_for(3s);
        stream.Stop();
        pushed = stream.Pushed();
    }
    const std::string newPrimary = CHaPair::PrimaryAddress();
    ASSERT_NE(newPrimary, oldPrimary);
    ASSERT_FALSE(pushed.empty());
    const std::int64_t last = pushed.back().first + pushed.back().count - 1;
    const std::int32_t lastSensor = kStreamSensorBase + static_cast<std::int32_t>(last);
    EXPECT_TRUE(WaitFor([&] { return !hatest::RtsqRows(lastSensor, lastSensor + 1).empty(); }, 30s))
        << "the last sample never arrived";
    entry.ZURLibExit();

    const CReported reported = ParseReports(host.Messages());
    const auto rows = hatest::RtsqRows(kStreamSensorBase, kStreamEnd);
    const auto written = hatest::WriteTimes(kStreamSensorBase, kStreamEnd);
    const double worstLatency = WorstPushToWrite(pushed, written);
    // A sample meets the failover up to its push-to-write delay after it was
    // handed over.
    const auto lead = std::max<Clock::duration>(
        kForwardLead, std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(worstLatency) + kPollSlack));
    const kestotest::CStreamCheck check = kestotest::CheckStream(pushed, rows);
    const std::size_t total = check.handed, inDb = check.held;
    std::size_t reportedLost = 0, droppedWhileDown = 0;
    std::vector<std::string> lost;
    for (const std::int64_t n : check.missing) {
        const CPushedBatch& b = *BatchOf(pushed, n);
        if (outages.Meets(b.begin, b.end, lead, kPollSlack))
            ++(reported.samples.count({StreamSample(n).sensorId, StreamTimeText(n)})
                   ? reportedLost
                   : droppedWhileDown);
        else
            lost.push_back(std::to_string(n) + " pushed at " + std::to_string(Stamp(b.begin)));
    }
    const double firstOnNew = FirstWriteOn(newPrimary, kStreamSensorBase, kStreamEnd);
    const std::size_t missing = reportedLost + droppedWhileDown;
    std::printf(
        "[ha] %s: %zu samples handed over, %zu written, %zu missing (%.2f %%: %zu reported, "
        "%zu dropped unreported) while no server took writes; %zu rejection reports; "
        "worst push-to-write %.3f s\n",
        mode.name, total, inDb, missing,
        100.0 * static_cast<double>(missing) / static_cast<double>(total), reportedLost,
        droppedWhileDown, reported.reports, worstLatency);
    std::printf("[ha] %s: failover of the servers %ld ms; from the primary's stop to the first row "
                "on the new primary %.0f ms\n",
                mode.name, serverFailoverMs, (firstOnNew - stopWall) * 1e3);
    std::fflush(stdout);

    EXPECT_GT(firstOnNew, stopWall) << "nothing was written on the new primary";
    EXPECT_EQ(check.unexplained, 0u) << "rows that no handed-over sample explains";
    EXPECT_EQ(check.wrong, std::vector<std::string>{});
    EXPECT_GT(reported.reports + missing, 0u)
        << "the stream never met the failover: the scenario tested nothing";
    EXPECT_EQ(hatest::RepeatedWrites(), std::vector<std::string>{})
        << "rows written more than once";
    EXPECT_EQ(lost, std::vector<std::string>{}) << "missing though a server took writes; outages:\n"
                                                << outages.Describe();
    // The rebuilt node follows the new primary: it holds the same rows, once
    // it has replayed what it confirmed.
    const std::string count = CHaPair::Psql("SELECT count(*) FROM rtsq");
    EXPECT_TRUE(
        WaitFor([&] { return CHaPair::Psql("SELECT count(*) FROM rtsq", true) == count; }, 10s))
        << "the rebuilt standby does not hold the new primary's " << count << " rows";
}

INSTANTIATE_TEST_SUITE_P(Modes, HaFailover, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.id); });
