/*
 * Plays the plug-in's start-up and shutdown around each database test and reads back what the
 * plug-in left behind. SetUp empties the tables, opens a connection of the test's own, and only
 * then creates the database lock and puts the settings in force; TearDown undoes this in the
 * opposite order and runs the clean-up statements last. Checks go through two separate channels:
 * stored rows over the test's connection, and reports parsed from the host's error log and
 * compared with its message view. The free functions provide odd situations on demand, such as a
 * second login, a killed server session or a deadlock.
 */
#include "tests/extdb/extdb_fixture.h"

#include "extdb/settings_in_force.h"
#include "settings/settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kestotest {

// The text becomes the last part of the test's name, which the filters of the test command match.
std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

void ExtDBTest::SetUp() {
    ResetKestoTables(GetParam());
    // A connection apart from the plug-in's: it sees committed rows only, and it stays usable when
    // the plug-in's is closed or killed.
    m_db = std::make_unique<COdbcConnection>(Source());
    ASSERT_TRUE(m_db->Connected());
    CreateExtDBLock();
    ApplySettings(Source());
    // Whatever the set-up itself opened is not the case's.
    zurbase::ResetCounters();
}

void ExtDBTest::TearDown() {
    PutSettingsInForce({}, false);
    DestroyExtDBLock();
    // Best effort: a case that got to its end has mended itself already.
    for (const std::string& sql : m_cleanup)
        m_db->Exec(sql);
}

void ExtDBTest::ApplySettings(const DsnInfo& source, const std::string& prefix) {
    // Starts from the values in force, so that the settings not named here keep what they had.
    ExtDBSettings values = CopySettingsInForce();
    values.sourceName = source.dsn;
    values.userName = source.user;
    values.password = source.password;
    values.tablePrefix = prefix;
    PutSettingsInForce(values, false);
}

void ExtDBTest::ApplyPrefix(const std::string& prefix) {
    // Changes the prefix alone, under the lock that statements take, and leaves an open connection
    // open.
    CExtDBLock lock;
    g_tablePrefix = prefix;
}

std::vector<LoggedReport> ExtDBTest::Reports() const {
    // Every entry of the host's log starts a line with its time stamp; a
    // driver message may go on over further lines of its own.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> entries;
    std::istringstream in(m_host.ErrorLog());
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // A stamped line opens an entry and loses its stamp; a line without one is joined to the
        // entry before it. Lines ahead of the first stamp belong to no entry and are dropped.
        if (std::regex_search(line, m, stamp))
            entries.push_back(line.substr(m.length()) + "\n");
        else if (!entries.empty())
            entries.back() += line + "\n";
    }
    // A report is its message entry with the driver's diagnostics right after.
    std::vector<LoggedReport> reports;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        if (e.rfind(kKestoErrorPrefix, 0) != 0 && e.rfind(kSampleQueryErrorPrefix, 0) != 0)
            continue;
        // Diagnostics count only when they follow directly. A message followed by another message
        // gets an empty string here, which ReportMessages turns into a failure.
        const bool diagnosed = i + 1 < entries.size() && entries[i + 1].rfind("SQLSTATE ", 0) == 0;
        reports.push_back({e, diagnosed ? entries[i + 1] : std::string()});
    }
    return reports;
}

std::vector<std::string> ExtDBTest::ReportMessages() const {
    std::vector<std::string> messages;
    for (const LoggedReport& r : Reports()) {
        EXPECT_FALSE(r.diagnostics.empty()) << "no driver diagnostics after " << r.message;
        messages.push_back(r.message);
    }
    // Compares whole lists, so the order and the number of messages must agree as well as their
    // texts.
    EXPECT_EQ(m_host.Messages(), messages) << "the message view differs from the error log";
    return messages;
}

void ExtDBTest::ExpectOnlyReport(const std::string& message) const {
    EXPECT_EQ(ReportMessages(), std::vector<std::string>{message});
}

void ExtDBTest::ExpectNoReport() const {
    EXPECT_TRUE(ReportMessages().empty());
    EXPECT_TRUE(m_host.Messages().empty());
}

