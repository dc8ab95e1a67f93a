// What the worker writes for each sample: the state filter and the cycle,
// read back from the database.
#include "tests/forward/forward_fixture.h"

#include "extdb/extdb.h"
#include "settings/settings.h"

#include <cmath>
#include <limits>

using namespace kestotest;

namespace {

// The classes listed below fit state / 1000 % 10 in C++ arithmetic: 13000 gives 13, then 3, and
// -12345 gives -12, then -2. Classes 3 and 9 are the ones expected only when saving is on.
struct StateCase {
    std::int32_t state;
    bool alwaysWritten;
};

// Class 0, 0, 2, 0, 2 | 3, 9, 3 | 0, -3, -2.
const StateCase kStates[] = {
    {0, true},     {999, true},    {2999, true}, {10000, true}, {12345, true},  {3000, false},
    {9999, false}, {13000, false}, {-1, true},   {-3000, true}, {-12345, true},
};

class ForwardStates : public CForwardTest, public ::testing::WithParamInterface<int> {};

} // namespace

TEST_P(ForwardStates, AbnormalSamplesAreWrittenOnlyWhenAskedFor) {
    // Set before the worker exists, so no sample of this run is judged under the setting of the
    // run before.
    g_saveAbnormal = GetParam();
    std::vector<SampleRecord> records;
    std::vector<std::vector<std::string>> expected;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kStates)); ++i) {
        const StateCase& c = kStates[i];
        const std::int32_t sensor = 100 + i;
        // Sensor, state and TS differ from case to case, so a row mixed up with its neighbour
        // shows. Case 5 is sensor 105, state 3000, TS 35, expected only in the On run; the value
        // 25.5 gives the CYCLE of 25 in each row.
        records.push_back(MakeSample(sensor, kSampleTime, 25.5f, c.state, 7 * i));
        if (c.alwaysWritten || GetParam() == 1)
            expected.push_back({std::to_string(sensor), std::to_string(c.state),
                                std::to_string(7 * i), "0", "25"});
    }
    CHostBatch batch(records);
    CWorkerRun worker;
    worker->PushBatch(batch.Get());
    // The last sample is always written, and written last.
    ASSERT_TRUE(WaitForRow(records.back().sensorId));
    // The whole table is compared, so a row that should have been held back fails the test as
    // surely as a missing one: 8 rows when off, 11 when on.
    EXPECT_EQ(m_db.Query("SELECT SENID, STATE, TS, IFCH, CYCLE FROM RTSQ ORDER BY SENID"),
              expected);
}

INSTANTIATE_TEST_SUITE_P(SaveAbnormal, ForwardStates, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// -3.7 must give -3, which tells truncation from rounding down (-4), and 3e9 lies beyond
// 2147483647, so a plain cast would not do.
TEST_F(CForwardTest, CycleIsTheValueTruncatedTowardZeroHeldToThe32BitRange) {
    const struct {
        float value;
        const char* cycle;
    } cases[] = {
        {3.7f, "3"}, {-3.7f, "-3"}, {0.5f, "0"}, {3e9f, "2147483647"}, {-3e9f, "-2147483648"},
    };
    std::vector<SampleRecord> records;
    std::vector<std::vector<std::string>> expected;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(cases)); ++i) {
        records.push_back(MakeSample(200 + i, kSampleTime, cases[i].value));
        expected.push_back({std::to_string(200 + i), cases[i].cycle});
    }
    CHostBatch batch(records);
    CWorkerRun worker;
    worker->PushBatch(batch.Get());
    ASSERT_TRUE(WaitForRow(records.back().sensorId));
    EXPECT_EQ(m_db.Query("SELECT SENID, CYCLE FROM RTSQ ORDER BY SENID"), expected);
    const auto values = m_db.Query("SELECT FACTV FROM RTSQ ORDER BY SENID");
    // The size must match before the loop, which indexes both lists together.
    ASSERT_EQ(values.size(), std::size(cases));
    // FACTV keeps the value itself even where CYCLE is held to its limit. The tolerance is
    // relative: about 30000 for 3e9, 0.000037 for 3.7.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(std::stod(values[i][0]), cases[i].value, std::fabs(cases[i].value) * 1e-5);
}

TEST_F(CForwardTest, NotANumberHasCycleZeroAndItsRefusedWriteStopsNothing) {
    EXPECT_EQ(CycleOfValue(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(CycleOfValue(std::numeric_limits<float>::infinity()),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(CycleOfValue(-std::numeric_limits<float>::infinity()),
              std::numeric_limits<std::int32_t>::min());
    // No database takes a value that is no number: the sample is refused and
    // reported before any statement, and the sample after it is written all
    // the same.
    CHostBatch batch({MakeSample(300, kSampleTime, std::numeric_limits<float>::quiet_NaN()),
                      MakeSample(301, kSampleTime, 1.5f)});
    CWorkerRun worker;
    worker->PushBatch(batch.Get());
    // Sensor 301 follows 300 in the batch, so once its row is there, the absence of 300 means
    // refused and not merely late.
    ASSERT_TRUE(WaitForRow(301));
    EXPECT_FALSE(HasRow(300));
    EXPECT_NE(m_host.ErrorLog().find("KESTO Error data: sample SENID=300 not written"),
              std::string::npos);
    EXPECT_EQ(m_host.ErrorLog().find("KESTO Error SQL: "), std::string::npos);
}
