// Shutdown under load, with the database up and with the server stopped: the
// host loads the plug-in, starts it, pushes samples, stops it and unloads it,
// over and over. Each stop returns within its bounds, each unload really
// unmaps the library, and nothing it started outlives it: no thread, no
// descriptor, no server session. The ASan tree runs this too, for leaks and
// uses after free.
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <dirent.h>
#include <gtest/gtest.h>

using namespace faulttest;
using namespace kestotest;

namespace {

int DescriptorCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - 1; // the one opendir holds
}

struct CExitCase {
    const char* name;
    bool serverUp;
    int cycles;
};

class FaultExit : public ::testing::TestWithParam<CExitCase> {};

// How long the host pushes before it stops the plug-in: before the worker's
// first cycle (the queue is released unwritten), and inside it (the stop
// waits for the cycle).
constexpr std::chrono::milliseconds kPushFor[] = {30ms, 1050ms, 250ms, 1150ms};

} // namespace

TEST_P(FaultExit, StopsInTimeAndLeavesNothingBehind) {
    const CExitCase& c = GetParam();
    CServerGuard guard;
    ResetKestoTables(Backend::Postgres);
    InstallWriteAudit();
    CHostEnvironment host;
    host.WriteFile("KESTO.ini", PgSettingsFile());
    if (c.serverUp)
        ASSERT_TRUE(WaitFor([] { return CPgServer::Backends().empty(); }, 10s));
    else
        CPgServer::Ctl("stop -m fast");
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    Clock::duration worstExit{};
    std::int64_t next = 0;
    for (int i = 0; i < c.cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        auto plugin = LoadPlugin();
        ASSERT_TRUE(plugin);
        plugin->Entry().ZURLibInit();
        {
            CSampleStream stream(plugin->Entry().SaveRTDB, 5, 10ms, next);
            std::this_thread::sleep_for(kPushFor[i % std::size(kPushFor)]);
            stream.Stop();
            next = stream.NextNumber();
        }
        const auto begin = Clock::now();
        plugin->Entry().ZURLibExit();
        worstExit = std::max(worstExit, Clock::now() - begin);
        plugin.reset();
        ASSERT_FALSE(PluginMapped()) << "the library stayed loaded";
        ASSERT_EQ(ThreadCount(), threads);
        ASSERT_EQ(DescriptorCount(), descriptors);
    }
    std::printf("[fault] %s: %d cycles, %lld samples pushed, slowest stop %.3f s\n", c.name,
                c.cycles, static_cast<long long>(next),
                std::chrono::duration<double>(worstExit).count());
    EXPECT_LT(worstExit, 16s);
    if (!c.serverUp) {
        CPgServer::Ctl("start -w");
        CPgServer::WaitAccepting();
    }
    // What was written is what was pushed, once; with the server down, nothing.
    const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 1'000'000);
    for (const auto& [key, value] : rows) {
        const std::int64_t n = key.first - kStreamSensorBase;
        ASSERT_LT(n, next);
        EXPECT_EQ(key.second, StreamTimeText(n));
        EXPECT_EQ(std::strtod(value.c_str(), nullptr), StreamSample(n).value);
    }
    EXPECT_EQ(rows.empty(), !c.serverUp);
    EXPECT_EQ(RepeatedWrites(), std::vector<std::string>{});
    EXPECT_EQ(ParseReports(host.Messages()).reports, 0u);
    // Every stop closed its connection.
    EXPECT_TRUE(WaitFor([] { return CPgServer::Backends().empty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Server, FaultExit,
                         ::testing::Values(CExitCase{"server up", true, 50},
                                           CExitCase{"server stopped", false, 50}),
                         [](const auto& info) {
                             return std::string(info.param.serverUp ? "Up" : "Stopped");
                         });