void ExtDBTest::MakeSecondSchema(const std::string& name) {
    if (OnPostgres()) {
        ResetKestoTables(Backend::Postgres, name);
        return;
    }
    const std::string file = m_host.Dir() + "/" + name + ".sqlite";
    std::string error;
    // VACUUM INTO writes a copy of the database as it is now, so the second set has the same
    // tables without a schema script.
    ASSERT_TRUE(m_db->Exec("VACUUM INTO '" + file + "'", &error)) << error;
    const std::string attach = "ATTACH DATABASE '" + file + "' AS " + name;
    ASSERT_TRUE(m_db->Exec(attach, &error)) << error;
    // An attachment belongs to one connection, so the plug-in's has to attach the file as well as
    // the test's.
    ASSERT_EQ(ExecExtDBSQL(attach), 1);
    ASSERT_TRUE(ReportMessages().empty());
    // The attachment lives as long as the plug-in's connection: a case that
    // counts opens starts from this one.
    zurbase::ResetCounters();
}

std::vector<std::string> FirstRow(COdbcConnection& db, const std::string& sql) {
    auto rows = db.Query(sql);
    return rows.empty() ? std::vector<std::string>{} : rows.front();
}

SQLRETURN DriverAnswer(const DsnInfo& source, const std::string& sql) {
    COdbcEnv env;
    COdbcDbc dbc(env.Get());
    if (!dbc.Connect(source.dsn, source.user, source.password)) {
        ADD_FAILURE() << "cannot connect to " << source.dsn << ": " << dbc.Diagnostics();
        return SQL_ERROR;
    }
    // Declared after the connection and the environment, so it is destroyed before them, as ODBC
    // requires.
    COdbcStmt stmt(dbc.Get());
    return stmt.ExecDirect(sql);
}

DsnInfo SecondPgRole(COdbcConnection& owner) {
    const DsnInfo pg = Dsn(Backend::Postgres);
    // Runs once per process, and its result is kept: if making the role failed, later calls fail
    // on it too. The role itself may be left from an earlier run, hence the check for its
    // existence.
    static const bool made = [&pg] {
        COdbcConnection super({pg.dsn, "postgres", ""});
        std::string error;
        const bool ok = super.Exec("DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE "
                                   "rolname='kesto_second') THEN CREATE ROLE kesto_second LOGIN "
                                   "PASSWORD 'second'; END IF; END$$",
                                   &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    std::string error;
    EXPECT_TRUE(made);
    // Repeated at each call, because the grant covers just the tables that exist now, and a table
    // made anew does not inherit it.
    EXPECT_TRUE(owner.Exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO kesto_second", &error))
        << error;
    return {pg.dsn, "kesto_second", "second"};
}

void TerminatePluginBackend(COdbcConnection& db) {
    // pg_backend_pid() is evaluated in the session that runs the INSERT, so the row holds the id
    // of the plug-in's session and not of the test's.
    ASSERT_EQ(ExecExtDBSQL("INSERT INTO RTUNODE (CRTUID,NAME) VALUES "
                           "(-1,CAST(pg_backend_pid() AS TEXT))"),
              1);
    const std::string pid = db.Scalar("SELECT NAME FROM RTUNODE WHERE CRTUID=-1");
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(db.Exec("DELETE FROM RTUNODE WHERE CRTUID=-1"));
    ASSERT_EQ(db.Scalar("SELECT pg_terminate_backend(" + pid + ")"), "1");
    // The signal is asynchronous: the backend leaves pg_stat_activity when it
    // has really gone.
    for (int i = 0; i < 500; ++i) {
        // Asks up to 500 times with 10 ms between, about 5 s, before the case fails.
        if (db.Scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE pid=" + pid) == "0")
            return;
        ::usleep(10 * 1000);
    }
    FAIL() << "backend " << pid << " is still there";
}

void RunsToTheEnd(const std::function<void()>& work, int seconds) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the work has not ended after %d s\n", seconds);
        std::fflush(stderr);
        // Ends the process without running destructors: that of a thread still running and not
        // joined would call std::terminate. The message is flushed beforehand because _Exit need
        // not do it.
        std::_Exit(2);
    }
    runner.join();
    // Passes on an exception that `work` threw; the task has caught it on the runner thread.
    done.get();
}

} // namespace kestotest
