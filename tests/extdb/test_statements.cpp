// The statements on RTUNODE and RTSQ: the station query, the sample query
// and the sample write, with their texts, numbers and table prefixes.
#include "tests/extdb/extdb_fixture.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

using namespace kestotest;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Whole seconds only, since the timestamp text the statements carry has no fraction.
const zur::CDateTime kTime = zur::CDateTime::FromParts(2009, 3, 15, 8, 30, 5);
// Has to stay the text of kTime: the report tests compare whole statements, so changing one
// constant without the other breaks them.
const std::string kTimeText = "{ts '2009-03-15 08:30:05'}";

// IFCH, CYCLE, STATE and TS of a sensor's row at kTime.
std::vector<std::string> Sample(COdbcConnection& db, int sensor,
                                const std::string& table = "RTSQ") {
    // The filter is the sensor alone, not the time, so it suits tests that keep at most one row
    // for each sensor.
    return FirstRow(db, "SELECT IFCH,CYCLE,STATE,TS FROM " + table +
                            " WHERE SENID=" + std::to_string(sensor));
}

// A number text in the C form, read without the process's locale (these
// cases also run under a decimal comma).
double Number(const std::string& text) {
    // from_chars leaves v as it is when the text holds no number. NaN equals nothing, itself
    // included, so a failed parse makes the caller's EXPECT_EQ fail instead of passing as 0.
    double v = std::nan("");
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// FACTV as the database gives it back in text, read as a number.
double StoredValue(COdbcConnection& db, int sensor, const std::string& table = "RTSQ") {
    // The cast makes the database format the number, not the driver.
    const std::string text = db.Scalar("SELECT CAST(FACTV AS TEXT) FROM " + table +
                                       " WHERE SENID=" + std::to_string(sensor));
    // The check records a failure but does not return; Number then yields NaN, and the caller's
    // comparison fails as well.
    EXPECT_FALSE(text.empty()) << "no row for sensor " << sensor;
    return Number(text);
}

class SampleStatements : public ExtDBTest {};
KESTO_ON_BOTH_BACKENDS(SampleStatements);

} // namespace

TEST(CycleOfValue, TruncatesTowardZeroWithinTheIntegerRange) {
    // The last three inputs have no defined result in a plain C++ cast to an integer. 3e9 lies
    // above INT_MAX (2147483647) and is held there, -3e9 is held at INT_MIN, and NaN becomes 0.
    const struct {
        float value;
        std::int32_t cycle;
    } cases[] = {{25.5f, 25},     {-25.5f, -25},    {0.99f, 0},        {-0.99f, 0},
                 {3e9f, INT_MAX}, {-3e9f, INT_MIN}, {std::nanf(""), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CycleOfValue(c.value), c.cycle) << c.value;
}

TEST_P(SampleStatements, StationQueryAnswersWhetherRTUNODEHoldsTheStation) {
    // Only station 12 is stored. Asking for -12 shows that the sign reaches the query.
    ASSERT_TRUE(Db().Exec("INSERT INTO RTUNODE (CRTUID,NAME) VALUES (12,'station')"));
    EXPECT_EQ(RTUNodeExists(12), 1);
    EXPECT_EQ(RTUNodeExists(13), 0);
    EXPECT_EQ(RTUNodeExists(-12), 0);
    // A query that finds no row is not a failure: the connection stays open, and all three calls
    // share it.
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 1u);
    ExpectNoReport();
}

TEST_P(SampleStatements, StationQueryWithoutRTUNODEIsOneReportPerCall) {
    ASSERT_TRUE(Db().Exec("DROP TABLE RTUNODE"));
    std::vector<std::string> expected;
    for (int station : {12, 13, 14}) {
        EXPECT_EQ(RTUNodeExists(station), 0);
        expected.push_back("KESTO Error SQL: SELECT CRTUID FROM RTUNODE WHERE CRTUID=" +
                           std::to_string(station) + "\n");
    }
    // The missing table and a missing station both answer 0; only the report tells them apart.
    EXPECT_EQ(ReportMessages(), expected);
    // Each rejected query costs its connection, so three calls make three opens and three closes.
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 3u);
    EXPECT_EQ(zurbase::GetCounters().closes, 3u);
}

TEST_P(SampleStatements, FirstSampleInsertsAndTheNextUpdatesValueStateAndTs) {
    for (const float value : {25.5f, -25.5f}) {
        // The cycle also serves as the sensor id, so the two passes use sensors 25 and -25 and
        // leave the two rows counted at the end.
        const std::int32_t cycle = CycleOfValue(value);
        SCOPED_TRACE(value);
        SaveRTSQ(cycle, kTime, value, cycle, 3, 40);
        EXPECT_EQ(Sample(Db(), cycle),
                  (std::vector<std::string>{"0", std::to_string(cycle), "3", "40"}));
        EXPECT_EQ(StoredValue(Db(), cycle), value);
        // The update must leave IFCH and CYCLE as they are stored.
        ASSERT_TRUE(Db().Exec("UPDATE RTSQ SET IFCH=9 WHERE SENID=" + std::to_string(cycle)));
        // Passes cycle 3, which must not be stored: the row already exists, so only FACTV, STATE
        // and TS change.
        SaveRTSQ(cycle, kTime, 3.14159274f, 3, 4, 41);
        EXPECT_EQ(Sample(Db(), cycle),
                  (std::vector<std::string>{"9", std::to_string(cycle), "4", "41"}));
        // The float 3.14159274 is written with six significant digits, so the stored number is
        // 3.14159 and not the float's own value.
        EXPECT_EQ(StoredValue(Db(), cycle), 3.14159);
    }
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM RTSQ"), "2");
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 1u);
    ExpectNoReport();
}

