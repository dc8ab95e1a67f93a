// zurhost --gui driven by operator scripts on the offscreen platform, in a
// working directory of its own on the embedded SQLite KESTO database: an
// export through the plug-in's dialog, and scripts that cannot be carried out.
#include "tests/e2e/e2e_support.h"
#include "tests/support/host_fixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestotest;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The host's own ODBC files are used only where the environment names none.
const CHostEnv kOwnOdbc{{}, {"ODBCINI", "ODBCSYSINI"}};

// Every row of `sql` on a SQLite file of the working directory, as text.
Rows FileRows(const std::string& file, const std::string& sql) {
    // An open or a query that fails marks the test as failed without ending it. The caller then
    // gets whatever rows had been gathered, perhaps none.
    Rows rows;
    sqlite3* db = nullptr;
    // Read-only also means that a missing file is not created: it fails here instead of answering
    // as an empty database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        char* error = nullptr;
        // sqlite3_exec calls this once for each result row and hands back &rows as `out`; a
        // non-zero return would abort the query. It captures nothing, as only such a lambda
        // converts to the plain function pointer the call takes.
        const auto collect = [](void* out, int n, char** values, char**) {
            auto& r = static_cast<Rows*>(out)->emplace_back();
            for (int i = 0; i < n; ++i)
                r.emplace_back(values[i] ? values[i] : "NULL");
            return 0;
        };
        if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        sqlite3_free(error);
    } else {
        ADD_FAILURE() << "cannot open " << file;
    }
    sqlite3_close(db);
    return rows;
}

std::vector<std::string> Args(const std::string& work, const std::string& script) {
    return {"--gui", "--workdir", work, "--script", script, "--stations", "6", "--sensors", "2"};
}

} // namespace

