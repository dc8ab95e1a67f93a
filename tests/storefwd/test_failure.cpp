// Which failures store and forward tries again: a table of SQLSTATEs and
// native codes, and the DBMS names that select the native codes' meaning.
#include "extdb/failure.h"
#include "forward/outage.h"

#include <gtest/gtest.h>

namespace {

struct CCase {
    const char* state;
    std::int32_t native;
    ExtDBFamily family;
    ExtDBFailure want;
};

constexpr auto T = ExtDBFailure::kTransient;
constexpr auto R = ExtDBFailure::kRejected;
constexpr auto Pg = ExtDBFamily::kPostgres;
constexpr auto Lite = ExtDBFamily::kSqlite;
constexpr auto Maria = ExtDBFamily::kMariaDB;
constexpr auto Other = ExtDBFamily::kOther;

const CCase kCases[] = {
    // Connection exceptions, whatever the database.
    {"08001", 0, Pg, T},
    {"08S01", 0, Pg, T},
    {"08006", 0, Other, T},
    {"08003", 0, Lite, T},
    {"08s01", 0, Maria, T}, // letter case of the driver's text does not matter
    // Time-outs.
    {"HYT00", 0, Pg, T},
    {"HYT01", 0, Other, T},
    {"57014", 0, Pg, T},
    // A server that goes down or is not up yet.
    {"57P01", 0, Pg, T},
    {"57P02", 0, Pg, T},
    {"57P03", 0, Pg, T},
    {"57P05", 0, Pg, T},
    // Try the transaction again; a standby after a failover.
    {"40001", 0, Pg, T},
    {"40P01", 0, Pg, T},
    {"40001", 1213, Maria, T},
    {"25006", 0, Pg, T},
    // The server short of resources.
    {"53100", 0, Pg, T},
    {"53300", 0, Pg, T},
    // SQLite: another connection has the file.
    {"HY000", 5, Lite, T},
    {"HY000", 6, Lite, T},
    {"S1000", 5, Lite, T},
    // MariaDB: lock wait, gone away, lost, shutting down.
    {"HY000", 1205, Maria, T},
    {"HY000", 2006, Maria, T},
    {"HY000", 2013, Maria, T},
    {"70100", 1053, Maria, T},
    // What the statement itself is: rejected, as before.
    {"23505", 0, Pg, R},    // duplicate key
    {"HY000", 19, Lite, R}, // constraint on SQLite
    {"42601", 0, Pg, R},    // syntax
    {"42P01", 0, Pg, R},    // no such table
    {"22003", 0, Pg, R},    // value out of range
    {"22P02", 0, Pg, R},    // text that is no number
    {"42501", 0, Pg, R},    // no privilege
    {"25P02", 0, Pg, R},    // in a failed transaction
    {"57P04", 0, Pg, R},    // database dropped: no retry brings it back
    {"54000", 0, Pg, R},    // program limit exceeded
    {"HY000", 1, Lite, R},
    {"23000", 1062, Maria, R}, // duplicate entry
    {"42S02", 1146, Maria, R}, // no such table
    // A native code means something only for its own family.
    {"HY000", 5, Pg, R},
    {"HY000", 2006, Lite, R},
    {"HY000", 5, Maria, R},
    {"HY000", 2013, Other, R},
    // Nothing to go on.
    {"", 0, Pg, R},
    {"0800", 0, Pg, R},
};

} // namespace

TEST(FailureClass, TransientOrRejectedBySqlStateAndNativeCode) {
    for (const CCase& c : kCases)
        EXPECT_EQ(ClassifySqlState(c.state, c.native, c.family), c.want)
            << c.state << " native " << c.native << " family " << static_cast<int>(c.family);
}

TEST(FailureClass, AnyTransientRecordMakesTheFailureTransient) {
    EXPECT_EQ(ClassifyDiags({{"57P01", 0, ""}, {"42601", 0, ""}}, Pg), T);
    EXPECT_EQ(ClassifyDiags({{"42601", 0, ""}, {"08S01", 0, ""}}, Pg), T);
    EXPECT_EQ(ClassifyDiags({{"42601", 0, ""}, {"23505", 0, ""}}, Pg), R);
    EXPECT_EQ(ClassifyDiags({}, Pg), R);
}