TEST_P(SampleStatements, ValuesAreWrittenAsPercentGWritesThemOneRowPerSensor) {
    // Six significant digits can lose part of a value: 1234567 is written as 1.23457e+06 and comes
    // back as 1234570. The comparison is therefore with the written text, not with the float.
    const struct {
        float value;
        const char* written;
    } values[] = {{3.14159274f, "3.14159"}, {25.5f, "25.5"},   {100.0f, "100"},
                  {-7.25f, "-7.25"},        {1e-05f, "1e-05"}, {1234567.0f, "1.23457e+06"}};
    int sensor = 100;
    for (const auto& v : values)
        SaveRTSQ(sensor++, kTime, v.value, CycleOfValue(v.value), 0, 0);
    // All at one time: one row for each sensor.
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM RTSQ"), "6");
    sensor = 100;
    for (const auto& v : values)
        EXPECT_EQ(StoredValue(Db(), sensor++), Number(v.written)) << v.written;
    ExpectNoReport();
}

TEST_P(SampleStatements, RejectedWriteIsReportedOnceAndTheNextSampleOpensANewConnection) {
    // State 99 is refused by the database itself.
    const std::vector<std::string> refuse =
        OnPostgres()
            ? std::vector<std::string>{"ALTER TABLE RTSQ ADD CONSTRAINT refuse_state CHECK "
                                       "(STATE<>99)"}
            : std::vector<std::string>{
                  "CREATE TRIGGER refuse_insert BEFORE INSERT ON RTSQ WHEN NEW.STATE=99 "
                  "BEGIN SELECT RAISE(ABORT,'state 99 refused'); END",
                  "CREATE TRIGGER refuse_update BEFORE UPDATE ON RTSQ WHEN NEW.STATE=99 "
                  "BEGIN SELECT RAISE(ABORT,'state 99 refused'); END"};
    for (const std::string& sql : refuse)
        ASSERT_TRUE(Db().Exec(sql)) << sql;

    // State 1 is accepted, so sensor 7 has a row and its next sample takes the update path; sensor
    // 9 has none and takes the insert path. Both paths are thus refused once.
    SaveRTSQ(7, kTime, -7.25f, -7, 1, 2);
    SaveRTSQ(7, kTime, 1e-05f, 0, 99, 3);
    SaveRTSQ(9, kTime, 3.14159274f, 3, 99, 5);
    EXPECT_EQ(ReportMessages(),
              (std::vector<std::string>{
                  "KESTO Error SQL: UPDATE RTSQ SET FACTV=1e-05, STATE=99, TS=3 WHERE SENID=7 "
                  "AND TIME=" +
                      kTimeText + "\n",
                  "KESTO Error SQL: INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) "
                  "VALUES (9," +
                      kTimeText + ",0,3.14159,3,99,5)\n"}));
    // The refused update must leave the whole row of the first sample in place.
    EXPECT_EQ(Sample(Db(), 7), (std::vector<std::string>{"0", "-7", "1", "2"}));
    EXPECT_EQ(StoredValue(Db(), 7), -7.25);

    SaveRTSQ(8, kTime, 1.0f, 1, 1, 1);
    EXPECT_EQ(Sample(Db(), 8), (std::vector<std::string>{"0", "1", "1", "1"}));
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM RTSQ"), "2");
    // Sensor 7's two samples share the first connection, which the refused update ends. Sensor 9
    // opens the second, which the refused insert ends, and sensor 8 opens the third.
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 3u);
}

