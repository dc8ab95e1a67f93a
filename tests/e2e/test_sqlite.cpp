// zurhost end to end on its embedded SQLite KESTO database: the working
// directory set up from nothing, the demonstration's rows, a second run, and
// replays with bad lines and with a data source that does not exist.
#include "tests/e2e/e2e_support.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace kestotest;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The test's own look into a SQLite file, beside the host's connections.
Rows SqliteRows(const std::string& file, const std::string& sql) {
    // Failures here are recorded with ADD_FAILURE, because the ASSERT macros need a function that
    // returns void. The caller then gets the rows read so far, which is an empty list when the
    // file or the statement could not be opened.
    Rows rows;
    sqlite3* raw = nullptr;
    // Read-only, so a database file that zurhost did not make is an error here and is not created
    // by the test's own look.
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The guard takes the handle before the result is checked: SQLite can hand one back even when
    // the open failed, and that one must be closed too. A null handle does no harm to
    // sqlite3_close_v2.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << file;
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw);
        return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            // The text belongs to the statement and lasts only until the next step, so it is
            // copied into the row at once. Numbers arrive as text too, which is why the expected
            // rows are all strings. An SQL NULL becomes the word NULL.
            const auto* t = sqlite3_column_text(s, c);
            row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    // The statement ends before the guard closes the connection on return.
    sqlite3_finalize(s);
    return rows;
}

// The text is pasted in after FROM, so a caller can add a condition to the table, as in "RTSQ
// WHERE ...". COUNT gives a row even for an empty table, so -1 means that the file or the query
// failed, never that there are no rows.
long long SqliteCount(const std::string& file, const std::string& table) {
    const Rows r = SqliteRows(file, "SELECT COUNT(*) FROM " + table);
    return r.empty() ? -1 : std::stoll(r[0][0]);
}

// The host's own ODBC files are used only where the environment names none.
const CHostEnv kOwnOdbc{{}, {"ODBCINI", "ODBCSYSINI"}};

// Takes the samples, the second number, from the last line that has "handed over:". With "handed
// over: 4 batches, 24 samples" the result is 24. It is -1 when there is no such line or its form
// differs.
long long HandedOverSamples(const std::string& out) {
    std::smatch m;
    const std::regex summary("handed over: ([0-9]+) batches, ([0-9]+) samples");
    // The match results point into this string, so it has to outlive the reading of m[2].
    std::string last;
    for (const auto& line : LinesWith(out, "handed over:"))
        last = line;
    return std::regex_search(last, m, summary) ? std::stoll(m[2]) : -1;
}

} // namespace

