// Source names, users and passwords holding the characters of an ODBC
// connection string (; { } =). The host base library hands the three to the
// driver manager separately, so they can never become attributes of their
// own: a user and a password like that log in to a real role that the server
// checks by password, and a source name like that is simply not found.
#include "host/zurbase.h"
#include "tests/badinput/badinput_support.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kestotest;
using namespace badinput;
using faulttest::CPgServer;
using faulttest::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::string kOddUser = "k;e{s}=t";
const std::string kPlainUser = "kesto_pw";
const std::string kOddPassword = "p;w{x}=y";

// Two roles that the server checks by password (SCRAM), ahead of the test
// server's trust rule; all taken back afterwards.
class CPasswordRoles {
public:
    CPasswordRoles() : m_hba(RequireEnv("KESTO_TEST_PG_DATA") + "/pg_hba.conf") {
        m_saved = ReadWholeFile(m_hba);
        for (const std::string& user : {kPlainUser, kOddUser}) {
            // Left behind by a run that crashed; the tables it had rights on
            // are new, so nothing depends on it any more.
            CPgServer::Psql("DROP ROLE IF EXISTS \"" + user + "\"");
            CPgServer::Psql("CREATE ROLE \"" + user + "\" LOGIN PASSWORD '" + kOddPassword + "'");
            CPgServer::Psql("GRANT SELECT, INSERT, UPDATE ON rtsq, camimgs TO \"" + user + "\"");
        }
        Rewrite("host kesto \"" + kOddUser + "\" 127.0.0.1/32 scram-sha-256\nhost kesto " +
                kPlainUser + " 127.0.0.1/32 scram-sha-256\n" + m_saved);
        // The reload is asynchronous: wait until a wrong password is refused.
        EXPECT_TRUE(WaitFor(
            [] {
                return faulttest::RunCommand("PGPASSWORD=wrong " + RequireEnv("KESTO_TEST_PSQL") +
                                             " -w -U " + kPlainUser + " -c 'SELECT 1'")
                           .status != 0;
            },
            10s));
    }
    ~CPasswordRoles() {
        Rewrite(m_saved);
        for (const std::string& user : {kPlainUser, kOddUser}) {
            CPgServer::Psql("DROP OWNED BY \"" + user + "\"");
            CPgServer::Psql("DROP ROLE \"" + user + "\"");
        }
    }

private:
    void Rewrite(const std::string& content) {
        std::ofstream(m_hba, std::ios::trunc) << content;
        CPgServer::Psql("SELECT pg_reload_conf()");
    }
    std::string m_hba, m_saved;
};

// A good connection in between, so that the host's error log records the
// next failed open rather than only counting it.
void ConnectOnce() {
    const DsnInfo pg = Dsn(Backend::Postgres);
    SQLHDBC hdbc = SQL_NULL_HDBC;
    ASSERT_EQ(OpenDatabase(pg.dsn, pg.user, pg.password, &hdbc), 1);
    CloseDatabase(&hdbc);
}

const zur::CDateTime kTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

} // namespace

TEST(BadInputLogin, UserAndPasswordWithConnectionStringCharactersReachTheServerUnaltered) {
    ResetKestoTables(Backend::Postgres);
    CPasswordRoles roles;
    const std::string dsn = Dsn(Backend::Postgres).dsn;
    const struct {
        std::string user, password;
        bool accepted;
    } cases[] = {
        {kPlainUser, kOddPassword, true},
        {kOddUser, kOddPassword, true},
        {kPlainUser, "p;w{x}", false},
        // Were the password spliced into a connection string, this would log
        // in as kesto, whom the server trusts.
        {kPlainUser, "x;UID=kesto;PWD=kesto", false},
    };
    int sensor = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        CHostEnvironment host;
        ConnectOnce();
        CStartedPlugin plugin(host, SettingsFor(dsn, c.user, c.password), Dsn(Backend::Postgres));
        ++sensor;
        if (c.accepted) {
            plugin.PushAndSettle({MakeSample(sensor, kTime, 1.5f)});
            EXPECT_EQ(CPgServer::Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                      c.user + "'"),
                      "1");
        } else {
            plugin.Entry().SaveRTDB(CHostBatch({MakeSample(sensor, kTime, 1.5f)}).Get());
            EXPECT_TRUE(WaitFor(
                [&] {
                    return host.ErrorLog().find("password authentication failed for user \"" +
                                                c.user + "\"") != std::string::npos;
                },
                15s))
                << host.ErrorLog();
        }
        EXPECT_EQ(
            CPgServer::Psql("SELECT count(*) FROM rtsq WHERE senid = " + std::to_string(sensor)),
            c.accepted ? "1" : "0");
        EXPECT_EQ(host.Messages(), std::vector<std::string>{});
    }
}

TEST(BadInputLogin, SourceNamesWithConnectionStringCharactersAreNotFound) {
    ResetKestoTables(Backend::Postgres);
    const DsnInfo pg = Dsn(Backend::Postgres);
    for (const std::string& source : std::vector<std::string>{
             pg.dsn + ";UID=" + pg.user + ";PWD=" + pg.password, "{" + pg.dsn + "}", pg.dsn + "=1",
             "DRIVER={KESTO PostgreSQL};SERVERNAME=127.0.0.1"}) {
        SCOPED_TRACE(source);
        CHostEnvironment host;
        ConnectOnce();
        zurbase::ResetCounters();
        CStartedPlugin plugin(host, SettingsFor(source, pg.user, pg.password), pg);
        plugin.Entry().SaveRTDB(CHostBatch({MakeSample(1, kTime, 1.5f)}).Get());
        const std::string logged = "cannot connect to data source \"" + source + "\"";
        EXPECT_TRUE(WaitFor([&] { return host.ErrorLog().find(logged) != std::string::npos; }, 15s))
            << host.ErrorLog();
        // Refused by the driver manager itself, before any driver saw it.
        EXPECT_NE(host.ErrorLog().find("[unixODBC][Driver Manager]"), std::string::npos)
            << host.ErrorLog();
        EXPECT_EQ(zurbase::GetCounters().openSuccesses, 0u);
        EXPECT_EQ(host.Messages(), std::vector<std::string>{});
    }
    EXPECT_EQ(CPgServer::Psql("SELECT count(*) FROM rtsq"), "0");
}
