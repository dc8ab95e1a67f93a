// Photograph records in CAMIMGS: the image id, insert or update, the URL as
// a bound value, the table prefix and a rejected image query.
#include "tests/extdb/extdb_fixture.h"

#include <algorithm>
#include <iterator>

using namespace kestotest;

namespace {

using Rows = std::vector<std::vector<std::string>>;

const zur::CDateTime kShot = zur::CDateTime::FromParts(2009, 3, 15, 8, 30, 5);
const std::string kShotId = "12_20090315083005";

Rows Photos(COdbcConnection& db, const std::string& table = "CAMIMGS") {
    return db.Query("SELECT IMGID,IMGURL,CAMID,IMGTIME FROM " + table + " ORDER BY IMGID");
}

class PhotoRecords : public ExtDBTest {};
KESTO_ON_EVERY_BACKEND(PhotoRecords);

} // namespace

TEST_P(PhotoRecords, SameCameraAndSecondInsertsOnceThenUpdates) {
    SavePhotoRecord(PhotoRecord{"http://cam/12/a.jpg", 12, kShot});
    EXPECT_EQ(Photos(Db()), (Rows{{kShotId, "http://cam/12/a.jpg", "12", "2009-03-15 08:30:05"}}));
    // The update writes camera and time again, not only the URL.
    ASSERT_TRUE(Db().Exec("UPDATE CAMIMGS SET CAMID=99, IMGTIME={ts '2000-01-01 00:00:00'}"));
    SavePhotoRecord(PhotoRecord{"http://cam/12/b'.jpg", 12, kShot});
    EXPECT_EQ(Photos(Db()), (Rows{{kShotId, "http://cam/12/b'.jpg", "12", "2009-03-15 08:30:05"}}));
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 1u);
    ExpectNoReport();
}

TEST_P(PhotoRecords, AnotherSecondOrCameraMakesANewRow) {
    const struct {
        std::int32_t camera;
        zur::CDateTime time;
        const char* id;
    } photos[] = {
        {12, kShot, "12_20090315083005"},
        {12, zur::CDateTime::FromParts(2009, 3, 15, 8, 30, 6), "12_20090315083006"},
        {13, kShot, "13_20090315083005"},
        {-5, kShot, "-5_20090315083005"},
        {7, zur::CDateTime::FromParts(2010, 1, 2, 3, 4, 5), "7_20100102030405"},
    };
    Rows expected;
    for (const auto& p : photos) {
        SavePhotoRecord(PhotoRecord{std::string("url of ") + p.id, p.camera, p.time});
        expected.push_back({p.id, std::to_string(p.camera)});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Db().Query("SELECT IMGID,CAMID FROM CAMIMGS ORDER BY IMGID"), expected);
    ExpectNoReport();
}

TEST_P(PhotoRecords, UrlIsStoredUnchanged) {
    const std::string urls[] = {
        "http://cam/1/it's \"quoted\".jpg",
        "x'); DELETE FROM CAMIMGS; --",
        "a;b;c",
        "? and ?",
        "{ts '2009-03-15 08:30:05'}",
        "C:\\images\\a.jpg",
        "照片/图像.jpg",
        "",
    };
    std::int32_t camera = 1;
    for (const std::string& url : urls)
        SavePhotoRecord(PhotoRecord{url, camera++, kShot});
    camera = 1;
    for (const std::string& url : urls)
        EXPECT_EQ(
            FirstRow(Db(), "SELECT IMGURL FROM CAMIMGS WHERE CAMID=" + std::to_string(camera++)),
            std::vector<std::string>{url});
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM CAMIMGS"), std::to_string(std::size(urls)));
    ExpectNoReport();
}

TEST_P(PhotoRecords, PrefixNamesThePrefixedTableInBothStatements) {
    MakeSecondSchema("DB1");
    // A query of the bare table would find this id, and its update would
    // then miss DB1's table.
    ASSERT_TRUE(Db().Exec("INSERT INTO CAMIMGS (IMGID,IMGURL,CAMID,IMGTIME) VALUES ('" + kShotId +
                          "','bare',12,{ts '2009-03-15 08:30:05'})"));
    ApplyPrefix("DB1");
    SavePhotoRecord(PhotoRecord{"first", 12, kShot});
    SavePhotoRecord(PhotoRecord{"second", 12, kShot});
    EXPECT_EQ(Db().Query("SELECT IMGID,IMGURL FROM DB1.CAMIMGS"), (Rows{{kShotId, "second"}}));
    EXPECT_EQ(Db().Query("SELECT IMGID,IMGURL FROM CAMIMGS"), (Rows{{kShotId, "bare"}}));
    ExpectNoReport();
}

