// The shared connection: opening on demand, the fixed report of a rejected
// statement, the driver answers that count as success, losing the server,
// an unreachable database, the re-entrant lock and new settings.
#include "settings/settings.h"
#include "tests/extdb/extdb_fixture.h"

using namespace kestotest;

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string InsertStation(int id) {
    return "INSERT INTO RTUNODE (CRTUID,NAME) VALUES (" + std::to_string(id) + ",'station')";
}

// Sorted, so that comparisons do not depend on the order in which the database returns rows.
Rows Stations(COdbcConnection& db) {
    return db.Query("SELECT CRTUID FROM RTUNODE ORDER BY CRTUID");
}

const zur::CDateTime kTime = zur::CDateTime::FromParts(2009, 3, 15, 8, 30, 5);

class SharedConnection : public ExtDBTest {};
KESTO_ON_BOTH_BACKENDS(SharedConnection);

} // namespace

TEST_P(SharedConnection, FirstStatementOpensAndTheNextReusesIt) {
    // Closing what is closed does nothing.
    CloseExtDB();
    // The counter moves only for a connection that was open, so later checks on it are not
    // disturbed by idle calls.
    EXPECT_EQ(zurbase::GetCounters().closes, 0u);
    ASSERT_EQ(g_extDB.hdbc, nullptr);

    EXPECT_EQ(ExecExtDBSQL(InsertStation(1)), 1);
    const SQLHDBC opened = g_extDB.hdbc;
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(ExecExtDBSQL(InsertStation(2)), 1);
    // The same handle shows that the connection was reused; the counters below confirm it, since a
    // new connection could be given an old handle's address.
    EXPECT_EQ(g_extDB.hdbc, opened);

    const zurbase::Counters c = zurbase::GetCounters();
    EXPECT_EQ(c.openAttempts, 1u);
    EXPECT_EQ(c.openSuccesses, 1u);
    EXPECT_EQ(c.closes, 0u);
    EXPECT_EQ(Stations(Db()), (Rows{{"1"}, {"2"}}));
    ExpectNoReport();
}

TEST_P(SharedConnection, RejectedStatementIsReportedAndTheNextOpensANewConnection) {
    ASSERT_EQ(ExecExtDBSQL(InsertStation(1)), 1);
    // VALUE in place of VALUES is a syntax error on both backends, so the statement is rejected
    // before it touches a row.
    const std::string rejected = "INSERT INTO RTUNODE (CRTUID,NAME) VALUE (2,'station')";
    EXPECT_EQ(ExecExtDBSQL(rejected), 0);

    ExpectOnlyReport("KESTO Error SQL: " + rejected + "\n");
    const std::vector<LoggedReport> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].diagnostics.find("syntax error"), std::string::npos)
        << reports[0].diagnostics;
    // A rejected statement closes the connection, and a null handle is what makes the next
    // statement open a new one.
    EXPECT_EQ(g_extDB.hdbc, nullptr);
    EXPECT_EQ(zurbase::GetCounters().closes, 1u);

    EXPECT_EQ(ExecExtDBSQL(InsertStation(3)), 1);
    // One open for the first station and one after the rejection. Station 2 is not tried again, so
    // the table holds 1 and 3.
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 2u);
    EXPECT_EQ(Stations(Db()), (Rows{{"1"}, {"3"}}));
}

TEST_P(SharedConnection, SuccessWithInfoAndNoDataCountAsSuccess) {
    struct Answer {
        const char* what;
        SQLRETURN answer;
        bool serverOnly;
        const char* sql;
    };
    // The SQLite driver sends no notices: that row needs the server.
    const Answer answers[] = {
        {"an UPDATE of no row", SQL_NO_DATA, false, "UPDATE RTSQ SET STATE=1 WHERE SENID=-1"},
        {"a notice", SQL_SUCCESS_WITH_INFO, true, "DO $$BEGIN RAISE NOTICE 'kept'; END$$"},
    };
    // Opens the connection first, so that the loop can show that neither answer closes it.
    ASSERT_EQ(ExecExtDBSQL(InsertStation(1)), 1);
    const SQLHDBC opened = g_extDB.hdbc;
    for (const Answer& a : answers) {
        if (a.serverOnly && !OnPostgres())
            continue;
        SCOPED_TRACE(a.what);
        // Shows on a separate connection that the driver really gives this answer; otherwise the
        // next check could pass on a plain success.
        ASSERT_EQ(DriverAnswer(Source(), a.sql), a.answer);
        EXPECT_EQ(ExecExtDBSQL(a.sql), 1);
        EXPECT_EQ(g_extDB.hdbc, opened);
    }
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 1u);
    EXPECT_EQ(zurbase::GetCounters().closes, 0u);
    ExpectNoReport();
}

