// One stream written per sample and batched: the two tables equal row for
// row, every column, and the message view told the same.
#include "tests/batch/batch_fixture.h"

#include "extdb/batch_dialect.h"
#include "extdb/extdb.h"
#include "tests/support/samples.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <tuple>

using namespace kestotest;

namespace {

const zur::CDateTime kBase = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

zur::CDateTime At(int second) {
    return kBase + zur::CDateTimeSpan::FromSeconds(second);
}

// Six cycles of four batches, about 12,000 samples: 40 sensors over 60
// seconds, so that one sensor and time comes again within a batch, within a
// cycle and in later cycles; every state class; values of both signs from
// the smallest to the largest a float holds; times between whole seconds;
// a few samples the database refuses, and a few that are no samples at all.
std::vector<StreamCycle> MakeStream() {
    std::mt19937 rng(20240301);
    const auto pick = [&](std::uint32_t n) { return static_cast<int>(rng() % n); };
    const std::int32_t states[] = {0,    999,   2999, 10000, 12345, 3000,
                                   9999, 13000, -1,   -3000, -12345};
    const float specials[] = {0.0f,           -0.0f,     100.0f,    25.5f,    -25.5f,
                              3.14159274f,    1e6f,      123456.7f, -3.4e38f, 3.4028235e38f,
                              1e30f,          -1e-30f,   1.5e-7f,   0.0001f,  2147483648.0f,
                              -2147483904.0f, 99999.95f, 1e-45f,    -7.0f,    0.5f};
    std::vector<StreamCycle> stream;
    std::int32_t ts = 0;
    for (int c = 0; c < 6; ++c) {
        StreamCycle cycle;
        cycle.saveAbnormal = c % 2;
        for (int b = 0; b < 4; ++b) {
            std::vector<SampleRecord> batch;
            const int n = 300 + pick(400);
            for (int i = 0; i < n; ++i) {
                zur::CDateTime time = At(pick(60));
                // A third of a second either way: the same second to the
                // statements, which write whole seconds.
                if (pick(20) == 0)
                    time.m_dt += (pick(2) ? 0.3 : -0.3) / 86400.0;
                const float value = pick(10) < 2
                                        ? specials[pick(std::size(specials))]
                                        : static_cast<float>(pick(200001) - 100000) / 100.0f;
                batch.push_back(
                    MakeSample(1 + pick(40), time, value, states[pick(std::size(states))], ts++));
            }
            cycle.batches.push_back(std::move(batch));
        }
        stream.push_back(std::move(cycle));
    }
    // Refused by the database: one new row, one update of a row written
    // before in the stream, one of a row that exists beforehand.
    auto& refused = stream[3].batches[1];
    refused.push_back(MakeSample(41, At(5), kRefusedValue, 0, ts++));
    refused.push_back(MakeSample(refused[0].sensorId, refused[0].time, kRefusedValue, 0, ts++));
    refused.push_back(MakeSample(2, At(3), kRefusedValue, 0, ts++));
    // Refused before any statement.
    auto& broken = stream[4].batches[2];
    broken.push_back(MakeSample(42, zur::CDateTime::Invalid(), 1.0f, 0, ts++));
    broken.push_back(MakeSample(43, At(1), std::numeric_limits<float>::quiet_NaN(), 0, ts++));
    return stream;
}

std::size_t SampleCount(const std::vector<StreamCycle>& stream) {
    std::size_t n = 0;
    for (const auto& c : stream)
        for (const auto& b : c.batches)
            n += b.size();
    return n;
}

// Keyed or not; and on PostgreSQL also with the statement of servers before
// MERGE forced (the suites' server has MERGE, a plant's may not).
using DifferentialCase = std::tuple<bool, bool>;

std::vector<bool> OlderShapeCases() {
    if (kBatchDb == BatchDb::Postgres)
        return {false, true};
    return {false};
}

// The shape forced for as long as it lives.
class CForcedShape {
public:
    explicit CForcedShape(bool older) {
        if (older)
            ForcePostgresShape(PostgresShape::kUpdateInsert);
    }
    ~CForcedShape() { ForcePostgresShape(std::nullopt); }
    CForcedShape(const CForcedShape&) = delete;
    CForcedShape& operator=(const CForcedShape&) = delete;
};

class BatchDifferential : public CBatchTest,
                          public ::testing::WithParamInterface<DifferentialCase> {
protected:
    // Rows that exist before the stream: their IFCH and CYCLE must stay;
    // without the key also one sensor and time held twice.
    void SeedRows(bool keyed) {
        for (int s = 1; s <= 40; s += 3)
            for (int t = 0; t < 10; ++t)
                Seed(s, At(t), 1.5, 5, 77, 1, -s);
        if (!keyed)
            Seed(1, At(0), 2.5, 6, 78, 1, -100);
    }
};

} // namespace