// The first run starts from a directory that does not exist and the second runs inside what the
// first left. The sample and history counts of the first run are kept as the baseline for the
// second.
TEST(E2eSqlite, DemoFillsTheEmbeddedDatabaseAndASecondRunReusesIt) {
    CTempDir dir;
    const std::string work = dir.Path("work"); // made by zurhost
    const CHostRun first = RunZurhost(
        {"demo", "--workdir", work, "--seconds", "4", "--stations", "3", "--sensors", "2"},
        dir.Path(), kOwnOdbc);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    for (const char* made : {"made odbcinst.ini", "made odbc.ini", "made KESTO.ini",
                             "made zurlocal.db", "kesto.db (the KESTO database"})
        EXPECT_EQ(LinesWith(first.out, made).size(), 1u) << made << "\n" << first.out;
    EXPECT_GE(LinesWith(first.out, "RTSQ").size(), 4u) << "a progress line a second";

    // What the first run wrote.
    const std::string ini = ReadWholeFile(work + "/odbc.ini");
    // These match the file's text exactly, blanks around the equals sign included, so a change in
    // the layout of the written odbc.ini fails here as well.
    EXPECT_NE(ini.find("[kesto]"), std::string::npos);
    EXPECT_NE(ini.find("Database    = " + work + "/kesto.db"), std::string::npos);
    EXPECT_NE(ini.find("JournalMode = WAL"), std::string::npos);
    const std::string settings = ReadWholeFile(work + "/KESTO.ini");
    EXPECT_NE(settings.find("SOURCENAME=kesto\n"), std::string::npos);
    EXPECT_NE(settings.find("USER=kesto\n"), std::string::npos);
    EXPECT_EQ(settings.find("PASSWORD="), std::string::npos);

    const std::string kesto = work + "/kesto.db", local = work + "/zurlocal.db";
    // Without SAVEDATA in the settings every sample is written, abnormal ones too.
    const long long samples = HandedOverSamples(first.out);
    // 3 stations with 2 sensors each make 6 sensors. Over 4 seconds that is at least 24 samples;
    // only the lower bound is fixed, since the run may fit in another poll.
    EXPECT_GE(samples, 4 * 6);
    // A sample with the sensor and time of an earlier one updates its row, so equal counts also
    // show that no two samples of this run shared both.
    EXPECT_EQ(SqliteCount(kesto, "RTSQ"), samples);
    EXPECT_EQ(SqliteRows(kesto, "SELECT DISTINCT SENID FROM RTSQ ORDER BY SENID"),
              (Rows{{"1001"}, {"1002"}, {"2001"}, {"2002"}, {"3001"}, {"3002"}}));
    // The class is the thousands digit of STATE: 13000 % 10000 is 3000, and 3000 / 1000 is 3.
    // Classes above 2 are the ones left out when SAVEDATA=0, so finding some here shows that
    // nothing was filtered.
    EXPECT_GT(SqliteCount(kesto, "RTSQ WHERE (STATE % 10000) / 1000 > 2"), 0);
    // The cast cuts toward zero, so -3.7 goes with a CYCLE of -3. This holds for rows that were
    // only inserted, because an update changes FACTV and leaves CYCLE alone.
    EXPECT_EQ(SqliteCount(kesto, "RTSQ WHERE IFCH <> 0 OR CYCLE <> CAST(FACTV AS INTEGER)"), 0)
        << "every cycle is its value truncated";
    const Rows photos = SqliteRows(kesto, "SELECT IMGID, CAMID, IMGURL, IMGTIME FROM CAMIMGS");
    ASSERT_GE(photos.size(), 1u);
    for (const auto& p : photos) {
        // IMGID has to begin with the camera's number and an underscore. The one extra character
        // in the substring is that underscore, so camera 1 is not satisfied by an IMGID that
        // starts with 10_.
        EXPECT_EQ(p[0].substr(0, p[1].size() + 1), p[1] + "_");
        EXPECT_EQ(p[2].rfind("photos/" + p[1] + "/", 0), 0u) << p[2];
    }
    // Station 102 has no row here, although its sensors 2001 and 2002 have samples in RTSQ and
    // definitions in the local database.
    EXPECT_EQ(SqliteRows(kesto, "SELECT CRTUID FROM RTUNODE ORDER BY CRTUID"),
              (Rows{{"101"}, {"103"}}));
    // The numbers follow from the station: the second sensor of station 102 has ID 102 * 100 + 2 =
    // 10202 and SENSORNO 2 * 1000 + 2 = 2002.
    EXPECT_EQ(SqliteRows(local, "SELECT ID, SENSORNO, RTUID FROM SENSORDEF ORDER BY ID"),
              (Rows{{"10101", "1001", "101"},
                    {"10102", "1002", "101"},
                    {"10201", "2001", "102"},
                    {"10202", "2002", "102"},
                    {"10301", "3001", "103"},
                    {"10302", "3002", "103"}}));
    const long long history = SqliteCount(local, "HISDATA");
    EXPECT_EQ(history, 6 * 3 * 24 * 6);
    EXPECT_EQ(SqliteCount(local, "RTUTYPE WHERE TYPENO = 200"), 1) << "the plug-in's station type";
    EXPECT_EQ(LinesWith(first.out, "nothing written in this run").size(), 1u) << first.out;

    // No --workdir this time: the first run's directory is the current one, and its files have to
    // be found there. Stations and sensors are as many as before, so there is nothing to add to
    // the local database.
    const CHostRun second =
        RunZurhost({"demo", "--seconds", "2", "--stations", "3", "--sensors", "2"}, work, kOwnOdbc);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    for (const std::string& kept :
         std::vector<std::string>{"kept odbcinst.ini", "kept odbc.ini", "kept KESTO.ini",
                                  "kept zurlocal.db", "kept " + kesto})
        EXPECT_EQ(LinesWith(second.out, kept).size(), 1u) << kept << "\n" << second.out;
    EXPECT_EQ(LinesWith(second.out, "added now: 0 stations, 0 sensors, 0 history").size(), 1u);
    // The second run's first poll may fall in the second of the first run's
    // last one: those six samples update rows instead of adding them.
    const long long both = samples + HandedOverSamples(second.out);
    // If the first run handed over 24 samples and the second 12, RTSQ may hold from 30 to 36 rows.
    EXPECT_GE(SqliteCount(kesto, "RTSQ"), both - 6);
    EXPECT_LE(SqliteCount(kesto, "RTSQ"), both);
    EXPECT_EQ(SqliteCount(local, "HISDATA"), history);
    EXPECT_EQ(SqliteCount(kesto, "RTUNODE"), 2);
}

