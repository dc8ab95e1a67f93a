// Store and forward against a database set up wrongly for a while: the
// plug-in's rights on RTSQ revoked, the table renamed, a column renamed,
// each undone a few seconds later, under a numbered stream, on PostgreSQL
// and MariaDB. Every statement meets the same refusal, so it is an outage of
// the set-up: told once each way with the SQLSTATE and the database's words,
// no sample reported on its own, none lost. A CHECK that only some samples
// meet stays their rejection.
#include "forward/status.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace faulttest;
using namespace kestotest;

namespace {

// A statement as the server's superuser (MariaDB's root through its client).
void AsAdministrator(Backend b, const std::string& sql) {
    if (b != Backend::MariaDB) {
        CPgServer::Psql(sql);
        return;
    }
    const CommandResult r = RunCommand(RequireEnv("KESTO_TEST_MARIADB_CLIENT") +
                                       " --user=root -N -e \"" + sql + "\" 2>&1");
    EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
}

// The numbered stream's rows of RTSQ, through a connection of the test's own.
StreamRows StreamRowsOf(Backend b) {
    const std::string time = b == Backend::MariaDB ? "DATE_FORMAT(TIME, '%Y-%m-%d %H:%i:%s')"
                                                   : "to_char(TIME, 'YYYY-MM-DD HH24:MI:SS')";
    COdbcConnection db(Dsn(b));
    StreamRows rows;
    for (const auto& row : db.Query("SELECT SENID, " + time + ", FACTV FROM RTSQ WHERE SENID >= " +
                                    std::to_string(kStreamSensorBase)))
        rows[{std::atoi(row[0].c_str()), row[1]}] = row[2];
    return rows;
}

struct CMisconfiguration {
    const char* name;
    Backend backend;
    const char* fault; // as the server's superuser
    const char* mend;
    const char* sqlState; // what the outage report names
    const char* words;    // of the database's message, which say what to mend
};
// MariaDB's driver names a missing table 42S02 and a missing column 42S22.
const CMisconfiguration kMisconfigurations[] = {
    {"RightsRevoked", Backend::Postgres, "REVOKE INSERT, UPDATE ON rtsq FROM kesto",
     "GRANT INSERT, UPDATE ON rtsq TO kesto", "42501", "permission denied for table rtsq"},
    {"TableRenamed", Backend::Postgres, "ALTER TABLE rtsq RENAME TO rtsq_away",
     "ALTER TABLE rtsq_away RENAME TO rtsq", "42P01", "relation \"rtsq\" does not exist"},
    {"ColumnRenamed", Backend::Postgres, "ALTER TABLE rtsq RENAME COLUMN factv TO factv_away",
     "ALTER TABLE rtsq RENAME COLUMN factv_away TO factv", "42703", "column \"factv\""},
    {"TableRenamedMariaDB", Backend::MariaDB, "RENAME TABLE RTSQ TO RTSQ_AWAY",
     "RENAME TABLE RTSQ_AWAY TO RTSQ", "42S02", "RTSQ' doesn't exist"},
    {"ColumnRenamedMariaDB", Backend::MariaDB, "ALTER TABLE RTSQ RENAME COLUMN FACTV TO FACTV_AWAY",
     "ALTER TABLE RTSQ RENAME COLUMN FACTV_AWAY TO FACTV", "42S22", "Unknown column 'FACTV'"},
};

// How long each fault lasts: long enough for the worker's back-off to try
// again more than once (1 s, then 2 s, then 4 s) while it lasts.
constexpr auto kFaultLasts = 6s;

std::vector<std::string> With(const std::vector<std::string>& messages, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& m : messages)
        if (m.find(part) != std::string::npos)
            out.push_back(m);
    return out;
}

// (SQLSTATE, SENID, TIME) of the samples in the quarantine of a spool file no
// host holds, read with SQLite itself.
std::set<std::string> Quarantined(const std::string& spoolPath) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(spoolPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT SQLSTATE || ' ' || SENID || ' ' || TIME FROM QUARANTINE "
                                 "WHERE KIND = 'sample'",
                                 -1, &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW)
        out.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

CommandResult Zurhost(const CHostEnvironment& host, const std::string& args) {
    return RunCommand(RequireEnv("KESTO_BUILD_DIR") + "/bin/zurhost --workdir " + host.Dir() + " " +
                      args + " 2>&1");
}

class FaultConfiguration : public ::testing::TestWithParam<CStoreForwardMode> {
protected:
    // The plug-in loaded and started on the test command's server of that
    // kind.
    std::unique_ptr<CPluginLibrary> StartPlugin(const CHostEnvironment& host,
                                                Backend b = Backend::Postgres) {
        host.WriteFile("KESTO.ini", SettingsFile(b) + GetParam().keys);
        auto plugin = LoadPlugin();
        if (plugin)
            plugin->Entry().ZURLibInit();
        return plugin;
    }

