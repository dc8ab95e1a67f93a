// Input that the plug-in's statements cannot carry as they are: values that
// are not numbers, times that are not times, a table prefix longer than any
// identifier, a photo URL of 100 KB. Each has one clear outcome, on both
// KESTO databases: written whole, or refused with a report that names the
// whole statement; never written half or wrong, and nothing else lost.
#include "extdb/extdb.h"
#include "extdb/settings_in_force.h"
#include "settings/settings.h"
#include "tests/badinput/badinput_support.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace kestotest;
using namespace badinput;
using namespace std::chrono_literals;

namespace {

const zur::CDateTime kTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);
const std::string kTimeText = "2024-03-01 10:00:00";

class BadInputDb : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { ResetKestoTables(GetParam()); }
    std::string Scalar(const std::string& sql) { return m_db.Scalar(sql); }

    CHostEnvironment m_host;
    COdbcConnection m_db{Dsn(GetParam())};
};

} // namespace

TEST_P(BadInputDb, NonFiniteValuesAreRefusedAndReportedAndTheBatchGoesOn) {
    ASSERT_TRUE(m_db.Exec("INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                          "(5,{ts '" +
                          kTimeText + "'},0,1.5,1,0,0)"));
    CStartedPlugin plugin(m_host, SettingsFor(GetParam()), Dsn(GetParam()));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    plugin.PushAndSettle({MakeSample(1, kTime, nan), MakeSample(2, kTime, inf),
                          MakeSample(3, kTime, -inf), MakeSample(4, kTime, 2.5f),
                          MakeSample(5, kTime, nan)});
    // Refused before any statement: no "nan" or "inf" ever reaches a
    // database, and the connection is not dropped for them.
    const std::string refused = "KESTO Error data: sample SENID=%d not written: its value is "
                                "not a finite number\n";
    const struct {
        int sensor;
        std::string stored;
        bool reported;
    } cases[] = {
        {1, "", true}, {2, "", true}, {3, "", true}, {4, "2.5", false},
        // An existing row keeps its value rather than taking a non-number.
        {5, "1.5", true},
    };
    const auto messages = m_host.Messages();
    for (const auto& c : cases) {
        SCOPED_TRACE("sensor " + std::to_string(c.sensor));
        EXPECT_EQ(Scalar("SELECT FACTV FROM RTSQ WHERE SENID=" + std::to_string(c.sensor)),
                  c.stored);
        char expected[160];
        std::snprintf(expected, sizeof expected, refused.c_str(), c.sensor);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(expected)),
                  c.reported ? 1 : 0);
    }
    EXPECT_EQ(m_host.ErrorLog().find("KESTO Error SQL: "), std::string::npos);
    EXPECT_EQ(messages.size(), 4u);
}

// A time that is not a valid date-time has no text: the plug-in must not
// store a row under a time that the sample never had.
TEST_P(BadInputDb, TimesOutsideTheCalendarAreNeverStored) {
    zur::CDateTime farFuture = kTime;
    farFuture.m_dt = 1.0e7; // some 27,000 years on
    zur::CDateTime notANumber = kTime;
    notANumber.m_dt = std::numeric_limits<double>::quiet_NaN();
    zur::CDateTime flagged = kTime;
    flagged.m_status = zur::kDateTimeInvalid;
    CStartedPlugin plugin(m_host, SettingsFor(GetParam()), Dsn(GetParam()));
    plugin.PushAndSettle({MakeSample(11, zur::CDateTime::Invalid(), 1),
                          MakeSample(12, farFuture, 2), MakeSample(13, notANumber, 3),
                          MakeSample(14, flagged, 4),
                          // The ends of the calendar are times like any other.
                          MakeSample(15, zur::CDateTime::FromParts(100, 1, 1, 0, 0, 0), 5),
                          MakeSample(16, zur::CDateTime::FromParts(9999, 12, 31, 23, 59, 59), 6)});
    PhotoRecord photo;
    photo.camId = 900;
    photo.imgTime = flagged;
    photo.imgUrl = "file:///never";
    plugin.Entry().SavePhotoFile(photo);

    for (int sensor : {11, 12, 13, 14})
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID=" + std::to_string(sensor)), "0")
            << "sensor " << sensor << " stored under the time '"
            << Scalar("SELECT TIME FROM RTSQ WHERE SENID=" + std::to_string(sensor)) << "'";
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CAMIMGS"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID IN (15, 16)"), "2");
    const auto rows =
        m_db.Query("SELECT SENID, TIME FROM RTSQ WHERE SENID IN (15, 16) ORDER BY SENID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1].substr(0, 19), "0100-01-01 00:00:00");
    EXPECT_EQ(rows[1][1].substr(0, 19), "9999-12-31 23:59:59");
    const std::set<std::int32_t> refused{11, 12, 13, 14};
    const auto reported = ParseSensors(m_host.Messages());
    EXPECT_TRUE(std::includes(reported.begin(), reported.end(), refused.begin(), refused.end()))
        << "each refused sample is reported";
}