// Each bad line breaks in a different way, and good lines stand before and after them, so a reader
// that stops or loses its place at a bad line fails the test.
TEST(E2eSqlite, ReplayNamesEachBadLineAndHandsOverTheRest) {
    CTempDir dir;
    dir.Write("samples.csv", "sensor_id,time,value,state,ts\r\n"
                             "11,2024-03-01 10:00:00,1.5,0,1\r\n"
                             "11,2024-03-01 10:00:01,2.5,0\r\n"
                             "\r\n"
                             "11,2024-03-01 10:00:02,2.x,0,3\r\n"
                             "11,2024-03-01 10:60:00,4.5,0,4\r\n"
                             "\"11,2024-03-01 10:00:04,5.5,0,5\r\n"
                             "12,2024-03-01 10:00:00,6.5,0,6\r\n");
    // Inside quotes a comma is part of the field and a doubled quote stands for one, so the first
    // URL ends in b="2".
    dir.Write("photos.csv", "cam_id,time,url\n"
                            "5,2024-03-01 10:00:00,\"http://cam/5?a=1,b=\"\"2\"\"\"\n"
                            "5,2024-03-01 10:00:01,\"http://cam/5/open\n"
                            "6,2024-03-01 10:00:00,plain.jpg\n");
    // An empty database file, as the driver leaves one where it found none,
    // gets its tables.
    const std::string work = dir.Path("work");
    // Made here and not by zurhost, so that the empty database file can be in place before the
    // run.
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    dir.Write("work/kesto.db", "");
    const CHostRun run = RunZurhost({"replay", "--samples", "samples.csv", "--photos", "photos.csv",
                                     "--batch", "2", "--workdir", work},
                                    dir.Path(), kOwnOdbc);
    // Lines skipped as bad give exit status 4, although the good records were written.
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out, "added the KESTO tables to " + work + "/kesto.db").size(), 1u)
        << run.out;
    // The whole list is compared, so a further message, a missing one or another order fails too.
    EXPECT_EQ(LinesWith(run.err, "samples.csv:"),
              (std::vector<std::string>{
                  "samples.csv:3: expected 5 fields, found 4",
                  "samples.csv:5: bad number in value: \"2.x\"",
                  "samples.csv:6: bad time in time: \"2024-03-01 10:60:00\" (expected "
                  "YYYY-MM-DD HH:MM:SS)",
                  "samples.csv:7: unterminated quote in field 1"}))
        << run.err;
    EXPECT_EQ(LinesWith(run.err, "photos.csv:"),
              (std::vector<std::string>{"photos.csv:3: unterminated quote in field 3"}));
    EXPECT_EQ(
        LinesWith(run.out, "samples.csv: 6 lines read, 2 samples handed over, 4 skipped").size(),
        1u)
        << run.out;
    EXPECT_EQ(LinesWith(run.out, "photos.csv: 3 lines read, 2 photo records handed over, 1 "
                                 "skipped")
                  .size(),
              1u);
    const std::string kesto = work + "/kesto.db";
    EXPECT_EQ(SqliteRows(kesto, "SELECT SENID, TIME, FACTV, STATE, TS FROM RTSQ ORDER BY SENID"),
              (Rows{{"11", "2024-03-01 10:00:00", "1.5", "0", "1"},
                    {"12", "2024-03-01 10:00:00", "6.5", "0", "6"}}));
    EXPECT_EQ(SqliteRows(kesto, "SELECT IMGID, IMGURL FROM CAMIMGS ORDER BY IMGID"),
              (Rows{{"5_20240301100000", "http://cam/5?a=1,b=\"2\""},
                    {"6_20240301100000", "plain.jpg"}}));
}

