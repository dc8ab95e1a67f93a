// The batched writer's pieces that need no database: which DBMS gets set
// statements, how a chunk's samples become rows, and the BATCHWRITE key.
#include "extdb/batch_dialect.h"
#include "extdb/time_text.h"
#include "platform/core/number_text.h"
#include "settings/settings.h"
#include "tests/support/host_fixture.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>

using kestotest::CHostEnvironment;

namespace {

const zur::CDateTime kTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

zur::CDateTime Later(int seconds) {
    return kTime + zur::CDateTimeSpan::FromSeconds(seconds);
}

// The cycle is the value cut toward zero, so 25.5 gives 25 and -2.0 gives -2. Tests rely on this
// to tell which sample a merged row took its cycle from.
BatchSample Sample(std::int32_t sensor, const zur::CDateTime& time, float value, std::int32_t state,
                   std::int32_t ts) {
    return BatchSample{sensor, time, value, static_cast<std::int32_t>(std::trunc(value)),
                       state,  ts};
}

// The length is given explicitly, so the comparison does not depend on a zero byte after the
// escape.
std::string EscapeOf(const BatchRow& row) {
    return std::string(row.timeEscape, kTimeEscapeLength);
}

// Returns the rows by value, because the CChunkRows that merged them ends with this call.
std::vector<BatchRow> Merged(const BatchSample* samples, std::size_t count) {
    CChunkRows rows;
    return rows.Merge(samples, count);
}

} // namespace

// The name has to match as a whole: "PostgreSQL" is known but "Postgres" is not. An unknown or
// empty name gives kNone, so no set statements are chosen for a DBMS the writer has no text for.
TEST(BatchDialect, ChosenByTheNameTheDriverReports) {
    const struct {
        const char* name;
        BatchDialect dialect;
    } cases[] = {
        {"PostgreSQL", BatchDialect::kPostgres}, {"SQLite", BatchDialect::kSqlite},
        {"MariaDB", BatchDialect::kMariaDB},     {"MySQL", BatchDialect::kMariaDB},
        {"mysql", BatchDialect::kMariaDB},       {"Microsoft SQL Server", BatchDialect::kNone},
        {"Oracle", BatchDialect::kNone},         {"", BatchDialect::kNone},
        {"Postgres", BatchDialect::kNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BatchDialectOf(c.name), c.dialect) << c.name;
}

TEST(BatchDialect, ValuesAreWrittenAsThePerSampleStatementsWriteThem) {
    // The texts have six significant digits, and the exponent decides the form: 123456 is still
    // written out while 1e6 becomes 1e+06, and 0.0001 is written out while 0.00001 becomes 1e-05.
    const struct {
        float value;
        const char* text;
    } cases[] = {{25.5f, "25.5"},
                 {100.0f, "100"},
                 {3.14159274f, "3.14159"},
                 {-25.5f, "-25.5"},
                 {1e6f, "1e+06"},
                 {123456.0f, "123456"},
                 {0.0001f, "0.0001"},
                 {0.00001f, "1e-05"},
                 {-0.0f, "-0"},
                 {3.4028235e38f, "3.40282e+38"}};
    for (const auto& c : cases)
        EXPECT_EQ(BatchValueText(c.value), c.text) << c.text;
    // And exactly the per-sample path's text for floats of every magnitude
    // and for the times at both ends of the valid range.
    std::mt19937 random(23);
    // Drawing bit patterns instead of values gives every exponent the same chance, so tiny and
    // huge floats come up as often as ordinary ones. The fixed seed makes a failure repeatable.
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t b = bits(random);
        float value;
        std::memcpy(&value, &b, sizeof value);
        // Patterns with all exponent bits set are infinities and NaNs, about 1 in 256; they have
        // no number text to compare.
        if (!std::isfinite(value))
            continue;
        ASSERT_EQ(BatchValueText(value), zur::FormatGeneral(static_cast<double>(value))) << b;
    }
    const zur::CDateTime times[] = {
        kTime,
        zur::CDateTime::FromParts(100, 1, 1, 0, 0, 0),
        zur::CDateTime::FromParts(999, 12, 31, 23, 59, 59),
        zur::CDateTime::FromParts(1899, 12, 29, 6, 0, 1),
        zur::CDateTime::FromParts(2000, 2, 29, 9, 5, 7),
        zur::CDateTime::FromParts(9999, 12, 31, 23, 59, 59),
    };
    for (zur::CDateTime t : times) {
        // 0.49 and 0.5 lie on either side of the half second, where rounding and cutting off would
        // part.
        for (double fraction : {0.0, 0.49, 0.5, 0.99}) {
            zur::CDateTime shifted = t;
            // m_dt counts days, hence the division by 86400. For a negative m_dt the fraction is
            // subtracted, so that its size grows on both sides of zero.
            shifted.m_dt += (t.m_dt < 0 ? -fraction : fraction) / 86400.0;
            // A fraction added at the very end of the range may leave it, and such a time has no
            // text to compare.
            if (!shifted.IsValid())
                continue;
            std::string text;
            AppendTimeText(text, shifted);
            EXPECT_EQ(text, TimeText(shifted)) << shifted.m_dt;
        }
    }
}