TEST_P(SharedConnection, ConnectionDroppedByTheServerIsOneRejectedStatementThenRecovers) {
    if (!OnPostgres())
        GTEST_SKIP() << "an embedded database has no server to drop the connection";
    // This also makes the first of the two opens counted below, since it writes a row through the
    // plug-in's connection.
    TerminatePluginBackend(Db());
    const std::string lost = InsertStation(2);
    // The plug-in still holds its handle and learns of the loss from the failed statement. That
    // statement is not repeated: station 2 is missing at the end.
    EXPECT_EQ(ExecExtDBSQL(lost), 0);
    ExpectOnlyReport("KESTO Error SQL: " + lost + "\n");
    EXPECT_EQ(ExecExtDBSQL(InsertStation(3)), 1);
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 2u);
    EXPECT_EQ(Stations(Db()), (Rows{{"3"}}));
}

TEST_P(SharedConnection, UnreachableDatabaseCostsOpenAttemptsAndIsNotReported) {
    struct Attempt {
        const char* what;
        std::function<void()> run;
        // Connection attempts expected from one call.
        std::uint64_t opens;
    };
    // With no connection, ExecExtDBSQL still returns 1: its 0 stands for a rejected statement, so
    // 1 does not prove that a row was stored. The two save functions cost two attempts per call,
    // since the first failure does not end them.
    const Attempt attempts[] = {
        {"ExecExtDBSQL", [] { EXPECT_EQ(ExecExtDBSQL(InsertStation(1)), 1); }, 1},
        {"RTUNodeExists", [] { EXPECT_EQ(RTUNodeExists(1), 0); }, 1},
        {"SaveRTSQ", [] { SaveRTSQ(7, kTime, 25.5f, 25, 0, 0); }, 2},
        {"SavePhotoRecord",
         [] {
             SavePhotoRecord(PhotoRecord{"http://cam/12.jpg", 12, kTime});
         },
         2},
    };
    ApplySettings(UnreachableDsn());
    // Counts from here, so that the differences below belong to the unreachable source alone.
    zurbase::ResetCounters();
    for (const Attempt& a : attempts) {
        // The second call must cost as much as the first: a failed open is not remembered, and the
        // next call tries again.
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(a.what);
            const std::uint64_t before = zurbase::GetCounters().openAttempts;
            a.run();
            EXPECT_EQ(zurbase::GetCounters().openAttempts - before, a.opens);
        }
    }
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 0u);
    ExpectNoReport();
    for (const char* table : {"RTUNODE", "RTSQ", "CAMIMGS"})
        EXPECT_EQ(Db().Scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

TEST_P(SharedConnection, NothingRunsOutsideTheStartedState) {
    // Without the lock the plug-in counts as not started. The calls return what they return with
    // no connection, but here they do not even attempt to open one.
    DestroyExtDBLock();
    EXPECT_EQ(ExecExtDBSQL(InsertStation(1)), 1);
    EXPECT_EQ(RTUNodeExists(1), 0);
    SaveRTSQ(7, kTime, 25.5f, 25, 0, 0);
    SavePhotoRecord(PhotoRecord{"http://cam/12.jpg", 12, kTime});
    // Put back before the checks, so that the fixture's own DestroyExtDBLock has a lock to
    // destroy.
    CreateExtDBLock();
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 0u);
    EXPECT_EQ(g_extDB.hdbc, nullptr);
    ExpectNoReport();
    for (const char* table : {"RTUNODE", "RTSQ", "CAMIMGS"})
        EXPECT_EQ(Db().Scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

TEST_P(SharedConnection, ThreadHoldingTheLockRunsStatementsToTheEnd) {
    const std::string rejected = "SELEC 1";
    std::vector<int> results;
    RunsToTheEnd(
        [&] {
            // Taken twice by one thread: with a lock that is not re-entrant the second line would
            // already hang, and RunsToTheEnd would end the program after 30 s.
            CExtDBLock held;
            CExtDBLock heldAgain;
            results.push_back(ExecExtDBSQL(InsertStation(1)));
            // Reporting and closing take the lock once more.
            results.push_back(ExecExtDBSQL(rejected));
            results.push_back(ExecExtDBSQL(InsertStation(2)));
            results.push_back(RTUNodeExists(2));
        },
        30);
    // In order: stored, rejected, stored on a new connection, station found.
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 1}));
    ExpectOnlyReport("KESTO Error SQL: " + rejected + "\n");
    // Released as often as taken: another thread gets it.
    RunsToTheEnd([] { EXPECT_EQ(ExecExtDBSQL(InsertStation(3)), 1); }, 30);
    EXPECT_EQ(Stations(Db()), (Rows{{"1"}, {"2"}, {"3"}}));
}