    // What the run left behind, for the checks of each case.
    struct CStreamRun {
        std::vector<std::string> messages;
        std::map<std::string, std::string> status;
    };
    // A numbered stream (20 samples every 20 ms) into the server of that
    // kind, `during` run beside it and the stream going on for a second
    // after; then every sample waited for and the plug-in stopped. Each
    // sample is in RTSQ once with its own value, none was reported on its
    // own, rejected or lost.
    CStreamRun RunStream(Backend b, const std::function<void()>& during) {
        CHostEnvironment host;
        auto plugin = StartPlugin(host, b);
        EXPECT_TRUE(plugin);
        if (!plugin)
            return {};
        const PluginEntryPoints& entry = plugin->Entry();
        CSampleStream stream(entry.SaveRTDB, 20, 20ms);
        during();
        std::this_thread::sleep_for(1s);
        stream.Stop();
        const auto& pushed = stream.Pushed();
        EXPECT_FALSE(pushed.empty());
        const std::int64_t total = pushed.empty() ? 0 : pushed.back().first + pushed.back().count;
        COdbcConnection db(Dsn(b));
        const auto count = [&] {
            return std::atoll(db.Scalar("SELECT count(*) FROM RTSQ").c_str());
        };
        EXPECT_TRUE(WaitFor([&] { return count() >= total; }, 60s))
            << count() << " of " << total << " samples arrived";
        entry.ZURLibExit();
        CStreamRun run{host.Messages(), ReadStatusFile(host)};
        // RTSQ's key holds each row once.
        const CStreamCheck check = CheckStream(pushed, StreamRowsOf(b));
        EXPECT_EQ(check.missing, std::vector<std::int64_t>{}) << "lost";
        EXPECT_EQ(check.wrong, std::vector<std::string>{});
        EXPECT_EQ(check.unexplained, 0u);
        EXPECT_EQ(ParseReports(run.messages).reports, 0u) << "a sample was reported on its own";
        EXPECT_EQ(StatusMetric(run.status, kestometric::kLost), 0);
        EXPECT_EQ(StatusMetric(run.status, kestometric::kRejected), 0);
        return run;
    }
};

} // namespace

TEST_P(FaultConfiguration, AMisconfiguredDatabaseIsWaitedOutAndNothingIsLost) {
    for (const CMisconfiguration& c : kMisconfigurations) {
        SCOPED_TRACE(c.name);
        CServerGuard guard;
        ResetKestoTables(c.backend);
        const CStreamRun run = RunStream(c.backend, [&] {
            std::this_thread::sleep_for(1s);
            AsAdministrator(c.backend, c.fault);
            std::this_thread::sleep_for(kFaultLasts);
            AsAdministrator(c.backend, c.mend);
        });
        const auto began = With(run.messages, "is set up so that no sample can be written");
        ASSERT_EQ(began.size(), 1u) << "one report as it begins";
        EXPECT_NE(began[0].find(std::string("SQLSTATE ") + c.sqlState + ": "), std::string::npos)
            << began[0];
        EXPECT_NE(began[0].find(c.words), std::string::npos) << began[0];
        EXPECT_TRUE(With(run.messages, "cannot be reached").empty());
        EXPECT_EQ(With(run.messages, "answers again").size(), 1u) << "one report as it ends";
        EXPECT_EQ(StatusMetric(run.status, kestometric::kOutages), 1);
    }
}

// A table renamed and renamed back between a refused statement and the probe
// after it: the statement names a missing table, the probe finds the set-up
// whole. A trigger that refuses every row the plug-in writes as a missing
// table would holds that moment until it is dropped (the probe writes no row,
// so it passes). The samples wait as in any outage of the set-up; none is
// taken for refused.
TEST_P(FaultConfiguration, ARefusalNamingAMissingTableIsTheSetUpsEvenWhenTheProbeThenPasses) {
    ResetKestoTables(Backend::Postgres);
    CPgServer::Psql("CREATE OR REPLACE FUNCTION rtsq_missing() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$BEGIN RAISE EXCEPTION 'relation \"rtsq\" does not exist' USING ERRCODE = "
                    "'undefined_table'; END$$");
    CPgServer::Psql("CREATE TRIGGER rtsq_missing BEFORE INSERT OR UPDATE ON rtsq FOR EACH ROW "
                    "EXECUTE FUNCTION rtsq_missing()");
    const CStreamRun run = RunStream(Backend::Postgres, [] {
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(RtsqCount(), 0);
        CPgServer::Psql("DROP TRIGGER rtsq_missing ON rtsq");
    });
    EXPECT_EQ(
        With(run.messages, "is set up so that no sample can be written (SQLSTATE 42P01").size(),
        1u);
    EXPECT_EQ(StatusMetric(run.status, kestometric::kQuarantineSamples), 0);
}