TEST(BatchDialect, SamplesOfOneSensorAndSecondBecomeOneRowInTheOrderOfTheirFirst) {
    zur::CDateTime fraction = Later(1);
    fraction.m_dt += 0.3 / 86400.0;
    // Eight samples give three rows: sensor 7 at 10:00:00 from three of them, sensor 8 at 10:00:00
    // from one, and sensor 7 at 10:00:01 from two, one of them 0.3 second late. The invalid time
    // and the infinite value yield no row, so sensor 8 has none at 10:00:02.
    const BatchSample samples[] = {
        Sample(7, kTime, 25.5f, 1, 10),
        Sample(8, kTime, 3.0f, 2, 20),
        Sample(7, kTime, -4.5f, 3000, 11),
        Sample(7, Later(1), 9.0f, 4, 12),
        Sample(7, zur::CDateTime::Invalid(), 1.0f, 0, 13),
        Sample(8, Later(2), std::numeric_limits<float>::infinity(), 0, 21),
        Sample(7, fraction, 6.25f, 5, 14),
        Sample(7, kTime, 100.0f, 6, 15),
    };
    const std::vector<BatchRow> rows = Merged(samples, std::size(samples));
    ASSERT_EQ(rows.size(), 3u);
    // Inserted by the first (cycle 25), left by the last.
    EXPECT_EQ(rows[0].sensorId, 7);
    EXPECT_EQ(EscapeOf(rows[0]), "{ts '2024-03-01 10:00:00'}");
    EXPECT_EQ(rows[0].cycle, 25);
    EXPECT_EQ(BatchValueText(rows[0].value), "100");
    EXPECT_EQ(rows[0].state, 6);
    EXPECT_EQ(rows[0].ts, 15);
    EXPECT_EQ(rows[1].sensorId, 8);
    EXPECT_EQ(BatchValueText(rows[1].value), "3");
    EXPECT_EQ(EscapeOf(rows[2]), "{ts '2024-03-01 10:00:01'}");
    // Still the 9 of the first sample, although the value left by the last one, 6.25, would give
    // 6.
    EXPECT_EQ(rows[2].cycle, 9);
    EXPECT_EQ(BatchValueText(rows[2].value), "6.25");
    EXPECT_EQ(rows[2].ts, 14);
}

