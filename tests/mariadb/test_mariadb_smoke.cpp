#include "tests/extdb/extdb_fixture.h"

using namespace kestotest;

namespace {

const zur::CDateTime kTime = zur::CDateTime::FromParts(2009, 3, 15, 8, 30, 5);

class MariaDBStatements : public ExtDBTest {};
INSTANTIATE_TEST_SUITE_P(Backends, MariaDBStatements, ::testing::Values(Backend::MariaDB),
                         [](const auto&) { return std::string("MariaDB"); });

// IFCH, CYCLE, FACTV, STATE, TS and TIME of a sensor's row, as text.
std::vector<std::string> Row(COdbcConnection& db, int sensor) {
    return FirstRow(db, "SELECT IFCH,CYCLE,FACTV,STATE,TS,CAST(TIME AS CHAR) FROM RTSQ "
                        "WHERE SENID=" +
                            std::to_string(sensor));
}

} // namespace

// The set-up has loaded schema/kesto_mariadb.sql (a failed statement fails
// the case); the plug-in's {ts '...'} texts find and write the row's DATETIME.
TEST_P(MariaDBStatements, SampleIsInsertedThenUpdatedByThePluginStatements) {
    SaveRTSQ(25, kTime, 25.5f, 25, 3, 40);
    EXPECT_EQ(Row(Db(), 25),
              (std::vector<std::string>{"0", "25", "25.5", "3", "40", "2009-03-15 08:30:05"}));
    EXPECT_EQ(RTSQExists(25, kTime), 1);
    // The update must leave IFCH and CYCLE as they are stored.
    ASSERT_TRUE(Db().Exec("UPDATE RTSQ SET IFCH=9 WHERE SENID=25"));
    SaveRTSQ(25, kTime, 3.14159274f, 3, 4, 41);
    EXPECT_EQ(Row(Db(), 25),
              (std::vector<std::string>{"9", "25", "3.14159", "4", "41", "2009-03-15 08:30:05"}));
    // The same values again change no row, which this driver counts as no
    // row affected; that is no rejection either.
    SaveRTSQ(25, kTime, 3.14159274f, 3, 4, 41);
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM RTSQ"), "1");
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 1u);
    ExpectNoReport();
}

// Where this driver answers otherwise than sqliteodbc and psqlODBC: an
// UPDATE or DELETE of no row is SQL_SUCCESS, not SQL_NO_DATA, and a
// duplicate key is SQLSTATE 23000 (native 1062).
TEST_P(MariaDBStatements, DriverAnswersToNoRowAndToADuplicateKey) {
    EXPECT_EQ(DriverAnswer(Source(), "UPDATE RTSQ SET FACTV=1 WHERE SENID=-1"), SQL_SUCCESS);
    EXPECT_EQ(DriverAnswer(Source(), "DELETE FROM RTSQ WHERE SENID=-1"), SQL_SUCCESS);
    const std::string insert = "INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                               "(7,{ts '2009-03-15 08:30:05'},0,1,1,0,0)";
    ASSERT_TRUE(Db().Exec(insert));
    std::string error;
    EXPECT_FALSE(Db().Exec(insert, &error));
    EXPECT_EQ(error.rfind("SQLSTATE 23000 (native 1062): ", 0), 0u) << error;
    EXPECT_NE(error.find("Duplicate entry"), std::string::npos) << error;
}
