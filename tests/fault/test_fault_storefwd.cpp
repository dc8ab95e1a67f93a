// Store and forward against a server that restarts, goes away for a minute,
// hangs, and loses its backends, with the plug-in stopped and started in the
// middle: a numbered stream of 1,000 samples a second, and afterwards every
// sample handed over is in RTSQ once, with its values. Then a host killed
// with SIGKILL while its spool holds samples, and a spool that reaches its
// limit.
#include "forward/status.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace faulttest;
using namespace kestotest;

namespace {

// One round of the long test below. GetParam().keys is appended straight to PgSettingsFile(), so
// the keys land in the section which that text ends with, and each needs its own line end.
struct CMode {
    const char* name;
    const char* keys; // [DATABASE] keys beside the source's
};

// Both rounds keep SPOOLMEMORY at 1, the bound that the hung-server step checks as 1 << 20 bytes.
// They differ only in BATCHWRITE, so both ways of writing meet the same faults.
const CMode kModes[] = {
    {"PerSample", "STOREFORWARD=1\nSPOOLMEMORY=1\n"},
    {"Batched", "STOREFORWARD=1\nSPOOLMEMORY=1\nBATCHWRITE=1\n"},
};

// INSERTs of a row beyond its first: a sample written twice.
std::vector<std::string> RepeatedInserts() {
    // Counting rows in RTSQ would not show a second write of the same key, so the audit table is
    // grouped by sensor and time. It needs InstallWriteAudit to have run before the first sample.
    std::vector<std::string> out;
    std::stringstream in(CPgServer::Psql("SELECT senid || ' ' || time FROM rtsq_writes WHERE op = "
                                         "'INSERT' GROUP BY senid, time HAVING count(*) > 1"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

long long Updates() {
    // atoll turns empty or non-numeric output into 0, which is harmless here because the count is
    // only printed.
    return std::atoll(
        CPgServer::Psql("SELECT count(*) FROM rtsq_writes WHERE op = 'UPDATE'").c_str());
}

void Pause(const char* what, std::chrono::milliseconds d) {
    // The stamp is taken before the sleep, so the printed time is that of the event just named and
    // not of the end of the pause.
    std::printf("[fault] %-40s at %8.3f s\n", what, Stamp(Clock::now()));
    std::fflush(stdout);
    std::this_thread::sleep_for(d);
}

class FaultStoreForward : public ::testing::TestWithParam<CMode> {};

} // namespace

TEST_P(FaultStoreForward, EverySampleArrivesOnceThroughEveryFault) {
    CServerGuard guard;
    CDurableCommits durable;
    ResetKestoTables(Backend::Postgres);
    InstallWriteAudit();
    CHostEnvironment host;
    host.WriteFile("KESTO.ini", PgSettingsFile() + GetParam().keys);
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();

    std::vector<CPushedBatch> pushed;
    // Stop comes before Pushed is read, so that the list no longer grows while it is copied.
    // Streams are kept in the order they ran, which leaves the newest batch at the back for the
    // total below.
    const auto keep = [&](CSampleStream& s) {
        s.Stop();
        pushed.insert(pushed.end(), s.Pushed().begin(), s.Pushed().end());
    };
    // 20 samples every 20 ms.
    auto stream = std::make_unique<CSampleStream>(entry.SaveRTDB, 20, 20ms);
    Pause("stream running", 2s);

    // Restarts, fast and immediate, and killed backends between them.
    for (int i = 0; i < 10; ++i) {
        // Even rounds restart fast and odd ones immediate. Rounds 3 and 7 also kill the backends,
        // so both kills follow an immediate restart.
        CPgServer::Ctl(i % 2 ? "restart -w -m immediate" : "restart -w -m fast");
        Pause(i % 2 ? "restarted -m immediate" : "restarted -m fast", 1200ms);
        if (i % 4 == 3) {
            CPgServer::TerminateBackends();
            Pause("backends killed", 1200ms);
        }
    }

    // A minute without a server, and the plug-in stopped and started in it.
    CPgServer::Ctl("stop -m fast");
    Pause("server stopped", 30s);
    // The stream calls SaveRTDB from outside this thread's sequence, so it has to end before
    // ZURLibExit takes the plug-in down under it.
    keep(*stream);
    const auto exitBegin = Clock::now();
    entry.ZURLibExit();
    const auto exitTook = Clock::now() - exitBegin;
    EXPECT_LT(exitTook, 3s) << "a stop during an outage waits for no database";
    entry.ZURLibInit();
    // NextNumber is read from the old stream before the assignment destroys it. The numbering
    // therefore goes on without a gap, and one total covers both streams.
    stream = std::make_unique<CSampleStream>(entry.SaveRTDB, 20, 20ms, stream->NextNumber());
    Pause("plug-in stopped and started", 30s);
    CPgServer::Ctl("start -w");
    Pause("server started", 5s);

    // Half a minute of a server that answers nothing: its processes stopped.
    {
        const std::vector<int> backends = CPgServer::Backends();
        std::printf("[fault] freezing the postmaster and %zu backends\n", backends.size());
        // The list taken before the freeze is used again for the thaw, so every process stopped
        // here is also continued.
        for (int pid : backends)
            guard.Freeze(pid);
        guard.Freeze(CPgServer::PostmasterPid());
        // -1 means no reading yet. The first reading comes a second into the hang and becomes the
        // base against which the spool's growth is measured.
        double spoolFirst = -1, spoolLast = -1, worstMemory = 0;
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(1s);
            const auto status = ReadStatusFile(host);
            worstMemory =
                std::max(worstMemory, StatusMetric(status, kestometric::kQueuedMemoryBytes));
            const double spooled = StatusMetric(status, kestometric::kSpooled);
            if (spoolFirst < 0)
                spoolFirst = spooled;
            spoolLast = spooled;
        }
        guard.Thaw(CPgServer::PostmasterPid());
        for (int pid : backends)
            guard.Thaw(pid);
        std::printf("[fault] hung 30 s: memory at most %.0f bytes, spool %.0f -> %.0f samples\n",
                    worstMemory, spoolFirst, spoolLast);
        EXPECT_GT(worstMemory, 0);
        // 1 << 20 is 1,048,576 bytes, the one megabyte of SPOOLMEMORY=1.
        EXPECT_LE(worstMemory, 1 << 20) << "the queue's memory went beyond SPOOLMEMORY";
        // About 29,000 samples are handed over between the first and the last reading, so growth
        // of 15,000 leaves room for a slow machine but not for a spool that stands still.
        EXPECT_GT(spoolLast, spoolFirst + 15'000) << "the spool did not take the hung half minute";
    }
    Pause("server thawed", 5s);
    CPgServer::TerminateBackends();
    Pause("backends killed", 3s);
    keep(*stream);

    // Numbers start at 0, so the last batch gives the count: one that begins at 99,980 and holds
    // 20 samples makes a total of 100,000.
    const std::int64_t total = pushed.back().first + pushed.back().count;
    ASSERT_GE(total, 100'000) << "not 1,000 samples a second";
    EXPECT_TRUE(WaitFor([&] { return RtsqCount() >= total; }, 180s))
        << RtsqCount() << " of " << total << " samples arrived";
    // The rows can be in before the status file says so, hence a wait of its own. The spool has to
    // be empty before the stop, or the short exit below would prove little.
    EXPECT_TRUE(WaitFor(
        [&] { return StatusMetric(ReadStatusFile(host), kestometric::kSpooled) == 0; }, 10s));
    const auto exitEnd = Clock::now();
    entry.ZURLibExit();
    EXPECT_LT(Clock::now() - exitEnd, 3s);

    // Each sample once, with its values.
    const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 10'000'000);
    EXPECT_EQ(static_cast<std::int64_t>(rows.size()), total);
    std::vector<std::string> missing, wrong;
    for (std::int64_t n = 0; n < total; ++n) {
        // Sensor and time both follow from n, so each number has exactly one key. The value is
        // compared as a double without rounding, which needs stream values whose text reads back
        // exactly.
        const auto it = rows.find({StreamSample(n).sensorId, StreamTimeText(n)});
        if (it == rows.end())
            missing.push_back(std::to_string(n));
        else if (std::strtod(it->second.c_str(), nullptr) != StreamSample(n).value)
            wrong.push_back(std::to_string(n) + " holds " + it->second);
        // Ends at the 21st fault, so that a large loss does not fill the output with numbers.
        if (missing.size() + wrong.size() > 20)
            break;
    }
    EXPECT_EQ(missing, std::vector<std::string>{}) << "lost";
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(RepeatedInserts(), std::vector<std::string>{}) << "written twice";
    // An update over a sample's own row is allowed: when the acknowledgement is lost, the sender
    // cannot know that the row is in and writes it again. The count is printed and not checked.
    const long long updates = Updates();
    const auto status = ReadStatusFile(host);
    std::printf("[fault] %s: %lld samples handed over, all written once; %lld rewritten with the "
                "same values after a lost acknowledgement; %.0f outages, %.0f retried\n",
                GetParam().name, static_cast<long long>(total), updates,
                StatusMetric(status, kestometric::kOutages),
                StatusMetric(status, kestometric::kRetried));
    EXPECT_EQ(ParseReports(host.Messages()).reports, 0u)
        << "a transient failure was reported as a sample's";
    // 23505 is PostgreSQL's code for a unique violation. A sample sent again must not show up as a
    // duplicate key error.
    EXPECT_EQ(host.ErrorLog().find("23505"), std::string::npos);
    EXPECT_GE(StatusMetric(status, kestometric::kOutages), 3);
    EXPECT_EQ(StatusMetric(status, kestometric::kLost), 0);
    EXPECT_EQ(StatusMetric(status, kestometric::kDropped), 0);
}

INSTANTIATE_TEST_SUITE_P(Mode, FaultStoreForward, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// zurhost demo in `dir`, its output in a file there.
pid_t StartDemo(const std::string& dir, int seconds) {
    const std::string program = RequireEnv("KESTO_BUILD_DIR") + "/bin/zurhost";
    const std::string secondsText = std::to_string(seconds);
    const pid_t pid = ::fork();
    // The child must not return into the test. If chdir or execl fails it leaves through _exit,
    // which skips the parent's exit handlers and unflushed output.
    if (pid == 0) {
        const int out = ::open((dir + "/demo.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // The host works in the test's directory, where KESTO.ini lies and where the spool file is
        // looked for afterwards.
        if (::chdir(dir.c_str()) == 0)
            ::execl(program.c_str(), program.c_str(), "demo", "--seconds", secondsText.c_str(),
                    "--stations", "50", "--sensors", "20", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// A key that is spooled twice counts once and keeps its later value, since the records are read in
// ID order.
struct CSpooled {
    std::set<RowKey> keys;
    std::map<RowKey, float> values;
    double newest = 0; // the newest sample time, seconds since 1970
};

// What a dead host's spool file holds, read with SQLite itself.
CSpooled ReadSpoolFile(const std::string& path) {
    CSpooled out;
    sqlite3* db = nullptr;
    // These checks do not end the function, because it returns a value. If the statement cannot be
    // prepared, s stays null, the loop is skipped and the caller sees an empty result.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT RECORDS FROM SPOOL ORDER BY ID", -1, &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        // The blob is an array of SampleRecord as it lay in memory, so this test must be built
        // with the same record layout as the host. SQLite owns the bytes only until the next step,
        // so everything needed is copied out.
        const auto* records = static_cast<const SampleRecord*>(sqlite3_column_blob(s, 0));
        const int n = sqlite3_column_bytes(s, 0) / static_cast<int>(sizeof(SampleRecord));
        for (int i = 0; i < n; ++i) {
            const RowKey key{records[i].sensorId, records[i].time.Format("%Y-%m-%d %H:%M:%S")};
            out.keys.insert(key);
            out.values[key] = records[i].value;
            out.newest = std::max(out.newest, static_cast<double>(records[i].time.ToSeconds()));
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

} // namespace

TEST(FaultStoreForwardCrash, WhatTheSpoolHeldWhenTheHostWasKilledArrivesAfterTheNextStart) {
    CServerGuard guard;
    ResetKestoTables(Backend::Postgres);
    CHostEnvironment host;
    host.WriteFile("KESTO.ini", PgSettingsFile() + "STOREFORWARD=1\n");
    // The server is down before the host starts, so no sample can reach RTSQ and skip the spool.
    CPgServer::Ctl("stop -m fast");
    // 1,000 samples a second into a spool, for eight seconds once the
    // acquisition runs (making the local store comes first).
    const pid_t demo = StartDemo(host.Dir(), 300);
    // A failed fork gives -1, and kill with -1 would signal every process this user may signal, so
    // the test has to end here.
    ASSERT_GT(demo, 0);
    EXPECT_TRUE(WaitFor(
        [&] { return host.ReadFile("demo.out").find("acquisition:") != std::string::npos; }, 90s));
    std::this_thread::sleep_for(8s);
    const zur::CDateTime killedAt = zur::CPlatformClock::Now();
    ASSERT_EQ(::kill(demo, SIGKILL), 0);
    int status = 0;
    // Waiting for the process to be gone ensures that nobody writes the spool file while it is
    // read.
    ASSERT_EQ(::waitpid(demo, &status, 0), demo);
    // A demo that ended by itself would have closed its spool in the normal way, and the test
    // would then say nothing about a crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << host.ReadFile("demo.out");

    const CSpooled spooled = ReadSpoolFile(host.Dir() + "/kesto-spool.db");
    ASSERT_GT(spooled.keys.size(), 3'000u) << host.ReadFile("demo.out");
    // What was not yet in the spool: the last two seconds or so.
    const double behind = static_cast<double>(killedAt.ToSeconds()) - spooled.newest;
    std::printf("[fault] killed with %zu samples spooled, the newest %.0f s before the kill\n",
                spooled.keys.size(), behind);
    EXPECT_LE(behind, 3.0) << "the crash took more than the last seconds";

    CPgServer::Ctl("start -w");
    CPgServer::WaitAccepting();
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    plugin->Entry().ZURLibInit();
    std::map<RowKey, std::string> rows;
    EXPECT_TRUE(WaitFor(
        [&] {
            // The demo chooses its own sensor numbers, so the whole 32-bit range is read. The rows
            // of the last poll stay in the outer map for the comparison below.
            rows = RtsqRows(std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
            return rows.size() >= spooled.keys.size();
        },
        60s))
        << rows.size() << " of " << spooled.keys.size();
    plugin->Entry().ZURLibExit();
    std::size_t missing = 0, wrong = 0;
    for (const RowKey& key : spooled.keys) {
        // The text is narrowed to float before comparing: "0.1" read as a double differs from
        // 0.1f, though both mean the same stored value.
        const auto it = rows.find(key);
        if (it == rows.end())
            ++missing;
        else if (static_cast<float>(std::strtod(it->second.c_str(), nullptr)) !=
                 spooled.values.at(key))
            ++wrong;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(wrong, 0u);
}

TEST(FaultStoreForwardLimit, TheOldestGoAtTheSpoolLimitAndTheRestIsWritten) {
    CServerGuard guard;
    ResetKestoTables(Backend::Postgres);
    CHostEnvironment host;
    host.WriteFile("KESTO.ini", PgSettingsFile() + "STOREFORWARD=1\nSPOOLLIMIT=1\nSPOOLMEMORY=1\n");
    CPgServer::Ctl("stop -m fast");
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    plugin->Entry().ZURLibInit();
    constexpr std::int64_t kTotal = 50'000; // 2.4 MB of records against 1 MB
    for (std::int64_t n = 0; n < kTotal; n += 500) {
        std::vector<SampleRecord> records;
        for (std::int64_t k = n; k < n + 500; ++k)
            records.push_back(StreamSample(k));
        // The batch dies at the end of each round, so the plug-in must have its own copy when
        // SaveRTDB returns.
        CHostBatch batch(std::move(records));
        plugin->Entry().SaveRTDB(batch.Get());
    }
    ASSERT_TRUE(WaitFor(
        [&] { return StatusMetric(ReadStatusFile(host), kestometric::kDropped) > 0; }, 20s));
    std::this_thread::sleep_for(2s);
    CPgServer::Ctl("start -w");
    std::int64_t dropped = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            // Read afresh at each poll, because dropping may still go on. With 30,000 dropped,
            // 20,000 rows must be there. The test for more than zero rows keeps an empty table
            // from passing if everything was dropped.
            dropped = static_cast<std::int64_t>(
                StatusMetric(ReadStatusFile(host), kestometric::kDropped));
            return RtsqCount() > 0 && RtsqCount() == kTotal - dropped;
        },
        60s));
    plugin->Entry().ZURLibExit();
    const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 10'000'000);
    ASSERT_EQ(static_cast<std::int64_t>(rows.size()), kTotal - dropped);
    // The ones left are the newest, every one of them.
    for (std::int64_t n = dropped; n < kTotal; ++n)
        ASSERT_TRUE(rows.count({StreamSample(n).sensorId, StreamTimeText(n)})) << n;
    const std::string log = host.ErrorLog();
    EXPECT_NE(log.find("reached SPOOLLIMIT"), std::string::npos) << log;
    // The log has to give the same total as the status file in a single figure, not spread over
    // several messages.
    EXPECT_NE(log.find(std::to_string(dropped) + " samples were dropped at SPOOLLIMIT"),
              std::string::npos)
        << log;
}