TEST(BatchDialect, FullChunksMergeAsAMapOfSensorAndTimeTextWould) {
    // Many sensors and seconds, fractions of a second included, merged by one
    // CChunkRows chunk after chunk (so its memory is reused), against the
    // plainest merge there is.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sensor(1, 300), second(0, 40), cent(0, 99);
    CChunkRows merger;
    for (int chunk = 0; chunk < 4; ++chunk) {
        std::vector<BatchSample> samples;
        for (std::size_t i = 0; i < CBatchWriter::kChunkSamples; ++i) {
            zur::CDateTime t = Later(second(random));
            t.m_dt += cent(random) / 100.0 / 86400.0;
            // The state is the sample's index, so a merged row names the sample it was last
            // written by. The value i / 7 makes the cycle differ from the state: sample 20 has
            // 2.857 and cycle 2.
            samples.push_back(Sample(sensor(random), t, static_cast<float>(i) / 7.0f,
                                     static_cast<std::int32_t>(i), chunk));
        }
        // Maps sensor and time text to a position in `expected`; the map sorts its keys, so the
        // order of first appearance is kept by the vector alone.
        std::map<std::pair<int, std::string>, std::size_t> at;
        std::vector<std::string> expected;
        for (const BatchSample& s : samples) {
            // The size is the position a new row is about to take. For a pair seen before,
            // try_emplace leaves the stored position as it is.
            const auto [it, added] =
                at.try_emplace({s.sensorId, TimeText(s.time)}, expected.size());
            // The part a later sample replaces. Everything before the first comma, which is
            // sensor, time and cycle, stays from the first: if samples 20 and 22 share a row, it
            // keeps cycle 2 and ends in ",3.14286,22".
            const std::string tail = "," + BatchValueText(s.value) + "," + std::to_string(s.state);
            if (added)
                expected.push_back(std::to_string(s.sensorId) + TimeText(s.time) +
                                   std::to_string(s.cycle) + tail);
            else
                expected[it->second] =
                    expected[it->second].substr(0, expected[it->second].find(',')) + tail;
        }
        const std::vector<BatchRow>& rows = merger.Merge(samples.data(), samples.size());
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(std::to_string(rows[i].sensorId) + EscapeOf(rows[i]) +
                          std::to_string(rows[i].cycle) + "," + BatchValueText(rows[i].value) +
                          "," + std::to_string(rows[i].state),
                      expected[i])
                << i;
    }
}

TEST(BatchDialect, SetStatementsNameThePrefixedTableAndHoldEveryRow) {
    const BatchSample samples[] = {Sample(7, kTime, 25.5f, 1, 10), Sample(9, kTime, -2.0f, 0, 3)};
    const std::vector<BatchRow> rows = Merged(samples, std::size(samples));
    const std::string values =
        "(7,{ts '2024-03-01 10:00:00'},25.5,25,1,10),(9,{ts '2024-03-01 10:00:00'},-2,-2,0,3)";
    // PostgreSQL gets the rows as one array a column, in either shape; no
    // key is relied on, and the planner setting lasts for the chunk's own
    // transaction only.
    const std::string arrays =
        "unnest('{7,9}'::int[], '{\"2024-03-01 10:00:00\",\"2024-03-01 "
        "10:00:00\"}'::timestamp[], '{25.5,-2}'::numeric[], '{25,-2}'::int[], "
        "'{1,0}'::int[], '{10,3}'::int[])";
    std::string pg;
    PostgresChunkText("DB1.RTSQ", rows, PostgresShape::kMerge, pg);
    // rfind from position 0 can match only at the start, so this compares the beginning of the
    // statement.
    EXPECT_EQ(pg.rfind("SET LOCAL enable_seqscan = off; MERGE INTO DB1.RTSQ r USING (SELECT "
                       "a.s[i],a.t[i],a.f[i],a.c[i],a.st[i],a.ts[i] FROM (SELECT '{7,9}'::int[],"
                       "'{\"2024-03-01 10:00:00\",\"2024-03-01 10:00:00\"}'::timestamp[],"
                       "'{25.5,-2}'::float8[],'{25,-2}'::int[],'{1,0}'::int[],'{10,3}'::int[]) "
                       "AS a(s,t,f,c,st,ts), generate_series(1,2) AS i) AS "
                       "v(SENID,TIME,FACTV,CYCLE,STATE,TS) ON r.SENID=v.SENID AND r.TIME=v.TIME ",
                       0),
              0u)
        << pg;
    // IFCH is not among the columns of v, so the insert has to supply it itself.
    EXPECT_NE(pg.find("WHEN NOT MATCHED THEN INSERT (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) "),
              std::string::npos)
        << pg;
    EXPECT_EQ(pg.find("ON CONFLICT"), std::string::npos);
    // float8 would keep the sign of -0, which the per-sample literal's
    // numeric drops.
    const BatchSample zeros[] = {Sample(7, kTime, -0.0f, 1, 10)};
    // BatchValueText alone would write "-0" here, as the test of the value texts shows.
    PostgresChunkText("DB1.RTSQ", Merged(zeros, 1), PostgresShape::kMerge, pg);
    EXPECT_NE(pg.find("'{0}'::float8[]"), std::string::npos) << pg;
    PostgresChunkText("DB1.RTSQ", rows, PostgresShape::kUpdateInsert, pg);
    // `pg` still held the MERGE text before this call, so a match at the start also shows that the
    // text is replaced and not appended to.
    EXPECT_EQ(pg.rfind("SET LOCAL enable_seqscan = off; WITH v(SENID,TIME,FACTV,CYCLE,STATE,TS) AS "
                       "(SELECT * FROM " +
                           arrays,
                       0),
              0u)
        << pg;
    EXPECT_NE(pg.find("UPDATE DB1.RTSQ r SET"), std::string::npos) << pg;
    EXPECT_NE(pg.find("INSERT INTO DB1.RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS)"),
              std::string::npos);
    EXPECT_EQ(pg.find("ON CONFLICT"), std::string::npos);
    std::vector<std::string> my(2);
    MariaDBChunkTexts("DB1.RTSQ", rows, my[0], my[1]);
    EXPECT_EQ(my[0].rfind("UPDATE DB1.RTSQ r JOIN ", 0), 0u) << my[0];
    EXPECT_EQ(my[1].rfind("INSERT INTO DB1.RTSQ ", 0), 0u) << my[1];
    // Both statements carry the full list, since the text is made without knowing which rows the
    // table already holds. ON DUPLICATE KEY acts only through a unique key; in a keyless table it
    // would insert second rows.
    for (const std::string& text : my) {
        EXPECT_NE(text.find(values), std::string::npos) << text;
        EXPECT_EQ(text.find("ON DUPLICATE"), std::string::npos);
    }
}