// The columns stand in another order than in the other photo files: they are found by the names in
// the header, not by position.
TEST(E2eSqlite, ReplayOfPhotoRecordsAloneWritesThemWithoutASamplesFile) {
    CTempDir dir;
    dir.Write("photos.csv", "url,cam_id,time\n"
                            "cams/7/a.jpg,7,2024-03-01 10:00:00\n"
                            "cams/7/b.jpg,7,2024-03-01 10:05:00\n"
                            "cams/8/a.jpg,8,2024-03-01 10:00:00\n");
    const std::string work = dir.Path("work");
    const CHostRun run =
        RunZurhost({"replay", "--photos", "photos.csv", "--workdir", work}, dir.Path(), kOwnOdbc);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out, "photos.csv: 3 lines read, 3 photo records handed over, 0 skipped")
                  .size(),
              1u)
        << run.out;
    EXPECT_EQ(LinesWith(run.out, "samples handed over").size(), 0u) << "no samples file\n"
                                                                    << run.out;
    // Last means last in the file. Camera 7 has a later time, 10:05:00, but its record comes
    // before that of camera 8.
    EXPECT_EQ(LinesWith(run.out, "written: the last record handed over (camera 8 at 2024-03-01 "
                                 "10:00:00) is in the KESTO database")
                  .size(),
              1u)
        << run.out;
    const std::string kesto = work + "/kesto.db";
    EXPECT_EQ(SqliteRows(kesto, "SELECT IMGID, CAMID, IMGTIME, IMGURL FROM CAMIMGS ORDER BY IMGID"),
              (Rows{{"7_20240301100000", "7", "2024-03-01 10:00:00", "cams/7/a.jpg"},
                    {"7_20240301100500", "7", "2024-03-01 10:05:00", "cams/7/b.jpg"},
                    {"8_20240301100000", "8", "2024-03-01 10:00:00", "cams/8/a.jpg"}}));
    // The table is there though no sample was given; without it the count would be -1.
    EXPECT_EQ(SqliteCount(kesto, "RTSQ"), 0);
}

// Two ways to lose the one sample: the connection cannot be made, or it is made and the database
// refuses the statements. The counters tell them apart as lost and rejected, while the exit status
// is the same.
TEST(E2eSqlite, FailuresShowInTheErrorLogTheMessageViewAndTheExitStatus) {
    struct Case {
        const char* settings;
        const char* logged;  // in the error log and in the summary's tail of it
        const char* shown;   // on stderr, from the message view; "" for none
        const char* counted; // what the plug-in's counters say of the sample
    };
    // PRENAME is put before the table name with a dot, so the second case connects to a good data
    // source and then asks for nosuch.RTSQ, which does not exist. Only that case has a line from
    // the message view.
    const Case cases[] = {
        {"SOURCENAME=no_such_dsn\nUSER=kesto\n",
         "ODBC: cannot connect to data source \"no_such_dsn\" as user \"kesto\"", "",
         "1 of 1 samples handed over were not written: 1 lost"},
        {"SOURCENAME=kesto\nPRENAME=nosuch\n",
         "KESTO Error SQL: INSERT INTO nosuch.RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) "
         "VALUES (21,{ts '2024-03-01 10:00:00'},0,1,1,0,0)",
         "message view: SL323 Error SQL: SELECT SENID,TIME FROM nosuch.RTSQ WHERE SENID=21 AND "
         "TIME={ts '2024-03-01 10:00:00'}",
         "1 of 1 samples handed over were not written: 1 rejected by the database"},
    };
    for (const auto& c : cases) {
        CTempDir dir;
        // [DATABASE] comes last so that the lines of the case, added at the end, fall into that
        // section.
        dir.Write("KESTO.ini",
                  std::string("[STATUS]\nFILE=kesto-status.prom\n[DATABASE]\n") + c.settings);
        dir.Write("s.csv", "sensor_id,time,value,state,ts\n21,2024-03-01 10:00:00,1,0,0\n");
        // The drain outlasts a few of the worker's one-second cycles: with
        // one second only, a loaded machine could end the run before the
        // worker's first cycle tried the sample at all.
        const CHostRun run =
            RunZurhost({"replay", "--samples", "s.csv", "--drain", "3"}, dir.Path(), kOwnOdbc);
        // The counters say more than the missing row: how many and why.
        EXPECT_EQ(run.exitCode, 7) << run.out << run.err;
        EXPECT_EQ(LinesWith(run.out, "NOT CONFIRMED").size(), 1u) << run.out;
        EXPECT_EQ(LinesWith(run.out, c.counted).size(), 1u) << run.out;
        const std::string log = dir.Read("ZURERROR.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(LinesWith(run.out, c.logged).size(), 1u) << run.out;
        if (*c.shown) {
            EXPECT_EQ(LinesWith(run.err, c.shown).size(), 1u) << run.err;
        }
        // The host's own database file has its empty table even when the settings name another
        // data source; a missing file would count as -1.
        EXPECT_EQ(SqliteCount(dir.Path("kesto.db"), "RTSQ"), 0);
    }
}

namespace {

// The status text with the line of one metric changed, or left out when
// `value` is empty.
std::string WithMetric(const std::string& text, const std::string& name, const std::string& value) {
    // The blank after the name keeps longer names that begin alike, and comment lines that start
    // with #, as they are. Every other line is copied with its line end.
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + " ", 0) == 0) {
            if (value.empty())
                continue;
            line = name + " " + value;
        }
        out += line + "\n";
    }
    return out;
}

} // namespace