TEST_P(SampleStatements, PrefixNamesTheTablesOfThatSchema) {
    // The long one makes the station query longer than 100 bytes.
    for (const std::string& prefix : {std::string("DB1"), "KESTO_" + std::string(54, 'P')}) {
        SCOPED_TRACE(prefix);
        // The long prefix has 60 characters, within PostgreSQL's 63 bytes for a name. The station
        // query is then 19 + 60 + 24 = 103 bytes.
        MakeSecondSchema(prefix);
        ASSERT_TRUE(Db().Exec("INSERT INTO " + prefix + ".RTUNODE (CRTUID,NAME) VALUES (12,'s')"));
        ApplyPrefix(prefix);
        EXPECT_EQ(RTUNodeExists(12), 1);
        SaveRTSQ(7, kTime, 25.5f, 25, 1, 2);
        SaveRTSQ(7, kTime, 26.5f, 26, 3, 4);
        // CYCLE is still 25 from the insert although the second sample carried 26, which shows
        // that the second save found the row in the prefixed table and updated it.
        EXPECT_EQ(Sample(Db(), 7, prefix + ".RTSQ"),
                  (std::vector<std::string>{"0", "25", "3", "4"}));
        EXPECT_EQ(StoredValue(Db(), 7, prefix + ".RTSQ"), 26.5);

        // Without the prefix, station 12 is unknown and RTSQ is empty, so nothing above touched
        // the bare tables.
        ApplyPrefix("");
        EXPECT_EQ(RTUNodeExists(12), 0);
        EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM RTSQ"), "0");
    }
    ExpectNoReport();
}

TEST_P(SampleStatements, BlankPrefixIsUsedUnchangedAndRejected) {
    ApplyPrefix(" ");
    EXPECT_EQ(RTUNodeExists(12), 0);
    SaveRTSQ(7, kTime, 25.5f, 25, 1, 2);
    // One SaveRTSQ call gives two reports: a failed sample query counts as no row, so the insert
    // is still tried. The query's report begins with SL323, the others with KESTO. The two blanks
    // after FROM and INTO are the separator and the prefix itself.
    EXPECT_EQ(ReportMessages(),
              (std::vector<std::string>{
                  "KESTO Error SQL: SELECT CRTUID FROM  .RTUNODE WHERE CRTUID=12\n",
                  "SL323 Error SQL: SELECT SENID,TIME FROM  .RTSQ WHERE SENID=7 AND TIME=" +
                      kTimeText + "\n",
                  "KESTO Error SQL: INSERT INTO  .RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) "
                  "VALUES (7," +
                      kTimeText + ",0,25.5,25,1,2)\n"}));
    // Each rejection closed the connection; the insert opened a new one.
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 3u);
    EXPECT_EQ(zurbase::GetCounters().closes, 3u);
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM RTSQ"), "0");
}

TEST_P(SampleStatements, SampleQueryAnsweredWithInfoCountsAsNoRow) {
    if (!OnPostgres())
        GTEST_SKIP() << "the SQLite driver answers no query with SQL_SUCCESS_WITH_INFO";
    // RTSQ of the schema noticed is a view whose every read raises a
    // notice; its inserts go to the table under it.
    const char* const setup[] = {
        "DROP SCHEMA IF EXISTS noticed CASCADE",
        "CREATE SCHEMA noticed",
        "CREATE TABLE noticed.samples (LIKE public.RTSQ INCLUDING ALL)",
        "CREATE FUNCTION noticed.read_samples() RETURNS SETOF noticed.samples LANGUAGE plpgsql "
        "AS $$BEGIN RAISE NOTICE 'reading RTSQ'; RETURN QUERY SELECT * FROM noticed.samples; "
        "END$$",
        "CREATE VIEW noticed.RTSQ AS SELECT * FROM noticed.read_samples()",
        "CREATE RULE insert_samples AS ON INSERT TO noticed.RTSQ DO INSTEAD "
        "INSERT INTO noticed.samples VALUES (NEW.*)"};
    // The first statement clears what an interrupted run left behind, because the teardown is
    // registered only after the whole setup has succeeded.
    for (const char* sql : setup) {
        std::string error;
        ASSERT_TRUE(Db().Exec(sql, &error)) << sql << ": " << error;
    }
    AtTearDown("DROP SCHEMA noticed CASCADE");
    // Proves the precondition with the same query text: if the driver answered plain SQL_SUCCESS,
    // the test would not exercise the case it is meant for.
    ASSERT_EQ(DriverAnswer(Source(), "SELECT SENID,TIME FROM noticed.RTSQ WHERE SENID=7 AND "
                                     "TIME=" +
                                         kTimeText),
              SQL_SUCCESS_WITH_INFO);
    ApplyPrefix("noticed");

    SaveRTSQ(7, kTime, 25.5f, 25, 1, 2);
    // Reads the table under the view, so the check itself raises no notice.
    EXPECT_EQ(Sample(Db(), 7, "noticed.samples"), (std::vector<std::string>{"0", "25", "1", "2"}));
    ExpectNoReport();
    // The row exists now, yet the answer still counts as none: the next
    // sample is an insert too, which the key refuses.
    SaveRTSQ(7, kTime, 26.5f, 26, 3, 4);
    // INCLUDING ALL copied the key of RTSQ to noticed.samples, and that key refuses the second row
    // for the same sensor and time.
    ExpectOnlyReport("KESTO Error SQL: INSERT INTO noticed.RTSQ "
                     "(SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (7," +
                     kTimeText + ",0,26.5,26,3,4)\n");
    // The first sample's value stays, as the second was neither inserted nor turned into an
    // update.
    EXPECT_EQ(StoredValue(Db(), 7, "noticed.samples"), 25.5);
}