// The demo run fills a working directory with history; a second host run on the same directory
// exports part of it by script. What should arrive is computed from zurlocal.db beforehand and
// compared with what kesto.db holds afterwards, so no sample value is fixed in the test.
TEST(E2eGui, ScriptExportsTwoStationsOverASpanThroughTheExportDialog) {
    CTempDir dir;
    const std::string work = dir.Path("work");
    const CHostRun demo = RunZurhost(
        {"demo", "--workdir", work, "--seconds", "1", "--stations", "6", "--sensors", "2"},
        dir.Path(), kOwnOdbc);
    ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    const std::string local = work + "/zurlocal.db", kesto = work + "/kesto.db";

    // 2 h 30 min a day back, well inside the demo's history; two of the three
    // stations that RTUNODE lists (101, 103, 105).
    const Rows span = FileRows(local, "SELECT strftime('%Y-%m-%d %H:00', MAX(TIME), '-1 day'), "
                                      "strftime('%Y-%m-%d %H:30', MAX(TIME), '-1 day', "
                                      "'+2 hours') FROM HISDATA");
    ASSERT_EQ(span.size(), 1u);
    // With a newest sample at 2024-03-10 14:37 the span runs from 2024-03-09 14:00 to 2024-03-09
    // 16:30. The texts stop at the minute, as the script hands them to the pickers; the queries
    // append the seconds.
    const std::string start = span[0][0], end = span[0][1];
    const Rows names =
        FileRows(local, "SELECT NAME || '(' || ID || ')' FROM RTU WHERE ID IN (101, 105) "
                        "ORDER BY ID");
    ASSERT_EQ(names.size(), 2u);
    // Same half-open span and same sort order as the query on RTSQ below, because the two results
    // are compared index by index. SENSORNO is what arrives as SENID.
    const Rows expected = FileRows(
        local, "SELECT s.SENSORNO, h.TIME, h.VALUE FROM HISDATA h JOIN SENSORDEF s ON s.ID = "
               "h.SENSORDEFID WHERE h.RTUID IN (101, 105) AND h.TIME >= '" +
                   start + ":00' AND h.TIME < '" + end + ":00' ORDER BY 1, 2");
    // From 14:00 to 16:30 the ten-minute samples are 14:00, 14:10 and so on to 16:20, which makes
    // 15; the one at the end is excluded. Times two stations and two sensors that is 60 rows.
    ASSERT_EQ(expected.size(), 2u * 2u * 15u) << "two stations, two sensors, every 10 minutes";
    const long long before = std::stoll(FileRows(kesto, "SELECT COUNT(*) FROM RTSQ")[0][0]);

    // The first press finds start and end equal and must leave the dialog open with its first
    // station still ticked; the second check adds the other one. Waiting for dialog 1002 to close,
    // for up to 60 s, keeps the script going until the export is through.
    dir.Write("export.txt", "menu export\n"
                            "wait-open 1001\n"
                            "# an empty span is refused and the dialog stays\n"
                            "set 1135 " +
                                start +
                                "\n"
                                "set 1142 " +
                                start +
                                "\n"
                                "check " +
                                names[0][0] +
                                " 1\n"
                                "press 1\n"
                                "expect-message 开始时间不能大于结束时间\n"
                                "set 1142 " +
                                end +
                                "\n"
                                "check " +
                                names[1][0] +
                                " 1\n"
                                "screenshot export.png\n"
                                "press 1\n"
                                "wait-close 1001\n"
                                "wait-close 1002 60000\n");
    const CHostRun run = RunZurhost(Args(work, "export.txt"), dir.Path(), kOwnOdbc);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The comment line in the script is not a step: 14 lines, 13 steps.
    EXPECT_EQ(LinesWith(run.out, "export.txt: 13 steps done").size(), 1u) << run.out;
    EXPECT_EQ(LinesWith(run.out, "expect-message 开始时间不能大于结束时间 -> answered").size(), 1u);
    EXPECT_EQ(LinesWith(run.out, "set 1142 " + end + " -> picker 1142 shows").size(), 1u);
    EXPECT_EQ(ReadWholeFile(dir.Path("export.png")).substr(0, 4), "\x89PNG");

    // Exactly the two stations' history of the span arrived, nothing else.
    const Rows written =
        FileRows(kesto, "SELECT SENID, TIME, FACTV FROM RTSQ WHERE TIME >= '" + start +
                            ":00' AND TIME < '" + end + ":00' ORDER BY 1, 2");
    // The growth of the whole table shows that no row landed outside the span; the count within
    // the span shows that none is lacking there.
    EXPECT_EQ(std::stoll(FileRows(kesto, "SELECT COUNT(*) FROM RTSQ")[0][0]),
              before + static_cast<long long>(expected.size()));
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(written[i][0], expected[i][0]) << i;
        EXPECT_EQ(written[i][1], expected[i][1]) << i;
        EXPECT_NEAR(std::stod(written[i][2]), std::stod(expected[i][2]), 1e-3) << i;
    }
}

// A script that cannot be read as steps gives exit code 2, a step that fails while running gives
// 6, and so does a script that ends with a dialog open. In each case the message appears on
// exactly one line of stderr and no summary of finished steps is printed.
TEST(E2eGui, AStepThatCannotBeDoneNamesItsLineAndEndsTheRun) {
    struct Case {
        const char* script;
        int exitCode;
        const char* error; // on stderr
    };
    const Case cases[] = {
        {"menu exprt\n", 2, "s.txt:1: menu exprt: takes export, settings or info"},
        {"set 1005 x\n", 6, "s.txt:1: set 1005 (1 characters, not shown): no dialog to act on"},
        {"wait-open 1003 200\n", 6, "s.txt:1: wait-open 1003 200: dialog 1003 did not open"},
        // The dialogs left open are closed as an operator would close them.
        {"menu export\nwait-open 1001\npress 4711\n", 6,
         "s.txt:3: press 4711: dialog 1001 (\"导出本地数据\") has no control 4711"},
        {"# the plug-in's three values\nmenu info\nexpect-message VOLD_KESTO\n", 6,
         "s.txt:3: expect-message VOLD_KESTO: the message box said \"类型代码：16\\n标识："
         "VOLD_KESTO\\n说明：输电线路防灾变系统数据库\", not \"VOLD_KESTO\""},
        {"menu settings\nwait-open 1003\n", 6,
         "the script ended with a dialog open (\"数据库相关参数设置\")"},
    };
    CTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        dir.Write("s.txt", c.script);
        const CHostRun run = RunZurhost(Args(dir.Path("work"), "s.txt"), dir.Path(), kOwnOdbc, 60);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(LinesWith(run.err, c.error).size(), 1u) << run.err;
        EXPECT_EQ(LinesWith(run.out, "steps done").size(), 0u) << run.out;
    }
}

