// zurhost --gui with the acquisition running while an operator script moves
// the plug-in from the test command's SQLite database to its PostgreSQL one
// through the settings dialog: the file holds the new values, and the
// plug-in's next statements go to the new source.
#include "tests/e2e/e2e_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>

using namespace kestotest;

TEST(E2eGuiPg, SettingsChangedInTheDialogReachTheFileAndTheNextConnection) {
    ResetKestoTables(Backend::Sqlite);
    ResetKestoTables(Backend::Postgres);
    const DsnInfo sqlite = Dsn(Backend::Sqlite), pg = Dsn(Backend::Postgres);
    CTempDir dir;
    dir.Write("KESTO.ini",
              "[ERRORDATA]\nSAVEDATA=1\n[DATABASE]\nSOURCENAME=" + sqlite.dsn + "\nUSER=\n");
    dir.Write("settings.txt",
              "acquisition start\n"
              "sleep 2500\n"
              "menu settings\n"
              "wait-open 1003\n"
              "set 1005 " +
                  pg.dsn +
                  "\n"
                  "set 1006 " +
                  pg.user +
                  "\n"
                  "set 1007 " +
                  pg.password +
                  "\n"
                  "# abnormal samples are left out from now on\n"
                  "set 1009 0\n"
                  "press 1\n"
                  "wait-close 1003\n"
                  "sleep 3000\n"
                  "acquisition stop\n"
                  "# what was handed over last is written before the plug-in stops\n"
                  "sleep 1500\n");
    const CHostRun run =
        RunZurhost({"--gui", "--script", "settings.txt", "--stations", "2", "--sensors", "2"},
                   dir.Path(), {}, 90);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out, "settings.txt: 13 steps done").size(), 1u) << run.out;
    EXPECT_EQ(LinesWith(run.out, "nothing written in this run").size(), 1u)
        << "no statement failed, before or after the change\n"
        << run.out;
    EXPECT_EQ(LinesWith(run.out, "set 1007 " + pg.password).size(), 0u)
        << "the password box's value is printed masked\n"
        << run.out;

    const std::string ini = dir.Read("KESTO.ini");
    for (const std::string& line :
         std::vector<std::string>{"SOURCENAME=" + pg.dsn, "USER=" + pg.user,
                                  "PASSWORD=ZPROT1:", "SAVEDATA=0", "PRENAME="})
        EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;
    EXPECT_EQ(ini.find("PASSWORD=" + pg.password + "\n"), std::string::npos)
        << "the password is stored protected";

    // Rows went to SQLite before the change and to PostgreSQL after it, there
    // without abnormal samples.
    COdbcConnection before(sqlite), after(pg);
    EXPECT_GT(std::stoi(before.Scalar("SELECT COUNT(*) FROM RTSQ")), 0);
    EXPECT_GT(std::stoi(after.Scalar("SELECT COUNT(*) FROM RTSQ")), 0);
    EXPECT_EQ(after.Scalar("SELECT COUNT(*) FROM RTSQ WHERE (STATE % 10000) / 1000 > 2"), "0");
    EXPECT_EQ(after.Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID NOT IN (1001, 1002, 2001, 2002)"),
              "0");
}

// The status area says how forwarding goes, in the colour of its state, with
// no look at the message view: all well on a database that answers; an
// outage and the samples waiting in the spool on one where nothing listens.
TEST(E2eGuiPg, TheStatusAreaShowsTheForwardingState) {
    struct Case {
        std::string source;
        std::string settings;
        std::vector<std::string> shown;
    };
    ResetKestoTables(Backend::Sqlite);
    const Case cases[] = {
        {Dsn(Backend::Sqlite).dsn, "", {"转发正常"}},
        {RequireEnv("KESTO_TEST_PG_DOWN_DSN"),
         "STOREFORWARD=1\nSPOOLMEMORY=1\n",
         {"数据库中断已", "缓存文件中"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        CTempDir dir;
        dir.Write("KESTO.ini", "[DATABASE]\nSOURCENAME=" + c.source + "\nUSER=kesto\n" +
                                   c.settings + "[STATUS]\nFILE=kesto-status.prom\n");
        std::string script = "acquisition start\n";
        for (const std::string& text : c.shown)
            script += "wait-state 20000 " + text + "\n";
        script += "screenshot state.png main\nacquisition stop\n";
        dir.Write("state.txt", script);
        const CHostRun run =
            RunZurhost({"--gui", "--script", "state.txt", "--stations", "10", "--sensors", "20"},
                       dir.Path(), {}, 90);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        for (const std::string& text : c.shown)
            EXPECT_EQ(LinesWith(run.out, "wait-state 20000 " + text).size(), 1u) << run.out;
        EXPECT_TRUE(dir.Exists("state.png"));
    }
}