TEST(FailureClass, ARefusalThatMayLieInTheSetUpIsProbedAndAMissingObjectIsNeverTheRecords) {
    struct CProbeCase {
        const char* state;
        std::int32_t native;
        ExtDBFamily family;
        bool probed;
        bool missing;
    };
    const CProbeCase cases[] = {
        // The set-up: a right, a table, a column, a schema.
        {"42501", 0, Pg, true, false},
        {"42P01", 0, Pg, true, true},
        {"42703", 0, Pg, true, true},
        {"3F000", 0, Pg, true, true},
        {"42S02", 1146, Maria, true, true},
        {"42S22", 1054, Maria, true, true},
        {"42000", 1142, Maria, true, false}, // a command denied
        {"HY000", 1, Lite, true, false},     // no such table, no such column
        // The record itself: constraints and values.
        {"23514", 0, Pg, false, false},
        {"23505", 0, Pg, false, false},
        {"22003", 0, Pg, false, false},
        {"22P02", 0, Pg, false, false},
        {"23000", 4025, Maria, false, false},
        {"HY000", 4025, Maria, false, false}, // a CHECK under a general state
        {"HY000", 19, Lite, false, false},    // SQLITE_CONSTRAINT, a trigger's RAISE too
        {"HY000", 20, Lite, false, false},    // SQLITE_MISMATCH
    };
    for (const CProbeCase& c : cases) {
        const ExtDBDiag diag{c.state, c.native, {}};
        EXPECT_EQ(MayBeConfiguration(diag, c.family), c.probed)
            << c.state << " native " << c.native << " family " << static_cast<int>(c.family);
        EXPECT_EQ(NamesMissingObject(diag), c.missing) << c.state << " native " << c.native;
    }
}

TEST(FailureClass, AFailureIsNotedAsTheFirstSqlStateItsRecordsName) {
    // A driver may give a record without a state (a native code only) first.
    EXPECT_EQ(NamedSqlState({{"", 2013, ""}, {"08S01", 0, ""}}), "08S01");
    EXPECT_EQ(NamedSqlState({{"08003", 0, ""}, {"HY000", 0, ""}}), "08003");
    EXPECT_EQ(NamedSqlState({}, "08003"), "08003") << "no record: the fallback";
    EXPECT_EQ(NamedSqlState({{"", 1053, ""}}), "") << "no fallback given: none named";
}

TEST(FailureClass, TheFamilyComesFromTheDbmsName) {
    EXPECT_EQ(ExtDBFamilyOf("PostgreSQL"), Pg);
    EXPECT_EQ(ExtDBFamilyOf("SQLite"), Lite);
    EXPECT_EQ(ExtDBFamilyOf("MariaDB"), Maria);
    EXPECT_EQ(ExtDBFamilyOf("MySQL"), Maria);
    EXPECT_EQ(ExtDBFamilyOf("postgresql"), Pg);
    EXPECT_EQ(ExtDBFamilyOf("Microsoft SQL Server"), Other);
    EXPECT_EQ(ExtDBFamilyOf(""), Other);
}

TEST(OutageState, OneReportAtEachEndAndBackOffSteadyForAMinuteThenDoublingToThirtySeconds) {
    using namespace std::chrono;
    COutageState state;
    const auto t0 = COutageState::Clock::time_point{} + hours(1);
    EXPECT_TRUE(state.AttemptDue(t0));
    EXPECT_FALSE(state.Succeed(t0).has_value()) << "no outage, nothing to report";

    EXPECT_TRUE(state.Fail(t0)) << "the first failure starts the outage";
    EXPECT_TRUE(state.InOutage());
    auto t = t0;
    std::vector<long long> delays;
    for (int i = 0; i < 66; ++i) {
        EXPECT_FALSE(state.AttemptDue(state.NextAttempt() - milliseconds(1)));
        EXPECT_TRUE(state.AttemptDue(state.NextAttempt()));
        delays.push_back(duration_cast<milliseconds>(state.Delay()).count());
        t = state.NextAttempt();
        EXPECT_FALSE(state.Fail(t)) << "later failures of the same outage are not reported";
    }
    // A second apart until the outage is a minute old (the failure at 60 s
    // doubles), then doubling.
    std::vector<long long> expected(60, 1000);
    expected.insert(expected.end(), {2000, 4000, 8000, 16000, 30000, 30000});
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(state.Failures(), 67u);

    const auto recovered = t + seconds(3);
    const auto length = state.Succeed(recovered);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, recovered - t0);
    EXPECT_FALSE(state.InOutage());
    EXPECT_TRUE(state.AttemptDue(recovered));
    // The next outage starts from the short delay again.
    EXPECT_TRUE(state.Fail(recovered));
    EXPECT_EQ(state.Delay(), COutageState::kFirstDelay);
}
