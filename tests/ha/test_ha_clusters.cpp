// The plug-in with store and forward on the clusters an installation runs:
// three PostgreSQL nodes under Patroni through a multi-host data source, and
// three Galera nodes behind HAProxy. A numbered stream of 500 samples a
// second runs while the cluster fails over (a planned switchover, the
// leader's Patroni and postmaster killed, the active Galera node killed or
// shut down, several in one stream) and the failed node rejoins each time.
// Afterwards every sample handed over is in RTSQ once with its values, every
// node holds the same rows, and the first row after each failover came soon
// after the cluster itself had recovered. Beside the stream the host
// program replays a recorded file in the same mode through the same
// failovers: it follows the cluster with its own connection and exits 0 only
// once every sample of the file is written.
#include "forward/status.h"
#include "tests/e2e/e2e_support.h"
#include "tests/ha/cluster_support.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>

using namespace faulttest;
using namespace clustertest;

namespace {

constexpr std::int32_t kStreamEnd = kStreamSensorBase + 10'000'000;
// The first row after a failover may follow the cluster's own recovery by
// this much at most: a reconnect attempt a second, and the backlog's first
// chunk.
constexpr double kFirstRowWithin = 5.0;

struct CMode {
    const char* keys;
    // The recorded file zurhost replays: long enough that its writing is
    // still going on when the first failure comes (about three times what
    // the cluster writes in the mode before that, here), and no longer.
    long long patroniSamples, galeraSamples;
};
const CMode kPerSample{"STOREFORWARD=1\n", 30'000, 10'000};
const CMode kBatched{"STOREFORWARD=1\nBATCHWRITE=1\n", 400'000, 200'000};

struct CCase {
    const char* id;
    const CCluster& (*cluster)();
    std::vector<const char*> steps;
    CMode mode;
};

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

// The samples of WriteSampleFile() in RTSQ (the sensors below the stream's):
// how many rows, how many distinct samples (ts n for sample n), the lowest
// and highest, and how many rows do not carry their sample's sensor, time
// and values (the value n / 2 as the plug-in writes it: six significant
// digits).
std::string RecordedRows(const CCluster& cluster) {
    const bool pg = cluster.backend == kestotest::Backend::Postgres;
    const std::string bad =
        std::string("SENID <> 1 + TS % 1000 OR ABS(FACTV * 2 - TS) > TS * 0.00001 OR STATE <> 0 OR "
                    "TIME <> ") +
        (pg ? "TIMESTAMP '2024-03-01 00:00:00' + (TS / 1000) * INTERVAL '1 second'"
            : "TIMESTAMPADD(SECOND, TS DIV 1000, '2024-03-01 00:00:00')");
    kestotest::COdbcConnection c(CClusterControl(cluster).Dsn());
    const auto rows = c.Query("SELECT COUNT(*), COUNT(DISTINCT TS), MIN(TS), MAX(TS), "
                              "SUM(CASE WHEN " +
                              bad + " THEN 1 ELSE 0 END) FROM RTSQ WHERE SENID < " +
                              std::to_string(kStreamSensorBase));
    std::string out;
    for (const std::string& field : rows.empty() ? std::vector<std::string>{} : rows[0])
        out += (out.empty() ? "" : " ") + field;
    return out;
}

double LastRecordedWrite(const CCluster& cluster) {
    kestotest::COdbcConnection c(CClusterControl(cluster).Dsn());
    return std::atof(c.Scalar("SELECT MAX(AT) FROM RTSQ_WRITES WHERE SENID < " +
                              std::to_string(kStreamSensorBase))
                         .c_str());
}

long long StreamRowsHeld(const CCluster& cluster) {
    kestotest::COdbcConnection c(CClusterControl(cluster).Dsn());
    return std::atoll(
        c.Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID >= " + std::to_string(kStreamSensorBase))
            .c_str());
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
    host.WriteFile("KESTO.ini", control.SettingsFile(c.mode.keys));
    const long long recorded = cluster.backend == kestotest::Backend::Postgres
                                   ? c.mode.patroniSamples
                                   : c.mode.galeraSamples;
    const kestotest::CTempDir replayDir;
    replayDir.Write("KESTO.ini",
                    control.SettingsFile(c.mode.keys) + "[STATUS]\nFILE=kesto-status.prom\n");
    kestotest::WriteSampleFile(replayDir.Path("samples.csv"), recorded);
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();

    std::vector<CFailover> failovers;
    std::vector<CPushedBatch> pushed;
    std::future<kestotest::CHostRun> replay;
    {
        // 500 samples a second, in batches of 10.
        CSampleStream stream(entry.SaveRTDB, 10, 20ms);
        // Its drain outlasts the longest time without progress, Patroni's
        // kill: the leader lock's time and the new leader's start.
        replay = std::async(std::launch::async, [&replayDir] {
            return kestotest::RunZurhost(
                {"replay", "--samples", "samples.csv", "--drain", "60", "--quiet"},
                replayDir.Path(), {}, 600);
        });
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(WaitFor([&] { return std::atoll(RecordedRows(cluster).c_str()) > 0; }, 30s))
            << "zurhost wrote nothing";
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
    // Per sample, a cluster on a small machine writes fewer rows a second
    // than the stream hands over: its backlog is waited for while it shrinks.
    EXPECT_TRUE(
        WaitWhileProgressing([&] { return !RtsqRows(cluster, lastSensor, lastSensor + 1).empty(); },
                             [&] { return StreamRowsHeld(cluster); }, 30s))
        << "the last sample never arrived, and no row came for 30 s";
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

    const kestotest::CHostRun run = replay.get();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(
        kestotest::LinesWith(run.out, "zurhost's own connection was found broken and made again")
            .size(),
        1u)
        << run.out;
    EXPECT_GT(LastRecordedWrite(cluster), failovers.front().failedAt)
        << "zurhost's samples were all written before the failure: the case showed nothing of "
           "the host";
    EXPECT_EQ(RecordedRows(cluster), std::to_string(recorded) + " " + std::to_string(recorded) +
                                         " 0 " + std::to_string(recorded - 1) + " 0")
        << "not every sample of zurhost's file once with its values";

    // The rejoined nodes hold the same rows, once they have applied them.
    const std::string held = std::to_string(check.held + static_cast<std::size_t>(recorded));
    for (const char* node : cluster.nodes)
        EXPECT_TRUE(
            WaitFor([&] { return control.Sql(node, "SELECT COUNT(*) FROM RTSQ") == held; }, 20s))
            << node << " holds " << control.Sql(node, "SELECT COUNT(*) FROM RTSQ") << " rows, not "
            << held;
}

INSTANTIATE_TEST_SUITE_P(Cases, HaClusters, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.id); });
