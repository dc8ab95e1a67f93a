// zurhost under a decimal-comma locale, as an operator's host runs: the
// toolkit puts the process under LC_ALL when it starts. The samples with a
// fraction must reach RTSQ all the same, every one of them, and recorded
// files mean what they say.
#include "tests/e2e/e2e_support.h"
#include "tests/support/decimal_comma_locale.h"
#include "tests/support/odbc_test.h"
#include "zurhost/csv.h"

#include <clocale>
#include <gtest/gtest.h>

using namespace kestotest;

TEST(E2eGuiLocale, EverySampleReachesRTSQUnderADecimalCommaLocale) {
    const CDecimalCommaLocale commaLocale;
    ASSERT_FALSE(commaLocale.Name().empty()) << commaLocale.Error();
    CHostEnv env{{{"LC_ALL", commaLocale.Name()}}, {}};
    if (!commaLocale.LocalePath().empty())
        env.set.emplace_back("LOCPATH", commaLocale.LocalePath());

    ResetKestoTables(Backend::Sqlite);
    const DsnInfo sqlite = Dsn(Backend::Sqlite);
    CTempDir dir;
    // Abnormal samples too: then every poll writes every sensor.
    dir.Write("KESTO.ini",
              "[ERRORDATA]\nSAVEDATA=1\n[DATABASE]\nSOURCENAME=" + sqlite.dsn + "\nUSER=\n");
    dir.Write("s.txt", "acquisition start\nsleep 4000\nacquisition stop\n"
                       "# what was handed over last is written before the plug-in stops\n"
                       "sleep 1500\n");
    const CHostRun run = RunZurhost(
        {"--gui", "--script", "s.txt", "--stations", "2", "--sensors", "2"}, dir.Path(), env, 90);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out, "nothing written in this run").size(), 1u)
        << "no statement was rejected\n"
        << run.out;

    COdbcConnection db(sqlite);
    // TS is the poll's number, the same for all sensors of a poll: a sensor
    // whose every poll arrived has one row for each number from the first.
    const auto perSensor =
        db.Query("SELECT SENID, COUNT(*), MIN(TS), MAX(TS) FROM RTSQ GROUP BY SENID ORDER BY 1");
    ASSERT_EQ(perSensor.size(), 4u);
    for (const auto& s : perSensor) {
        SCOPED_TRACE("sensor " + s[0]);
        EXPECT_EQ(s[2], "0");
        EXPECT_EQ(std::stoi(s[1]), std::stoi(s[3]) + 1) << "a poll's row is missing";
        EXPECT_GE(std::stoi(s[1]), 3);
    }
    // The acquisition's values have one decimal; most have a fraction. Each
    // row holds its value unchanged and the cycle truncated from it.
    EXPECT_GT(std::stoi(db.Scalar("SELECT COUNT(*) FROM RTSQ WHERE FACTV <> CAST(FACTV AS "
                                  "INTEGER)")),
              0);
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM RTSQ WHERE ABS(FACTV * 10 - ROUND(FACTV * 10)) > "
                        "0.001 OR CYCLE <> CAST(FACTV AS INTEGER)"),
              "0");
    // The photo taken at the first poll, under its image id.
    EXPECT_GE(std::stoi(db.Scalar("SELECT COUNT(*) FROM CAMIMGS")), 1);
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM CAMIMGS WHERE IMGID <> CAMID || '_' || "
                        "strftime('%Y%m%d%H%M%S', IMGTIME)"),
              "0");
}

// In this process: a replay reads its file with whatever locale the host has.
TEST(E2eGuiLocale, RecordedNumbersReadTheSameUnderADecimalCommaLocale) {
    const CDecimalCommaLocale commaLocale;
    ASSERT_FALSE(commaLocale.Name().empty()) << commaLocale.Error();
    ASSERT_TRUE(commaLocale.Use()) << commaLocale.Name();
    struct CBackToC {
        ~CBackToC() { std::setlocale(LC_ALL, "C"); }
    } backToC;
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    const struct {
        const char* text;
        bool ok;
        float value;
    } cases[] = {{"21.5", true, 21.5f}, {"-3.75", true, -3.75f}, {"1e-3", true, 1e-3f},
                 {" .5 ", true, 0.5f},  {"1,5", false, 0},       {"21,5", false, 0}};
    for (const auto& c : cases) {
        float v = 0;
        std::string reason;
        EXPECT_EQ(zurhost::CsvFloat(c.text, "value", v, reason), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    zurhost::CSampleRow row;
    std::string reason;
    ASSERT_TRUE(
        zurhost::ParseSampleRow({"7", "2024-03-01 10:00:05", "3.25", "3001", "-4"}, row, reason))
        << reason;
    EXPECT_EQ(row.value, 3.25f);
    EXPECT_EQ(row.ts, -4);
}