TEST_P(BadInputDb, PhotoUrlOf100KBIsStoredWholeOnInsertAndUpdate) {
    CStartedPlugin plugin(m_host, SettingsFor(GetParam()), Dsn(GetParam()));
    for (char fill : {'a', 'b'}) {
        std::string url = "file:///photos/'quoted'/?x=1;y={2}&";
        url += std::string(100 * 1024 - url.size(), fill);
        PhotoRecord photo;
        photo.camId = 12;
        photo.imgTime = kTime;
        photo.imgUrl = url;
        plugin.Entry().SavePhotoFile(photo);
        const auto rows = m_db.Query("SELECT IMGID, IMGURL FROM CAMIMGS");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "12_20240301100000");
        EXPECT_EQ(rows[0][1].size(), url.size());
        EXPECT_TRUE(rows[0][1] == url) << "the URL came back changed";
    }
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{});
}

// From the settings file the prefix arrives cut to 199 bytes; the statements
// themselves carry a prefix of any length whole. The database refuses both
// (no identifier is that long), and the report holds the statement entire.
TEST_P(BadInputDb, OverlongTablePrefixIsRefusedAndReportedWhole) {
    const std::string prefix300(300, 'p');
    const std::string prefix199(199, 'p');
    {
        CStartedPlugin plugin(m_host, SettingsFor(GetParam()) + "PRENAME=" + prefix300 + "\n",
                              Dsn(GetParam()));
        plugin.Entry().SaveRTDB(CHostBatch({MakeSample(7, kTime, 2.5f)}).Get());
        PhotoRecord photo;
        photo.camId = 12;
        photo.imgTime = kTime;
        photo.imgUrl = "u";
        plugin.Entry().SavePhotoFile(photo);
        ASSERT_TRUE(faulttest::WaitFor([&] { return m_host.Messages().size() >= 3; }, 15s));
    }
    const std::vector<std::string> fromFile = {
        "KESTO Error SQL: SELECT IMGID FROM " + prefix199 +
            ".CAMIMGS WHERE IMGID='12_20240301100000'\n",
        "SL323 Error SQL: SELECT SENID,TIME FROM " + prefix199 +
            ".RTSQ WHERE SENID=7 AND TIME={ts '" + kTimeText + "'}\n",
        "KESTO Error SQL: INSERT INTO " + prefix199 +
            ".RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (7,{ts '" + kTimeText +
            "'},0,2.5,2,0,0)\n",
    };
    auto messages = m_host.Messages();
    std::sort(messages.begin(), messages.end());
    auto expected = fromFile;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(messages, expected);

    // The statements of this process's own copy, given the full 300 bytes.
    m_host.ClearMessages();
    CreateExtDBLock();
    const DsnInfo dsn = Dsn(GetParam());
    ExtDBSettings values = CopySettingsInForce();
    values.sourceName = dsn.dsn;
    values.userName = dsn.user;
    values.password = dsn.password;
    values.tablePrefix = prefix300;
    PutSettingsInForce(values, false);
    EXPECT_EQ(RTUNodeExists(12), 0);
    SaveRTSQ(7, kTime, 2.5f, 2, 0, 0);
    CloseExtDB();
    DestroyExtDBLock();
    EXPECT_EQ(m_host.Messages(),
              (std::vector<std::string>{
                  "KESTO Error SQL: SELECT CRTUID FROM " + prefix300 + ".RTUNODE WHERE CRTUID=12\n",
                  "SL323 Error SQL: SELECT SENID,TIME FROM " + prefix300 +
                      ".RTSQ WHERE SENID=7 AND TIME={ts '" + kTimeText + "'}\n",
                  "KESTO Error SQL: INSERT INTO " + prefix300 +
                      ".RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (7,{ts '" + kTimeText +
                      "'},0,2.5,2,0,0)\n"}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RTSQ"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CAMIMGS"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, BadInputDb,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return std::string(info.param == Backend::Sqlite ? "Sqlite"
                                                                              : "Postgres");
                         });
