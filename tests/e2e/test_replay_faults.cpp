// zurhost replay against the test command's PostgreSQL server while the
// server fails under it: the exit status and the summary say what happened
// to the samples, and the host's own connection comes back with the server.
#include "tests/e2e/e2e_support.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include "forward/status.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <regex>

using namespace kestotest;
using namespace faulttest;

namespace {

constexpr long long kSamples = 200'000;

std::string ReplaySettings(const std::string& extra) {
    return PgSettingsFile() + "BATCHWRITE=1\nSTOREFORWARD=1\n" + extra +
           "[STATUS]\nFILE=kesto-status.prom\n";
}

std::future<CHostRun> StartReplay(const CTempDir& dir, int drainSeconds) {
    return std::async(std::launch::async, [&dir, drainSeconds] {
        return RunZurhost(
            {"replay", "--samples", "samples.csv", "--drain", std::to_string(drainSeconds)},
            dir.Path(), {}, 240);
    });
}

double StatusValue(const CTempDir& dir, const char* name) {
    const auto values = ParseStatusText(ReadWholeFile(dir.Path("kesto-status.prom")));
    const auto it = values.find(name);
    return it == values.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

// zurhost status on the replay's working directory, its look remembered there.
CHostRun Status(const CTempDir& dir) {
    return RunZurhost({"status"}, dir.Path(), {{{"XDG_CACHE_HOME", dir.Path("cache")}}, {}});
}

struct ServerFault {
    const char* name;
    std::function<void()> make;
};

} // namespace

// Before the host noticed a broken connection of its own, a replay waited out
// its whole drain after any such fault and said the samples were missing
// while every one was in RTSQ.
TEST(E2eReplayFault, TheReplayOutlivesAServerFaultAndSaysEverySampleWasWritten) {
    const ServerFault faults[] = {
        {"server restarted", [] { CPgServer::Ctl("restart -m fast -w"); }},
        {"backends terminated", [] { CPgServer::TerminateBackends(); }},
    };
    for (const ServerFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        CServerGuard guard;
        ResetKestoTables(Backend::Postgres);
        CTempDir dir;
        dir.Write("KESTO.ini", ReplaySettings(""));
        WriteSampleFile(dir.Path("samples.csv"), kSamples);
        auto replay = StartReplay(dir, 30);
        // Under way: some written, most not yet.
        ASSERT_TRUE(WaitFor([] { return RtsqCount() >= 10'000; }, 60s));
        fault.make();
        const CHostRun run = replay.get();
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(LinesWith(run.out, "written: the last record handed over").size(), 1u) << run.out;
        EXPECT_EQ(LinesWith(run.out, "every sample handed over was written or filtered").size(), 1u)
            << run.out;
        EXPECT_EQ(
            LinesWith(run.out, "zurhost's own connection was found broken and made again").size(),
            1u)
            << run.out;
        const CHostRun status = Status(dir);
        EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
        EXPECT_EQ(LinesWith(status.out, "healthy").size(), 1u) << status.out;
        // Each sample once, with its own values (ts n of sample n).
        EXPECT_EQ(CPgServer::Psql("SELECT count(*), count(DISTINCT (senid, time)), sum(ts) "
                                  "FROM rtsq"),
                  std::to_string(kSamples) + "|" + std::to_string(kSamples) + "|" +
                      std::to_string(kSamples * (kSamples - 1) / 2));
    }
}

// The database comes back while the replay still runs, after the spool's limit
// made the plug-in drop the oldest samples: the last record is there, and the
// exit status still says that samples are missing, with their number.
TEST(E2eReplayFault, SamplesDroppedAtTheSpoolLimitMakeTheExitStatusNonZero) {
    CServerGuard guard;
    ResetKestoTables(Backend::Postgres);
    CTempDir dir;
    dir.Write("KESTO.ini", ReplaySettings("SPOOLLIMIT=1\nSPOOLMEMORY=1\n"));
    WriteSampleFile(dir.Path("samples.csv"), kSamples / 2);
    CPgServer::Ctl("stop -m fast");
    auto replay = StartReplay(dir, 20);
    // The status file is written every few seconds: the drops can be in it
    // before the worker's first failed attempt has begun the outage.
    ASSERT_TRUE(WaitFor(
        [&] {
            return StatusValue(dir, kestometric::kDropped) > 0 &&
                   StatusValue(dir, kestometric::kOutageActive) == 1;
        },
        60s));
    const CHostRun during = Status(dir);
    EXPECT_EQ(during.exitCode, 1) << during.out << during.err;
    EXPECT_EQ(LinesWith(during.out, "  an outage is going on, for ").size(), 1u) << during.out;
    EXPECT_EQ(LinesWith(during.out, "samples dropped at SPOOLLIMIT since the start").size(), 1u)
        << during.out;
    CPgServer::Ctl("start -w");
    const CHostRun run = replay.get();
    EXPECT_EQ(run.exitCode, 7) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out, "written: the last record handed over").size(), 1u) << run.out;
    const long long dropped = static_cast<long long>(StatusValue(dir, kestometric::kDropped));
    ASSERT_GT(dropped, 0);
    EXPECT_EQ(RtsqCount(), kSamples / 2 - dropped);
    const std::string told = "NOT ALL WRITTEN: " + std::to_string(dropped) + " of " +
                             std::to_string(kSamples / 2) +
                             " samples handed over were not "
                             "written: " +
                             std::to_string(dropped) + " dropped at SPOOLLIMIT";
    EXPECT_EQ(LinesWith(run.out, told).size(), 1u) << told << "\n" << run.out;
    // The outage is over, the drops stay told.
    const CHostRun after = Status(dir);
    EXPECT_EQ(after.exitCode, 1) << after.out << after.err;
    EXPECT_EQ(LinesWith(after.out, "an outage is going on").size(), 0u) << after.out;
    EXPECT_EQ(LinesWith(after.out, "  " + std::to_string(dropped) +
                                       " samples dropped at SPOOLLIMIT since the start")
                  .size(),
              1u)
        << after.out;
}