TEST_P(BatchDifferential, TheSameStreamLeavesTheSameTableAndTheSameReports) {
    const auto [keyed, older] = GetParam();
    const std::vector<StreamCycle> stream = MakeStream();
    ASSERT_GE(SampleCount(stream), 10000u);
    const RunResult perSample = Run(stream, false, keyed, [&] { SeedRows(keyed); });
    const RunResult batched = [&] {
        const CForcedShape shape(older);
        return Run(stream, true, keyed, [&] { SeedRows(keyed); });
    }();

    // The stream really held what it is meant to show.
    ASSERT_GT(perSample.rows.size(), 2000u);
    int refusedReports = 0, dataReports = 0;
    for (const std::string& m : perSample.messages) {
        refusedReports +=
            m.rfind("KESTO Error SQL: ", 0) == 0 && m.find("666") != std::string::npos;
        dataReports += m.rfind("KESTO Error data: ", 0) == 0;
    }
    EXPECT_EQ(refusedReports, 3);
    EXPECT_EQ(dataReports, 2);
    EXPECT_EQ(perSample.messages.size(), 5u);
    EXPECT_EQ(perSample.chunksWritten + perSample.chunksRedone, 0u);
    // Most chunks by set statements; those with a refused sample again.
    EXPECT_GE(batched.chunksWritten, 10u);
    EXPECT_GE(batched.chunksRedone, 1u);
    EXPECT_LE(batched.chunksRedone, 2u);

    EXPECT_TRUE(perSample.rows == batched.rows) << Describe(perSample, batched);
    EXPECT_EQ(perSample.messages, batched.messages);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutKey, BatchDifferential,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::ValuesIn(OlderShapeCases())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Keyed" : "Keyless") +
                                    (std::get<1>(info.param) ? "UpdateInsert" : "");
                         });

TEST_F(CBatchTest, ARefusedSampleIsReportedAsBeforeAndTheRestOfItsChunkIsWritten) {
    std::vector<SampleRecord> batch;
    for (int i = 0; i < 500; ++i)
        batch.push_back(MakeSample(1 + i % 50, At(i / 50), 10.0f + static_cast<float>(i), 0, i));
    batch[250].value = kRefusedValue;
    const std::vector<StreamCycle> stream{{{batch}, 0}};
    const RunResult perSample = Run(stream, false, true);
    const RunResult batched = Run(stream, true, true);

    // 499 samples and the marker.
    EXPECT_EQ(batched.rows.size(), 500u);
    EXPECT_EQ(batched.chunksWritten, 0u);
    EXPECT_EQ(batched.chunksRedone, 1u);
    ASSERT_EQ(batched.messages.size(), 1u);
    const std::string expected = "KESTO Error SQL: INSERT INTO " + Table() +
                                 " (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (1," +
                                 TimeText(At(5)) + ",0,666,666,0,250)\n";
    EXPECT_EQ(batched.messages[0], expected);
    EXPECT_EQ(perSample.messages, batched.messages);
    EXPECT_TRUE(perSample.rows == batched.rows) << Describe(perSample, batched);
    EXPECT_NE(m_host.ErrorLog().find(expected), std::string::npos);
}
