// zurhost replay into the test command's PostgreSQL KESTO database, through
// the data sources of the environment's ODBCINI: every row as the plug-in
// writes it.
#include "tests/e2e/e2e_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>

using namespace kestotest;

namespace {
using Rows = std::vector<std::vector<std::string>>;
}

TEST(E2ePg, ReplayWritesEveryRowAsRecorded) {
    ResetKestoTables(Backend::Postgres);
    const DsnInfo pg = Dsn(Backend::Postgres);
    COdbcConnection db(pg);
    // Rows of an earlier day: the replay updates them.
    ASSERT_TRUE(db.Exec("INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                        "(501,'2024-03-01 10:00:00',0,1,1,0,0)"));
    ASSERT_TRUE(db.Exec("INSERT INTO CAMIMGS (IMGID,IMGURL,CAMID,IMGTIME) VALUES "
                        "('3_20240301100000','old.jpg',3,'2024-03-01 10:00:00')"));

    CTempDir dir;
    // A clear password written by hand is taken as it is.
    dir.Write("KESTO.ini", "[ERRORDATA]\nSAVEDATA=0\n[DATABASE]\nSOURCENAME=" + pg.dsn +
                               "\nUSER=" + pg.user + "\nPASSWORD=" + pg.password + "\n");
    dir.Write("samples.csv",
              "sensor_id,time,value,state,ts\n"
              "501,2024-03-01 10:00:00,21.5,0,1\n"          // updates the earlier row
              "501,2024-03-01 10:00:01,3.14159265,2999,2\n" // class 2: normal
              "502,2024-03-01 10:00:00,-3.7,12345,3\n"      // class 2
              "502,2024-03-01 10:00:01,100000000,0,4\n"
              "503,2024-03-01 10:00:00,0.1,3000,5\n"          // class 3: left out
              "503,2024-03-01 10:00:01,7.25,13000,6\n"        // class 3: left out
              "504,2024-03-01 10:00:00,0.5,-3000,7\n"         // class -3
              "504,2024-03-01 10:00:00,\"1234567.8\",0,8\n"); // the same sensor and time again
    dir.Write("photos.csv", "cam_id,time,url\n"
                            "3,2024-03-01 10:00:00,\"http://cam/3/a,b \"\"c\"\".jpg\"\n"
                            "4,2024-03-01 10:05:00,cam4.jpg\n");
    const CHostRun run =
        RunZurhost({"replay", "--samples", "samples.csv", "--photos", "photos.csv", "--batch", "3"},
                   dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(
        LinesWith(run.out, "samples.csv: 8 lines read, 8 samples handed over, 0 skipped").size(),
        1u)
        << run.out;
    EXPECT_EQ(LinesWith(run.out, "in 3 batches").size(), 1u);
    EXPECT_EQ(LinesWith(run.out, "ODBCINI=").size(), 1u) << "the environment's ODBC files stand";
    EXPECT_FALSE(dir.Exists("odbc.ini"));

    // FACTV as %g writes it; an update leaves CYCLE as the insert wrote it.
    EXPECT_EQ(db.Query("SELECT SENID, TIME, IFCH, FACTV, CYCLE, STATE, TS FROM RTSQ "
                       "ORDER BY SENID, TIME"),
              (Rows{{"501", "2024-03-01 10:00:00", "0", "21.5", "1", "0", "1"},
                    {"501", "2024-03-01 10:00:01", "0", "3.14159", "3", "2999", "2"},
                    {"502", "2024-03-01 10:00:00", "0", "-3.7", "-3", "12345", "3"},
                    {"502", "2024-03-01 10:00:01", "0", "100000000", "100000000", "0", "4"},
                    {"504", "2024-03-01 10:00:00", "0", "1234570", "0", "0", "8"}}));
    EXPECT_EQ(db.Query("SELECT IMGID, IMGURL, CAMID, IMGTIME FROM CAMIMGS ORDER BY IMGID"),
              (Rows{{"3_20240301100000", "http://cam/3/a,b \"c\".jpg", "3", "2024-03-01 10:00:00"},
                    {"4_20240301100500", "cam4.jpg", "4", "2024-03-01 10:05:00"}}));
    EXPECT_EQ(LinesWith(run.out, "nothing written in this run").size(), 1u) << run.out;
}