// zurhost status on the file of a real replay, as it stands and as it looks
// when nobody writes it any more or an older plug-in wrote it.
TEST(E2eSqlite, StatusJudgesTheFileTheRunLeft) {
    CTempDir dir;
    const std::string work = dir.Path("work");
    // Status remembers its last look in the cache directory. A directory of the test's own keeps
    // looks from elsewhere out, and all calls below share it.
    const CHostEnv env{{{"XDG_CACHE_HOME", dir.Path("cache")}}, {"ODBCINI", "ODBCSYSINI"}};
    dir.Write("s.csv", "sensor_id,time,value,state,ts\n31,2024-03-01 10:00:00,1,0,0\n"
                       "32,2024-03-01 10:00:00,2,0,1\n");
    const CHostRun replay =
        RunZurhost({"replay", "--workdir", work, "--samples", "s.csv"}, dir.Path(), env);
    ASSERT_EQ(replay.exitCode, 0) << replay.out << replay.err;
    const std::string text = ReadWholeFile(work + "/kesto-status.prom");
    std::smatch m;
    // The leading line break ties the match to the start of a line, so the metric's name inside a
    // comment line is not taken for its value.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\nkesto_status_updated_seconds ([0-9.]+)")))
        << text;
    const double updated = std::stod(m[1]);
    // Only the time of the last update moves, by a minute into the past; the samples in the file
    // still look healthy, so its age alone must make the verdict.
    dir.Write("stale.prom",
              WithMetric(text, "kesto_status_updated_seconds", std::to_string(updated - 60)));
    // Each pass takes one more metric out of the result of the pass before, so the file ends up
    // without all four.
    std::string older = text;
    for (const char* newer : {"kesto_spool_fill_ratio", "kesto_spool_limit_bytes",
                              "kesto_last_write_timestamp_seconds", "kesto_status_period_seconds"})
        older = WithMetric(older, newer, "");
    dir.Write("older.prom", older);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines; // each printed once
    };
    // The order matters: the first look finds nothing remembered and cannot give rates, and the
    // second compares with it. Exit status 1 stands for a stale or absent file and 2 for arguments
    // that are not accepted, among them --watch with a value of 1.
    const Case cases[] = {
        {{"status", "--workdir", work},
         0,
         {"    samples: handed over 2, written 2,", "  rates: from the next look on", "healthy"}},
        // The second look of the same file.
        {{"status", "--workdir", work}, 0, {"  rates: not written again since the last look"}},
        {{"status", "--file", "stale.prom"}, 1, {"DEGRADED:", "more than three of its periods"}},
        {{"status", "--file", "older.prom"},
         0,
         {"  spool: its fill is not in the file (an older plug-in)",
          "  last write: not in the file (an older plug-in)", "healthy"}},
        {{"status", "--file", "missing.prom"},
         1,
         {"no status file at " + dir.Path("missing.prom")}},
        {{"status", "--bogus"}, 2, {}},
        {{"status", "--watch=1"}, 2, {}},
    };
    for (const Case& c : cases) {
        const CHostRun run = RunZurhost(c.args, dir.Path(), env);
        std::string call;
        for (const auto& a : c.args)
            call += " " + a;
        EXPECT_EQ(run.exitCode, c.exitCode) << call << "\n" << run.out << run.err;
        for (const std::string& line : c.lines)
            EXPECT_EQ(LinesWith(run.out, line).size(), 1u) << call << ": " << line << "\n"
                                                           << run.out;
    }

    // --watch looks every 2 s until it is stopped, and exits as its last look.
    const std::string watch = "XDG_CACHE_HOME=" + dir.Path("cache") +
                              " timeout --preserve-status -s INT 5 " +
                              RequireEnv("KESTO_BUILD_DIR") + "/bin/zurhost status --file " +
                              dir.Path("stale.prom") + " --watch";
    FILE* p = ::popen(watch.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    // Reads until the command closes its output, and only then waits for it, so the command cannot
    // block on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    const int status = ::pclose(p);
    // pclose gives a wait status, not the plain exit code. The code is 1 because the file watched
    // is the stale one.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
    // Looks at about 0, 2 and 4 s fit into the 5 s; two are enough here, which leaves room for a
    // slow start.
    EXPECT_GE(LinesWith(out, "(every 2 s; Ctrl-C ends)").size(), 2u) << out;
    EXPECT_GE(LinesWith(out, "  rates: not written again since the last look").size(), 1u) << out;
}