TEST_P(SharedConnection, NextOpenAfterNewSettingsUsesTheNewSourceAndUser) {
    // The settings move from the other backend's database to this one's,
    // on PostgreSQL with another login.
    const Backend other = OnPostgres() ? Backend::Sqlite : Backend::Postgres;
    // The set-up emptied only the tables of the backend under test; the other one may hold rows of
    // an earlier case.
    ResetKestoTables(other);
    COdbcConnection otherDb(Dsn(other));
    const DsnInfo next = OnPostgres() ? SecondPgRole(Db()) : Source();
    // On PostgreSQL the server itself fills in the user of the session, so the row proves which
    // login was used. SQLite has no users, so a fixed text stands in.
    const std::string login = OnPostgres() ? "current_user" : "'embedded'";

    ApplySettings(Dsn(other));
    ASSERT_EQ(ExecExtDBSQL(InsertStation(1)), 1);
    ApplySettings(next);
    ASSERT_EQ(ExecExtDBSQL("INSERT INTO RTUNODE (CRTUID,NAME) VALUES (2," + login + ")"), 1);

    // Station 1 went to the old source and nothing else did; the row with id 2 is found in the new
    // one alone.
    EXPECT_EQ(Stations(otherDb), (Rows{{"1"}}));
    EXPECT_EQ(Db().Query("SELECT CRTUID,NAME FROM RTUNODE"),
              (Rows{{"2", OnPostgres() ? "kesto_second" : "embedded"}}));
    // One open for each source: the second ApplySettings closed the first connection, or the
    // INSERT would have gone to the old database.
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 2u);
    ExpectNoReport();
}

TEST_P(SharedConnection, StatementTextsOfAnyLengthRunWhole) {
    // 5003 characters. The different ending shows a text cut short, which a run of equal letters
    // would show only by its length.
    const std::string name = std::string(5000, 'n') + "end";
    EXPECT_EQ(ExecExtDBSQL("INSERT INTO RTUNODE (CRTUID,NAME) VALUES (1,'" + name + "')"), 1);
    EXPECT_EQ(Db().Scalar("SELECT NAME FROM RTUNODE WHERE CRTUID=1"), name);
    ExpectNoReport();
}

// Every statement that the plug-in allocates carries the statement time-out
// in force, 0 (none) included.
TEST_P(SharedConnection, EveryStatementCarriesTheQueryTimeout) {
    if (!OnPostgres())
        GTEST_SKIP() << "the SQLite driver takes the attribute and keeps none (it always reads "
                        "back 0); its data source's busy Timeout bounds its waits";
    for (int seconds : {kDefaultQueryTimeout, 0, 7}) {
        g_queryTimeout = seconds;
        CExtDBLock lock;
        // Declared after the lock and so freed before it is released; both go at the end of each
        // round, and the next round allocates a new statement under the new value.
        CExtDBStmt stmt;
        ASSERT_TRUE(stmt);
        // Neither 0 nor 7, so a call that reported success without filling it in would fail in
        // those rounds.
        SQLULEN set = 12345;
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLGetStmtAttr(stmt.Get(), SQL_ATTR_QUERY_TIMEOUT, &set, sizeof set, nullptr)));
        EXPECT_EQ(set, static_cast<SQLULEN>(seconds));
    }
    // The time-out is a global, and a changed value would carry over into whatever runs next.
    g_queryTimeout = kDefaultQueryTimeout;
}

// What needs the caller to hold the database lock says so in a debug build
// when it is called without it.
TEST_P(SharedConnection, CallsThatNeedTheLockAssertThatTheCallerHoldsIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "the asserts are compiled out of this build";
#else
    // In this style the child process starts the test program afresh and does not go on from a
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The calls below must die for want of the lock, so this thread may not be holding it already.
    ASSERT_FALSE(ExtDBLockHeldByCaller());
    EXPECT_DEATH(AllocExtDBStmt(), "the caller holds the database lock");
    EXPECT_DEATH(QueryFirstRow("SELECT 1", kKestoErrorPrefix),
                 "the caller holds the database lock");
    EXPECT_DEATH(ReportSQLError(kKestoErrorPrefix, "SELECT 1", SQL_NULL_HSTMT),
                 "the caller holds the database lock");
    EXPECT_DEATH(CExtDBStmt(), "the caller holds the database lock");
    CExtDBLock lock;
    EXPECT_TRUE(ExtDBLockHeldByCaller());
    // Starts as true, so the check passes only if the other thread has really run and found that
    // it does not hold the lock. Holding it is a matter of the thread, not of the process.
    bool elsewhere = true;
    std::thread([&] { elsewhere = ExtDBLockHeldByCaller(); }).join();
    EXPECT_FALSE(elsewhere);
#endif
}