TEST(BatchDialect, PostgresShapeByServerVersion) {
    // MERGE exists from PostgreSQL 15 on, so 14 and 15 mark the boundary. The major version must
    // be compared as a number, since "9.6.24" sorts after "15" as text. A version that cannot be
    // read gets the shape that does without MERGE.
    const std::pair<const char*, PostgresShape> cases[] = {
        {"15.0.18", PostgresShape::kMerge},        {"16.4", PostgresShape::kMerge},
        {"14.0.13", PostgresShape::kUpdateInsert}, {"9.6.24", PostgresShape::kUpdateInsert},
        {"", PostgresShape::kUpdateInsert},        {"devel", PostgresShape::kUpdateInsert},
    };
    for (const auto& [version, shape] : cases)
        EXPECT_EQ(PostgresShapeOf(version), shape) << version;
}

namespace {

class BatchWriteKey : public ::testing::Test {
protected:
    // SaveSettings takes no argument: what it writes rests on what LoadSettings has just read, so
    // the load must come first.
    std::string LoadAndSave(const std::string& file) {
        m_host.WriteFile("KESTO.ini", file);
        m_loaded = LoadSettings();
        SaveSettings();
        return m_host.ReadFile("KESTO.ini");
    }
    CHostEnvironment m_host;
    ModeSettings m_loaded;
};

} // namespace

TEST_F(BatchWriteKey, ReadWithTheOtherKeysAndWrittenBackOnlyWhenItWasInTheFile) {
    // A key keeps its own spelling while the spaces around the sign go, so "batchwrite = 1" is
    // saved as "batchwrite=1". An empty or non-numeric value reads as off and is saved as 0.
    const struct {
        const char* line; // in [DATABASE], or none
        int on;
        const char* savedLine; // after a save, or none
    } cases[] = {
        {nullptr, 0, nullptr},
        {"BATCHWRITE=1", 1, "BATCHWRITE=1"},
        {"BATCHWRITE=0", 0, "BATCHWRITE=0"},
        {"batchwrite = 1", 1, "batchwrite=1"},
        {"BATCHWRITE=", 0, "BATCHWRITE=0"},
        {"BATCHWRITE=abc", 0, "BATCHWRITE=0"},
    };
    for (const auto& c : cases) {
        const std::string file = std::string("[DATABASE]\nSOURCENAME=kesto\n") +
                                 (c.line ? c.line + std::string("\n") : "");
        const std::string saved = LoadAndSave(file);
        EXPECT_EQ(m_loaded.batchWrite, c.on != 0) << (c.line ? c.line : "no key");
        // The line break belongs to the search, so that a longer value beginning with the same
        // digit does not match.
        if (c.savedLine)
            EXPECT_NE(saved.find(std::string(c.savedLine) + "\n"), std::string::npos) << saved;
        else
            EXPECT_EQ(saved.find("BATCHWRITE"), std::string::npos) << saved;
    }
}