TEST(E2eGui, ThePluginsReportsReachTheMessageView) {
    CTempDir dir;
    // A schema that does not exist: every statement fails and is reported.
    ASSERT_EQ(::mkdir(dir.Path("work").c_str(), 0755), 0);
    // PRENAME goes in front of the table names, so RTSQ becomes nosuch.RTSQ in the statements
    // checked below. The directory is made first because the file must be there when the host
    // starts.
    dir.Write("work/KESTO.ini", "[DATABASE]\nSOURCENAME=kesto\nPRENAME=nosuch\n");
    dir.Write("s.txt", "acquisition start\nsleep 2500\nacquisition stop\n");
    const CHostRun run = RunZurhost(Args(dir.Path("work"), "s.txt"), dir.Path(), kOwnOdbc);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The samples' statements and the photo records' alike.
    EXPECT_GE(LinesWith(run.err, "message view: ").size(), 2u) << run.err;
    EXPECT_GE(LinesWith(run.err, "Error SQL: SELECT SENID,TIME FROM nosuch.RTSQ").size(), 1u);
    EXPECT_GE(LinesWith(run.err, "Error SQL: SELECT IMGID FROM nosuch.CAMIMGS").size(), 1u);
    EXPECT_GE(LinesWith(run.out, "KESTO Error SQL:").size(), 1u) << "and in the error log\n"
                                                                 << run.out;
}

// The typed text must appear in neither output stream, whether the step succeeds, fails for want
// of a dialog, or is rejected for its malformed control x7.
TEST(E2eGui, APasswordTypedByAScriptShowsOnlyAsTheMaskedBoxShowsIt) {
    // Two of the characters take three bytes each in UTF-8, 16 bytes in all, so a count of 12
    // shows that characters are counted and not bytes.
    const std::string secret = "Geheim-密码-42"; // 12 characters
    struct Case {
        std::string script;
        int exitCode;
        const char* said; // on stdout, or on stderr for a step that failed
    };
    const Case cases[] = {
        {"menu settings\nwait-open 1003\nset 1006 operator7\nset 1007 " + secret +
             "\npress 2\nwait-close 1003\n",
         0, "s.txt:3: set 1006 operator7 -> edit 1006 reads \"operator7\""},
        // Before any dialog: no control to say whether it masks.
        {"set 1007 " + secret + "\n", 6, "s.txt:1: set 1007 (12 characters, not shown): no dialog"},
        {"set x7 " + secret + "\n", 2, "s.txt:1: set x7 (12 characters, not shown): needs a"},
    };
    CTempDir dir;
    std::string dialogRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        dir.Write("s.txt", c.script);
        const CHostRun run = RunZurhost(Args(dir.Path("work"), "s.txt"), dir.Path(), kOwnOdbc, 60);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
        EXPECT_EQ(LinesWith(c.exitCode == 0 ? run.out : run.err, c.said).size(), 1u)
            << run.out << run.err;
        if (c.exitCode == 0)
            dialogRun = run.out;
    }
    // The box's own mask character once for each character typed.
    const std::vector<std::string> masked = LinesWith(dialogRun, "s.txt:4: set 1007 ");
    ASSERT_EQ(masked.size(), 1u) << dialogRun;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(masked[0], m,
                                  std::regex("set 1007 (\\S+) -> edit 1007 holds 12 characters, "
                                             "shown masked \\[[0-9]+ ms\\]$")))
        << masked[0];
    const std::string marks = m[1];
    // Sizes are in bytes and the mask character may take several. If it takes three, 12 of them
    // are 36 bytes, and the first 36 / 12 = 3 bytes repeated 12 times must give the whole again. A
    // string of mixed characters fails that comparison.
    ASSERT_EQ(marks.size() % 12, 0u) << marks;
    std::string twelve;
    for (int i = 0; i < 12; ++i)
        twelve += marks.substr(0, marks.size() / 12);
    EXPECT_EQ(marks, twelve);
}

