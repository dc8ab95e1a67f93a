// A connection that the server drops in the middle of a chunk: the chunk
// leaves nothing behind, the loss is reported and the connection reopened as
// the per-sample path does it, and the table ends as that path leaves it.
#include "tests/batch/batch_fixture.h"

#include "extdb/extdb.h"
#include "tests/support/samples.h"

using namespace kestotest;

namespace {

constexpr float kFatalValue = 777.0f;

const zur::CDateTime kBase = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

} // namespace

TEST_F(CBatchTest, AConnectionLostInAChunkIsReportedAndTheChunkWrittenOnANewOne) {
    // The server ends the writing backend itself when it meets the value.
    const auto killer = [this] {
        m_db.Exec("CREATE OR REPLACE FUNCTION kbatch.end_backend() RETURNS trigger AS $$ BEGIN "
                  "IF NEW.FACTV = 777 THEN PERFORM pg_terminate_backend(pg_backend_pid()); "
                  "END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        m_db.Exec("CREATE TRIGGER end_backend BEFORE INSERT OR UPDATE ON " + Table() +
                  " FOR EACH ROW EXECUTE FUNCTION kbatch.end_backend()");
    };
    std::vector<SampleRecord> batch;
    for (int i = 0; i < 400; ++i)
        batch.push_back(MakeSample(1 + i % 40, kBase + zur::CDateTimeSpan::FromSeconds(i / 40),
                                   static_cast<float>(i), 0, i));
    batch[300].value = kFatalValue;
    const std::vector<StreamCycle> stream{{{batch}, 0}};
    const RunResult perSample = Run(stream, false, true, killer);
    const RunResult batched = Run(stream, true, true, killer);

    EXPECT_TRUE(perSample.rows == batched.rows) << Describe(perSample, batched);
    // 399 samples and the marker.
    EXPECT_EQ(batched.rows.size(), 400u);
    EXPECT_EQ(batched.chunksRedone, 1u);
    // Per sample: the write of the fatal sample. Batched: the same, after the
    // first statement on the dropped connection, which the next one reopened.
    ASSERT_EQ(perSample.messages.size(), 1u);
    EXPECT_EQ(perSample.messages[0].rfind("KESTO Error SQL: INSERT INTO kbatch.RTSQ", 0), 0u);
    ASSERT_EQ(batched.messages.size(), 2u) << batched.messages[0];
    EXPECT_EQ(batched.messages[0],
              "SL323 Error SQL: SELECT SENID,TIME FROM kbatch.RTSQ WHERE SENID=1 AND TIME=" +
                  TimeText(kBase) + "\n");
    EXPECT_EQ(batched.messages[1], perSample.messages[0]);
}
