// An export run with BATCHWRITE: each slice goes to the batched writer as
// one batch; the table, the slices and the progress are what the run leaves
// without it.
#include "tests/export/export_harness.h"

#include "settings/settings.h"

using namespace kestotest;

namespace {

using ExportBatched = ExportWorkerTest;

std::string Hms(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-03-01 %02d:%02d:%02d", 10 + seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return text;
}

} // namespace

TEST_P(ExportBatched, SlicesWrittenInChunksLeaveTheTableAsSampleBySample) {
    // Three hours of two stations; one sensor and time stored several times
    // in the host (the last one's value stays), states of every class,
    // values of both signs and every size (some past a float: refused), a
    // row that exists beforehand.
    const double values[] = {25.5, -25.5, 3.14159274, 1e30, -3.4e38, 0.0001, 100, -7};
    const int states[] = {0, 3001, 9999, -3000, 12345};
    for (int i = 0; i < 1200; ++i) {
        const int station = 1 + i % 2;
        const int def = station == 1 ? 101 + i % 4 / 2 : 201;
        AddHistory(station, def, Hms(i % 600 * 18), values[i % 8] * (1 + i % 5), states[i % 5], i);
    }
    const auto run = [&](int batched) {
        ResetKestoTables(GetParam());
        EXPECT_TRUE(m_db->Exec("INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                               "(7001,{ts '2024-03-01 10:00:00'},4,1.5,44,1,1)"));
        m_worker->m_batched = batched != 0;
        m_worker->ForgetSlices();
        BeginRun({1, 2}, At(10), At(13));
        EXPECT_EQ(ReceiveRun(), ProgressThenDone(6));
        EXPECT_TRUE(WaitUntilIdle());
        EXPECT_EQ(m_worker->Slices().size(), 6u);
        return m_db->Query("SELECT SENID, TIME, IFCH, FACTV, CYCLE, STATE, TS FROM RTSQ "
                           "ORDER BY SENID, TIME");
    };
    const BatchWriteCounts before = GetBatchWriteCounts();
    const auto perSample = run(0);
    const BatchWriteCounts between = GetBatchWriteCounts();
    const auto batched = run(1);
    const BatchWriteCounts after = GetBatchWriteCounts();
    EXPECT_EQ(between.written, before.written);
    // One chunk per slice: no slice holds more than a thousand records.
    EXPECT_EQ(after.written - between.written, 6u);
    EXPECT_EQ(after.redone, between.redone);
    EXPECT_GT(perSample.size(), 500u);
    EXPECT_EQ(perSample, batched);
    EXPECT_TRUE(Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ExportBatched,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::MariaDB),
                         BackendParamName);
