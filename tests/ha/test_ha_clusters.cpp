// The plug-in with store and forward on the clusters an installation runs:
// three PostgreSQL nodes under Patroni through a multi-host data source, and
// three Galera nodes behind HAProxy. A numbered stream of 500 samples a
// second runs while the cluster fails over (a planned switchover, the
// leader's Patroni and postmaster killed, the active Galera node killed or
// shut down, several in one stream) and the failed node rejoins each time.
// Afterwards every sample handed over is in RTSQ once with its values, every
// node holds the same rows, and the first row after each failover came soon
// after the cluster itself had recovered.
#include "forward/status.h"
#include "tests/ha/cluster_support.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace faulttest;
using namespace clustertest;

namespace {

constexpr std::int32_t kStreamEnd = kStreamSensorBase + 10'000'000;
// The first row after a failover may follow the cluster's own recovery by
// this much at most: a reconnect attempt a second, and the backlog's first
// chunk.
constexpr double kFirstRowWithin = 5.0;

struct CCase {
    const char* id;
    const CCluster& (*cluster)();
    std::vector<const char*> steps;
    const char* keys;
};

const char* const kPerSample = "STOREFORWARD=1\n";
const char* const kBatched = "STOREFORWARD=1\nBATCHWRITE=1\n";

const CCase kCases[] = {
    {"PatroniSwitchoverPerSample", Patroni, {"switchover"}, kPerSample},
    {"PatroniSwitchoverBatched", Patroni, {"switchover"}, kBatched},
    {"PatroniKillPerSample", Patroni, {"kill"}, kPerSample},
    {"PatroniKillBatched", Patroni, {"kill"}, kBatched},
    // A kill right after a switchover: the script waits for Patroni to have
    // recorded a synchronous standby, without which no node may lead.
    {"PatroniThreeFailoversPerSample", Patroni, {"kill", "switchover", "kill"}, kPerSample},
    {"PatroniThreeFailoversBatched", Patroni, {"kill", "switchover", "kill"}, kBatched},
    {"GaleraKillPerSample", Galera, {"kill"}, kPerSample},
    {"GaleraKillBatched", Galera, {"kill"}, kBatched},
    {"GaleraShutdownPerSample", Galera, {"shutdown"}, kPerSample},
    {"GaleraShutdownBatched", Galera, {"shutdown"}, kBatched},
    {"GaleraTwoFailuresPerSample", Galera, {"kill", "shutdown"}, kPerSample},
    {"GaleraTwoFailuresBatched", Galera, {"kill", "shutdown"}, kBatched},
};

double Metric(const std::map<std::string, std::string>& status, const char* name) {
    const auto it = status.find(name);
    return it == status.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

// How a node names itself in the audit: Patroni's nodes by their address.
std::string AuditName(const CCluster& cluster, const std::string& node) {
    if (cluster.backend != kestotest::Backend::Postgres || node.size() < 2)
        return node;
    return "127.0.0." + node.substr(1);
}

struct CFailover {
    std::string what;
    double failedAt, recoveredAt;
    std::string failed;
};

class HaClusters : public ::testing::TestWithParam<CCase> {};

} // namespace

TEST_P(HaClusters, EverySampleArrivesOnceAndTheFirstRowFollowsTheClustersRecovery) {
    const CCase& c = GetParam();
    const CCluster& cluster = c.cluster();
    const CClusterControl control(cluster);
    CClusterGuard guard(cluster);
    ResetTablesWithAudit(cluster);
    kestotest::CHostEnvironment host;
    host.WriteFile("KESTO.ini", control.SettingsFile(c.keys));
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();

    std::vector<CFailover> failovers;
    std::vector<CPushedBatch> pushed;
    {
        // 500 samples a second, in batches of 10.
        CSampleStream stream(entry.SaveRTDB, 10, 20ms);
        std::this_thread::sleep_for(2s);
        for (const char* action : c.steps) {
            const CStep step = control.Step(action);
            ASSERT_FALSE(step.failed.empty()) << step.output;
            // Patroni: a new leader that takes writes; Galera: the survivors'
            // primary component without the node.
            const double recovered =
                step.At(cluster.backend == kestotest::Backend::Postgres ? "leader" : "view");
            failovers.push_back({action, step.At("action"), recovered, step.failed});
            std::this_thread::sleep_for(1s);
            control.Step("rejoin " + step.failed);
            std::this_thread::sleep_for(1s);
        }
        std::this_thread::sleep_for(1s);
        stream.Stop();
        pushed = stream.Pushed();
    }
    ASSERT_FALSE(pushed.empty());
    const std::int64_t last = pushed.back().first + pushed.back().count - 1;
    const std::int32_t lastSensor = kStreamSensorBase + static_cast<std::int32_t>(last);
    EXPECT_TRUE(
        WaitFor([&] { return !RtsqRows(cluster, lastSensor, lastSensor + 1).empty(); }, 30s))
        << "the last sample never arrived";
    entry.ZURLibExit();
    const auto status =
        ParseStatusText(kestotest::ReadWholeFile(host.Dir() + "/kesto-status.prom"));

    const kestotest::CStreamCheck check =
        kestotest::CheckStream(pushed, RtsqRows(cluster, kStreamSensorBase, kStreamEnd));
    std::map<std::int32_t, double> pushedAt;
    for (const CPushedBatch& b : pushed)
        for (int i = 0; i < b.count; ++i)
            pushedAt[StreamSample(b.first + i).sensorId] = b.wallEnd;
    const std::vector<CWrite> writes = Writes(cluster, kStreamSensorBase, kStreamEnd);
    std::map<std::int32_t, int> inserts;
    for (const CWrite& w : writes)
        inserts[w.sensor] += w.op == "INSERT" ? 1 : 0;
    std::vector<std::string> twice;
    for (const auto& [sensor, n] : inserts)
        if (n > 1)
            twice.push_back(std::to_string(sensor - kStreamSensorBase));

    // Each failover's figures: from the failure to the cluster's own
    // recovery, to the first row on another node, and to the last row of
    // the samples handed over before the recovery; and the rows written in
    // each second around it.
    for (const CFailover& f : failovers) {
        double firstRow = 0, lastHeld = 0;
        for (const CWrite& w : writes) {
            if (w.at > f.failedAt && w.node != AuditName(cluster, f.failed) && firstRow == 0)
                firstRow = w.at;
            const auto p = pushedAt.find(w.sensor);
            if (p != pushedAt.end() && p->second < f.recoveredAt && w.at > f.failedAt)
                lastHeld = std::max(lastHeld, w.at);
        }
        std::string rate;
        for (int t = -3; t < 30; ++t) {
            const auto n = std::count_if(writes.begin(), writes.end(), [&](const CWrite& w) {
                return w.at >= f.failedAt + t && w.at < f.failedAt + t + 1;
            });
            rate += " " + std::to_string(static_cast<long>(n));
        }
        std::printf("[cluster-figure] cluster=%s case=%s action=%s recovered_ms=%.0f "
                    "first_row_ms=%.0f last_held_ms=%.0f\n",
                    cluster.name, c.id, f.what.c_str(), (f.recoveredAt - f.failedAt) * 1e3,
                    (firstRow - f.failedAt) * 1e3, (lastHeld - f.failedAt) * 1e3);
        std::printf("[cluster-rate] cluster=%s case=%s action=%s from=-3 step=1 rows_per_s=%s\n",
                    cluster.name, c.id, f.what.c_str(), rate.c_str());
        EXPECT_GT(firstRow, f.failedAt) << f.what << ": no row after it";
        EXPECT_LT(firstRow - f.recoveredAt, kFirstRowWithin)
            << f.what << ": the first row came long after the cluster had recovered";
    }
    std::printf("[cluster] %s %s: %zu samples handed over, %zu in RTSQ; %.0f outages, %.0f "
                "retried, %.0f reconnects\n",
                cluster.name, c.id, check.handed, check.held, Metric(status, kestometric::kOutages),
                Metric(status, kestometric::kRetried), Metric(status, kestometric::kReconnects));
    std::fflush(stdout);

    EXPECT_GE(Metric(status, kestometric::kOutages), 1)
        << "the stream never met a failover: the case tested nothing";
    EXPECT_EQ(check.missing, std::vector<std::int64_t>{}) << "lost across the failover";
    EXPECT_EQ(check.wrong, std::vector<std::string>{});
    EXPECT_EQ(check.unexplained, 0u) << "rows that no handed-over sample explains";
    EXPECT_EQ(twice, std::vector<std::string>{}) << "samples inserted twice";
    EXPECT_EQ(ParseReports(host.Messages()).reports, 0u)
        << "the failover was reported as a sample's";
    EXPECT_EQ(Metric(status, kestometric::kLost), 0);
    EXPECT_EQ(Metric(status, kestometric::kDropped), 0);
    // The rejoined nodes hold the same rows, once they have applied them.
    const std::string where = " FROM RTSQ WHERE SENID >= " + std::to_string(kStreamSensorBase);
    for (const char* node : cluster.nodes)
        EXPECT_TRUE(WaitFor(
            [&] {
                return control.Sql(node, "SELECT COUNT(*)" + where) == std::to_string(check.held);
            },
            20s))
            << node << " holds " << control.Sql(node, "SELECT COUNT(*)" + where) << " rows, not "
            << check.held;
}

INSTANTIATE_TEST_SUITE_P(Cases, HaClusters, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.id); });