// Two threads: this one runs the host, the other waits for its first screenshot, locks the
// database and lets go after a fixed time. The step's limit runs out while the user-interface
// thread is stuck, so the step must count as failed although the dialog did open in the end.
TEST(E2eGui, AStepThatTheBlockedWindowReachesPastItsLimitFailsAndSaysForHowLong) {
    // The KESTO database in rollback-journal mode with a long busy time-out:
    // while the test holds it in an exclusive transaction, the export dialog's
    // station query keeps the user-interface thread waiting.
    CTempDir dir;
    const std::string work = dir.Path("work"), kesto = work + "/kesto.db";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    dir.Write("work/odbc.ini",
              "[kesto]\nDriver   = KESTO SQLite\nDatabase = " + kesto + "\nTimeout  = 30000\n");
    // The screenshot tells the test that the window is up; the sleep gives it
    // the time to take the lock.
    dir.Write("s.txt", "screenshot ready.png main\n"
                       "sleep 1500\n"
                       "menu export\n"
                       "wait-open 1001 1000\n"
                       "press 2\n"
                       "wait-close 1001\n");
    // The script's 1500 ms sleep uses up part of the hold. About 2500 ms of it remain when the
    // dialog is asked for, well over the step's limit of 1000 ms and well under the 30000 ms
    // time-out after which the query would give up.
    constexpr int kHoldMs = 4000;
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        // At most 6000 waits of 10 ms, about a minute, so a host that never gets its window up
        // does not hang the test.
        for (int i = 0; i < 6000 && !dir.Exists("ready.png"); ++i)
            ::usleep(10 * 1000);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(kesto.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
            std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
    });
    const CHostRun run = RunZurhost(Args(work, "s.txt"), dir.Path(), kOwnOdbc, 90);
    // Joined before the first ASSERT: that would return from the test, and destroying a thread
    // still joinable ends the process.
    holder.join();
    ASSERT_TRUE(locked) << "the test could not lock " << kesto << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
    const std::vector<std::string> failed = LinesWith(run.err, "s.txt:4: wait-open 1001 1000: ");
    ASSERT_EQ(failed.size(), 1u) << run.out << run.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(failed[0], m,
                          std::regex("the user-interface thread was blocked for ([0-9]+) "
                                     "ms, from [0-9]+ ms into the step, past its limit of "
                                     "1000 ms; dialog 1001 was open after it \\[([0-9]+) ms\\]$")))
        << failed[0];
    EXPECT_GT(std::stoi(m[1]), 1000);
    // The block cannot much outlast the lock: 4000 ms plus 2000 ms of slack for the query and a
    // slow machine.
    EXPECT_LE(std::stoi(m[1]), kHoldMs + 2000);
    EXPECT_GE(std::stoi(m[2]), std::stoi(m[1])) << "the step took at least the block";
    EXPECT_EQ(LinesWith(run.out, "s.txt:4:").size(), 0u) << "not said as done\n" << run.out;
    // Every step line ends with the time it took.
    EXPECT_EQ(LinesWith(run.out, "s.txt:2: sleep 1500 [").size(), 1u) << run.out;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("s.txt:2: sleep 1500 \\[([0-9]+) ms\\]")));
    EXPECT_GE(std::stoi(m[1]), 1500);
    EXPECT_EQ(LinesWith(run.out, "steps done").size(), 0u) << run.out;
}
