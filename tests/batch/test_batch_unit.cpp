// The batched writer's pieces that need no database: which DBMS gets set
// statements, how a chunk's samples become rows, and the BATCHWRITE key.
#include "extdb/batch_dialect.h"
#include "settings/settings.h"
#include "tests/support/host_fixture.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using kestotest::CHostEnvironment;

namespace {

const zur::CDateTime kTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

zur::CDateTime Later(int seconds) {
    return kTime + zur::CDateTimeSpan::FromSeconds(seconds);
}

BatchSample Sample(std::int32_t sensor, const zur::CDateTime& time, float value, std::int32_t state,
                   std::int32_t ts) {
    return BatchSample{sensor, time, value, static_cast<std::int32_t>(std::trunc(value)),
                       state,  ts};
}

} // namespace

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
}

TEST(BatchDialect, SamplesOfOneSensorAndSecondBecomeOneRowInTheOrderOfTheirFirst) {
    zur::CDateTime fraction = Later(1);
    fraction.m_dt += 0.3 / 86400.0;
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
    const std::vector<BatchRow> rows = MergeChunk(samples, std::size(samples));
    ASSERT_EQ(rows.size(), 3u);
    // Inserted by the first (cycle 25), left by the last.
    EXPECT_EQ(rows[0].sensorId, 7);
    EXPECT_EQ(rows[0].timeEscape, "{ts '2024-03-01 10:00:00'}");
    EXPECT_EQ(rows[0].cycle, 25);
    EXPECT_EQ(rows[0].valueText, "100");
    EXPECT_EQ(rows[0].state, 6);
    EXPECT_EQ(rows[0].ts, 15);
    EXPECT_EQ(rows[1].sensorId, 8);
    EXPECT_EQ(rows[1].valueText, "3");
    EXPECT_EQ(rows[2].timeEscape, "{ts '2024-03-01 10:00:01'}");
    EXPECT_EQ(rows[2].cycle, 9);
    EXPECT_EQ(rows[2].valueText, "6.25");
    EXPECT_EQ(rows[2].ts, 14);
}

TEST(BatchDialect, SetStatementsNameThePrefixedTableAndHoldEveryRow) {
    const BatchSample samples[] = {Sample(7, kTime, 25.5f, 1, 10), Sample(9, kTime, -2.0f, 0, 3)};
    const std::vector<BatchRow> rows = MergeChunk(samples, std::size(samples));
    const std::string values =
        "(7,{ts '2024-03-01 10:00:00'},25.5,25,1,10),(9,{ts '2024-03-01 10:00:00'},-2,-2,0,3)";
    const std::string pg = PostgresChunkText("DB1.RTSQ", rows);
    EXPECT_NE(pg.find("VALUES " + values + ")"), std::string::npos) << pg;
    EXPECT_NE(pg.find("UPDATE DB1.RTSQ r SET"), std::string::npos) << pg;
    EXPECT_NE(pg.find("INSERT INTO DB1.RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS)"),
              std::string::npos);
    // No key is relied on.
    EXPECT_EQ(pg.find("ON CONFLICT"), std::string::npos);
    const std::vector<std::string> my = MariaDBChunkTexts("DB1.RTSQ", rows);
    ASSERT_EQ(my.size(), 2u);
    EXPECT_EQ(my[0].rfind("UPDATE DB1.RTSQ r JOIN ", 0), 0u) << my[0];
    EXPECT_EQ(my[1].rfind("INSERT INTO DB1.RTSQ ", 0), 0u) << my[1];
    for (const std::string& text : my) {
        EXPECT_NE(text.find(values), std::string::npos) << text;
        EXPECT_EQ(text.find("ON DUPLICATE"), std::string::npos);
    }
}

namespace {

class BatchWriteKey : public ::testing::Test {
protected:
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
        if (c.savedLine)
            EXPECT_NE(saved.find(std::string(c.savedLine) + "\n"), std::string::npos) << saved;
        else
            EXPECT_EQ(saved.find("BATCHWRITE"), std::string::npos) << saved;
    }
}
