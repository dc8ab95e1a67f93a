// Store and forward against a database set up wrongly for a while: the
// plug-in's rights on RTSQ revoked, the table renamed, a column renamed,
// each undone a few seconds later, under a numbered stream. Every statement
// meets the same refusal, so it is an outage of the set-up: told once each
// way with the SQLSTATE and the database's words, no sample reported on its
// own, none lost. A CHECK that only some samples meet stays their rejection.
#include "forward/status.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>

using namespace faulttest;
using namespace kestotest;

namespace {

struct CMode {
    const char* name;
    const char* keys;
};
const CMode kModes[] = {
    {"PerSample", "STOREFORWARD=1\n"},
    {"Batched", "STOREFORWARD=1\nBATCHWRITE=1\n"},
};

struct CMisconfiguration {
    const char* name;
    const char* fault; // as the server's superuser
    const char* mend;
    const char* sqlState; // what the outage report names
};
const CMisconfiguration kMisconfigurations[] = {
    {"RightsRevoked", "REVOKE INSERT, UPDATE ON rtsq FROM kesto",
     "GRANT INSERT, UPDATE ON rtsq TO kesto", "42501"},
    {"TableRenamed", "ALTER TABLE rtsq RENAME TO rtsq_away", "ALTER TABLE rtsq_away RENAME TO rtsq",
     "42P01"},
    {"ColumnRenamed", "ALTER TABLE rtsq RENAME COLUMN factv TO factv_away",
     "ALTER TABLE rtsq RENAME COLUMN factv_away TO factv", "42703"},
};

// How long each fault lasts: long enough for the worker's back-off to try
// again more than once (1 s, then 2 s, then 4 s) while it lasts.
constexpr auto kFaultLasts = 6s;

std::map<std::string, std::string> ReadStatus(const CHostEnvironment& host) {
    return ParseStatusText(ReadWholeFile(host.Dir() + "/kesto-status.prom"));
}

double Metric(const std::map<std::string, std::string>& status, const char* name) {
    const auto it = status.find(name);
    return it == status.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

std::vector<std::string> With(const std::vector<std::string>& messages, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& m : messages)
        if (m.find(part) != std::string::npos)
            out.push_back(m);
    return out;
}

class FaultConfiguration : public ::testing::TestWithParam<CMode> {
protected:
    // The plug-in loaded and started on the test command's PostgreSQL.
    std::unique_ptr<CPluginLibrary> StartPlugin(const CHostEnvironment& host) {
        host.WriteFile("KESTO.ini", PgSettingsFile() + GetParam().keys);
        auto plugin = LoadPlugin();
        if (plugin)
            plugin->Entry().ZURLibInit();
        return plugin;
    }
};

} // namespace

TEST_P(FaultConfiguration, AMisconfiguredDatabaseIsWaitedOutAndNothingIsLost) {
    for (const CMisconfiguration& c : kMisconfigurations) {
        SCOPED_TRACE(c.name);
        CServerGuard guard;
        ResetKestoTables(Backend::Postgres);
        CHostEnvironment host;
        auto plugin = StartPlugin(host);
        ASSERT_TRUE(plugin);
        const PluginEntryPoints& entry = plugin->Entry();
        // 20 samples every 20 ms.
        CSampleStream stream(entry.SaveRTDB, 20, 20ms);
        std::this_thread::sleep_for(1s);
        CPgServer::Psql(c.fault);
        std::this_thread::sleep_for(kFaultLasts);
        CPgServer::Psql(c.mend);
        std::this_thread::sleep_for(1s);
        stream.Stop();
        const auto& pushed = stream.Pushed();
        ASSERT_FALSE(pushed.empty());
        const std::int64_t total = pushed.back().first + pushed.back().count;
        EXPECT_TRUE(WaitFor([&] { return RtsqCount() >= total; }, 60s))
            << RtsqCount() << " of " << total << " samples arrived";
        entry.ZURLibExit();
        const auto status = ReadStatus(host);

        const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 10'000'000);
        EXPECT_EQ(static_cast<std::int64_t>(rows.size()), total) << "each sample once";
        std::int64_t missing = 0;
        for (std::int64_t n = 0; n < total; ++n)
            missing += rows.count({StreamSample(n).sensorId, StreamTimeText(n)}) == 0;
        EXPECT_EQ(missing, 0) << "lost";
        const std::vector<std::string> messages = host.Messages();
        EXPECT_EQ(ParseReports(messages).reports, 0u) << "a sample was reported on its own";
        const auto began = With(messages, "KESTO: the KESTO database cannot be");
        ASSERT_EQ(began.size(), 1u) << "one report as it begins";
        EXPECT_NE(began[0].find(std::string("SQLSTATE ") + c.sqlState), std::string::npos)
            << began[0];
        EXPECT_EQ(With(messages, "answers again").size(), 1u) << "one report as it ends";
        EXPECT_EQ(Metric(status, kestometric::kLost), 0);
        EXPECT_EQ(Metric(status, kestometric::kRejected), 0);
        EXPECT_EQ(Metric(status, kestometric::kOutages), 1);
    }
}

TEST_P(FaultConfiguration, ARefusalThatOnlySomeSamplesMeetStaysTheirRejection) {
    ResetKestoTables(Backend::Postgres);
    // Every hundredth sample of the stream (value n / 2) is refused.
    CPgServer::Psql("ALTER TABLE rtsq ADD CONSTRAINT rtsq_some CHECK "
                    "(ts % 100 <> 7)");
    CHostEnvironment host;
    auto plugin = StartPlugin(host);
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    CSampleStream stream(entry.SaveRTDB, 20, 20ms);
    std::this_thread::sleep_for(3s);
    stream.Stop();
    const std::int64_t total = stream.Pushed().back().first + stream.Pushed().back().count;
    const std::int64_t refused = (total + 92) / 100;
    EXPECT_TRUE(WaitFor([&] { return RtsqCount() >= total - refused; }, 30s));
    entry.ZURLibExit();
    const auto status = ReadStatus(host);
    CPgServer::Psql("ALTER TABLE rtsq DROP CONSTRAINT rtsq_some");
    EXPECT_EQ(RtsqCount(), total - refused);
    const CReported reported = ParseReports(host.Messages());
    EXPECT_EQ(static_cast<std::int64_t>(reported.samples.size()), refused);
    EXPECT_TRUE(With(host.Messages(), "KESTO: the KESTO database cannot be").empty());
    EXPECT_EQ(Metric(status, kestometric::kRejected), static_cast<double>(refused));
    EXPECT_EQ(Metric(status, kestometric::kOutages), 0);
}

INSTANTIATE_TEST_SUITE_P(Mode, FaultConfiguration, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });
