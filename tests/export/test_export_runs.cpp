// What a run exports: its hour slices, the rows they write and the progress
// they post, on both KESTO backends.
#include "tests/export/export_harness.h"

#include <cmath>

using namespace kestotest;

namespace {

using ExportRuns = ExportWorkerTest;

// One span to export and the slices expected from it, each as start and end text. An empty list
// means the run must still finish, with no slice asked for.
struct SliceCase {
    const char* name;
    zur::CDateTime start, end;
    std::vector<std::pair<const char*, const char*>> slices;
};

} // namespace

// Every case exports station 1 alone. Slices are counted from the start of the span, not from the
// clock hour: 23:30 to 00:45 gives 23:30-00:30 and then the remaining 15 minutes.
TEST_P(ExportRuns, SpanIsCutIntoHoursWithAShorterLastSlice) {
    const zur::CDateTime lastDay = zur::CDateTime::FromParts(9999, 12, 31, 22, 30, 0);
    const zur::CDateTime lastSecond = zur::CDateTime::FromParts(9999, 12, 31, 23, 59, 59);
    const SliceCase cases[] = {
        {"three hours",
         At(10),
         At(13),
         {{"2024-03-01 10:00:00", "2024-03-01 11:00:00"},
          {"2024-03-01 11:00:00", "2024-03-01 12:00:00"},
          {"2024-03-01 12:00:00", "2024-03-01 13:00:00"}}},
        {"ninety minutes",
         At(10),
         At(11, 30),
         {{"2024-03-01 10:00:00", "2024-03-01 11:00:00"},
          {"2024-03-01 11:00:00", "2024-03-01 11:30:00"}}},
        {"one second", At(10), At(10, 0, 1), {{"2024-03-01 10:00:00", "2024-03-01 10:00:01"}}},
        {"across midnight",
         At(23, 30),
         zur::CDateTime::FromParts(2024, 3, 2, 0, 45, 0),
         {{"2024-03-01 23:30:00", "2024-03-02 00:30:00"},
          {"2024-03-02 00:30:00", "2024-03-02 00:45:00"}}},
        // The calendar ends before the last slice would: it must not wrap
        // round to the calendar's origin and run on for ever.
        {"calendar's last hour",
         lastDay,
         lastSecond,
         {{"9999-12-31 22:30:00", "9999-12-31 23:30:00"},
          {"9999-12-31 23:30:00", "9999-12-31 23:59:59"}}},
        {"empty span", At(10), At(10), {}},
        {"end before start", At(12), At(10), {}},
        {"start is no date", zur::CDateTime::Invalid(), At(10), {}},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one worker, so slices recorded by the previous case would otherwise be
        // compared with this one's.
        m_worker->ForgetSlices();
        BeginRun({1}, c.start, c.end);
        // The message count follows from the table: ninety minutes gives 2 progress messages and
        // then done, an empty span gives done alone.
        EXPECT_EQ(ReceiveRun(), ProgressThenDone(static_cast<int>(c.slices.size())));
        // The slice list is read only once the worker is idle, so the comparison sees a finished
        // run.
        ASSERT_TRUE(WaitUntilIdle());
        std::vector<SliceCall> expected;
        for (const auto& [start, end] : c.slices)
            expected.push_back({1, start, end});
        EXPECT_EQ(m_worker->Slices(), expected);
    }
}

// The span includes its start and excludes its end: with 10:00 to 11:30, the samples at 10:00:00
// and 11:29:59 are written, those at 09:59:59 and 11:30:00 are not.
TEST_P(ExportRuns, SamplesOfTheHalfOpenSpanAreWrittenWhateverTheirState) {
    AddHistory(1, 101, "2024-03-01 09:59:59", 1.0);
    AddHistory(1, 101, "2024-03-01 10:00:00", 25.5f, 0, 11);
    // Abnormal (state class 3): the real-time path would leave it out.
    AddHistory(1, 101, "2024-03-01 10:59:59", -25.5f, 3001, 12);
    // This time is the end of the first slice and the start of the second. Being half-open too,
    // the slices leave it to the second alone.
    AddHistory(1, 102, "2024-03-01 11:00:00", 3.14159274f, 0, 13);
    AddHistory(1, 101, "2024-03-01 11:29:59", 100.0f, 0, 14);
    AddHistory(1, 101, "2024-03-01 11:30:00", 2.0);
    AddHistory(2, 201, "2024-03-01 10:30:00", 3.0); // a station not chosen
    BeginRun({1}, At(10), At(11, 30));
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(2));
    ASSERT_TRUE(WaitUntilIdle());

    const std::vector<RtsqRow> rows = Rows();
    struct Expected {
        std::int32_t senId;
        const char* time;
        double factv;
        std::int32_t cycle, state, ts;
    };
    // Rows are compared by sensor and then by time, which puts 7002 at 11:00:00 after 7001 at
    // 11:29:59. The cycle is the value cut towards zero, so -25.5 gives -25 and not -26. The value
    // itself keeps six significant digits: 3.14159274 becomes 3.14159.
    const Expected expected[] = {
        {7001, "2024-03-01 10:00:00", 25.5, 25, 0, 11},
        {7001, "2024-03-01 10:59:59", -25.5, -25, 3001, 12},
        {7001, "2024-03-01 11:29:59", 100, 100, 0, 14},
        {7002, "2024-03-01 11:00:00", 3.14159, 3, 0, 13},
    };
    // This must stop the test on a mismatch, because the loop below indexes the expected table by
    // the number of rows read.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].time);
        EXPECT_EQ(rows[i].senId, expected[i].senId);
        EXPECT_EQ(rows[i].time, expected[i].time);
        // The tolerance is far below the 0.00000274 that rounding takes off 3.14159274, so an
        // unrounded value would fail here.
        EXPECT_NEAR(rows[i].factv, expected[i].factv, 1e-9);
        EXPECT_EQ(rows[i].cycle, expected[i].cycle);
        EXPECT_EQ(rows[i].state, expected[i].state);
        EXPECT_EQ(rows[i].ts, expected[i].ts);
    }
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(m_host.Messages().empty());
}

TEST_P(ExportRuns, RecordOfAnUndefinedSensorWritesAndReportsNothing) {
    AddHistory(1, 999, "2024-03-01 10:30:00", 5.0);
    BeginRun({1}, At(10), At(11));
    // The hour counts as a finished slice although its one record gives no row.
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(1));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(Rows().empty());
    // Not even a connection was asked for.
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 0u);
    EXPECT_EQ(m_host.ErrorLog(), "");
    EXPECT_TRUE(m_host.Messages().empty());
}

TEST_P(ExportRuns, TwoStationsCountTheirSlicesInOneRun) {
    AddHistory(1, 101, "2024-03-01 11:15:00", 1.5f);
    AddHistory(2, 201, "2024-03-01 12:45:00", 2.5f);
    BeginRun({1, 2}, At(10), At(13));
    // Progress runs on over the stations: 2 stations of 3 hours each make 6 slices in one count,
    // followed by a single done.
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(6));
    ASSERT_TRUE(WaitUntilIdle());
    const std::vector<SliceCall> slices = m_worker->Slices();
    ASSERT_EQ(slices.size(), 6u);
    // All hours of the first station come before those of the second: indexes 0 to 2 are station
    // 1, indexes 3 to 5 station 2.
    for (std::size_t i = 0; i < slices.size(); ++i)
        EXPECT_EQ(slices[i].station, i < 3 ? 1 : 2) << "slice " << i + 1;
    const std::vector<RtsqRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].senId, 7001);
    EXPECT_EQ(rows[1].senId, 8001);
    // The run must leave the list empty, or its stations would still be there when the next run is
    // set up.
    EXPECT_TRUE(m_worker->m_stationIds.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ExportRuns,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendParamName);