TEST_P(FaultConfiguration, SamplesThatOnlySomeMeetAreRejectedKeptAndReplayedOnceMended) {
    ResetKestoTables(Backend::Postgres);
    // Every hundredth sample of the stream (ts n) is refused.
    CPgServer::Psql("ALTER TABLE rtsq ADD CONSTRAINT rtsq_some CHECK (ts % 100 <> 7)");
    CHostEnvironment host;
    auto plugin = StartPlugin(host);
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    CSampleStream stream(entry.SaveRTDB, 20, 20ms);
    std::this_thread::sleep_for(3s);
    stream.Stop();
    const std::int64_t total = stream.Pushed().back().first + stream.Pushed().back().count;
    std::set<std::string> refused;
    for (std::int64_t n = 7; n < total; n += 100)
        refused.insert("23514 " + std::to_string(StreamSample(n).sensorId) + " " +
                       StreamTimeText(n));
    const auto expected = static_cast<std::int64_t>(refused.size());
    EXPECT_TRUE(WaitFor([&] { return RtsqCount() >= total - expected; }, 30s));
    // While the plug-in holds the spool file, the command leaves it alone.
    const CommandResult busy = Zurhost(host, "quarantine");
    EXPECT_EQ(busy.status, 1) << busy.output;
    EXPECT_NE(busy.output.find("held by a running host"), std::string::npos) << busy.output;
    entry.ZURLibExit();
    const auto status = ReadStatusFile(host);
    EXPECT_EQ(RtsqCount(), total - expected);
    // Reported as ever, one by one; none taken for an outage.
    const CReported reported = ParseReports(host.Messages());
    EXPECT_EQ(static_cast<std::int64_t>(reported.samples.size()), expected);
    EXPECT_TRUE(With(host.Messages(), "is set up so that no sample").empty());
    EXPECT_EQ(StatusMetric(status, kestometric::kRejected), static_cast<double>(expected));
    EXPECT_EQ(StatusMetric(status, kestometric::kOutages), 0);
    // And kept, each with its SQLSTATE.
    EXPECT_EQ(Quarantined(host.Dir() + "/kesto-spool.db"), refused);
    EXPECT_EQ(StatusMetric(status, kestometric::kQuarantineSamples), static_cast<double>(expected));
    EXPECT_GT(StatusMetric(status, kestometric::kQuarantineBytes), 0);

    const CommandResult listed = Zurhost(host, "quarantine");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("SQLSTATE 23514 (native 1): " + std::to_string(expected) +
                                 " samples, 0 photos"),
              std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find("rtsq_some"), std::string::npos) << "the database's words";
    const std::string file = host.Dir() + "/rejected.csv";
    const CommandResult exported = Zurhost(host, "quarantine --export " + file);
    ASSERT_EQ(exported.status, 0) << exported.output;
    // Handed over again while the CHECK stands: rejected again, kept again.
    const CommandResult retried = Zurhost(host, "quarantine --retry");
    EXPECT_NE(retried.output.find(std::to_string(expected) + " records are in the quarantine now"),
              std::string::npos)
        << retried.output;
    EXPECT_EQ(Quarantined(host.Dir() + "/kesto-spool.db"), refused);
    EXPECT_EQ(RtsqCount(), total - expected);
    // Mended in the database, then replayed: RTSQ complete.
    CPgServer::Psql("ALTER TABLE rtsq DROP CONSTRAINT rtsq_some");
    const CommandResult replayed = Zurhost(host, "replay --samples " + file);
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    EXPECT_EQ(RtsqCount(), total);
    const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 10'000'000);
    std::int64_t wrong = 0;
    for (std::int64_t n = 0; n < total; ++n) {
        const auto it = rows.find({StreamSample(n).sensorId, StreamTimeText(n)});
        wrong +=
            it == rows.end() || std::strtod(it->second.c_str(), nullptr) != StreamSample(n).value;
    }
    EXPECT_EQ(wrong, 0);
    const CommandResult dropped = Zurhost(host, "quarantine --drop");
    EXPECT_NE(dropped.output.find("dropped " + std::to_string(expected) + " records"),
              std::string::npos)
        << dropped.output;
    EXPECT_TRUE(Quarantined(host.Dir() + "/kesto-spool.db").empty());
}

INSTANTIATE_TEST_SUITE_P(Mode, FaultConfiguration, ::testing::ValuesIn(kStoreForwardModes),
                         [](const auto& info) { return std::string(info.param.name); });