TEST_P(PhotoRecords, RejectedImageQueryLeavesCAMIMGSUnchanged) {
    ASSERT_TRUE(Db().Exec("INSERT INTO CAMIMGS (IMGID,IMGURL,CAMID,IMGTIME) VALUES ('" + kShotId +
                          "','before',12,{ts '2009-03-15 08:30:05'})"));
    const Rows before = Photos(Db());
    // Reading CAMIMGS fails while writing it would not. On PostgreSQL the
    // login loses its read right. MariaDB grants the test login every
    // database at once, which no table's REVOKE can narrow, and SQLite has no
    // rights: there CAMIMGS becomes a view whose read fails at run time and
    // whose writes go to the table under it (on SQLite through triggers; on
    // MariaDB a view of one table takes inserts itself).
    const std::string user = Source().user;
    std::vector<std::string> refuseReads, allowReads;
    switch (GetParam()) {
    case Backend::Postgres:
        refuseReads = {"REVOKE SELECT ON CAMIMGS FROM " + user};
        allowReads = {"GRANT SELECT ON CAMIMGS TO " + user};
        break;
    case Backend::Sqlite:
        refuseReads = {
            "ALTER TABLE CAMIMGS RENAME TO CAMIMGS_ROWS",
            "CREATE VIEW CAMIMGS AS SELECT * FROM CAMIMGS_ROWS WHERE "
            "abs(-9223372036854775807-1)>0",
            "CREATE TRIGGER CAMIMGS_INSERT INSTEAD OF INSERT ON CAMIMGS BEGIN INSERT INTO "
            "CAMIMGS_ROWS VALUES (NEW.IMGID,NEW.IMGURL,NEW.CAMID,NEW.IMGTIME); END",
            "CREATE TRIGGER CAMIMGS_UPDATE INSTEAD OF UPDATE ON CAMIMGS BEGIN UPDATE "
            "CAMIMGS_ROWS SET IMGURL=NEW.IMGURL WHERE IMGID=OLD.IMGID; END"};
        break;
    case Backend::MariaDB:
        // "Subquery returns more than 1 row".
        refuseReads = {"ALTER TABLE CAMIMGS RENAME TO CAMIMGS_ROWS",
                       "CREATE VIEW CAMIMGS AS SELECT * FROM CAMIMGS_ROWS WHERE "
                       "(SELECT 1 UNION ALL SELECT 2)>0"};
        break;
    }
    if (!OnPostgres()) {
        allowReads = {"DROP VIEW CAMIMGS", "ALTER TABLE CAMIMGS_ROWS RENAME TO CAMIMGS"};
        AtTearDown("DROP VIEW IF EXISTS CAMIMGS");
        AtTearDown("DROP TABLE IF EXISTS CAMIMGS_ROWS");
    }
    for (const std::string& sql : refuseReads)
        ASSERT_TRUE(Db().Exec(sql)) << sql;
    const std::string query = "SELECT IMGID FROM CAMIMGS WHERE IMGID='" + kShotId + "'";
    ASSERT_LT(DriverAnswer(Source(), query), 0);
    // Written through the view, SQLite counts no changed row: SQL_NO_DATA.
    ASSERT_GE(DriverAnswer(Source(), "INSERT INTO CAMIMGS (IMGID,IMGURL,CAMID,IMGTIME) VALUES "
                                     "('probe','',0,{ts '2009-03-15 08:30:05'})"),
              0);

    SavePhotoRecord(PhotoRecord{"after", 12, kShot});
    ExpectOnlyReport("KESTO Error SQL: " + query + "\n");
    EXPECT_EQ(g_extDB.hdbc, nullptr);

    for (const std::string& sql : allowReads)
        ASSERT_TRUE(Db().Exec(sql)) << sql;
    ASSERT_TRUE(Db().Exec("DELETE FROM CAMIMGS WHERE IMGID='probe'"));
    EXPECT_EQ(Photos(Db()), before);
    // The next photograph opens a new connection and is written.
    SavePhotoRecord(PhotoRecord{"next", 13, kShot});
    EXPECT_EQ(FirstRow(Db(), "SELECT IMGURL FROM CAMIMGS WHERE CAMID=13"),
              std::vector<std::string>{"next"});
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, 2u);
}
