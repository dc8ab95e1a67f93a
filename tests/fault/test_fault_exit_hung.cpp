// Shutdown while the forwarding worker is stuck in a statement on a frozen
// backend. ZURLibExit gives the worker its 10 s and then leaves it running:
// the object, the database lock and the library's code stay, since
// destroying them under a running thread would crash it. Once the backend
// runs again the abandoned worker ends its cycle and its thread; the host
// can load and start the plug-in again in the same process.
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
// An abandoned worker is left to the process on purpose (see above): its
// object, and whatever is still queued in it, is never freed, and only that
// is not a leak.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:StartWorker<CExtDBThread>\n";
}
#endif

using namespace faulttest;
using namespace kestotest;

namespace {

struct CRunning {
    std::unique_ptr<CPluginLibrary> plugin;
    std::unique_ptr<CSampleStream> stream;
};

// Loads and starts the plug-in and a stream, and waits until it writes:
// also after a start that followed an abandoned worker.
CRunning StartWriting(std::int64_t firstNumber) {
    CRunning r{LoadPlugin(), nullptr};
    if (!r.plugin)
        return r;
    r.plugin->Entry().ZURLibInit();
    const std::int64_t rowsBefore = RtsqCount();
    r.stream = std::make_unique<CSampleStream>(r.plugin->Entry().SaveRTDB, 5, 20ms, firstNumber);
    EXPECT_TRUE(WaitFor([&] { return RtsqCount() > rowsBefore; }, 10s)) << "nothing written";
    return r;
}

} // namespace

TEST(FaultExitHung, StuckWorkerIsAbandonedThenEndsAndTheHostStartsAgain) {
    CServerGuard guard;
    ResetKestoTables(Backend::Postgres);
    InstallWriteAudit();
    CHostEnvironment host;
    host.WriteFile("KESTO.ini", PgSettingsFile());
    ASSERT_TRUE(WaitFor([] { return CPgServer::Backends().empty(); }, 10s));
    const int threads = ThreadCount();
    std::int64_t next = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CRunning running = StartWriting(next);
        ASSERT_TRUE(running.plugin);
        const auto backends = CPgServer::Backends();
        ASSERT_EQ(backends.size(), 1u);
        guard.Freeze(backends[0]);
        // The worker's next cycle runs into the frozen backend.
        std::this_thread::sleep_for(1500ms);
        running.stream->Stop();
        next = running.stream->NextNumber();

        const auto begin = Clock::now();
        running.plugin->Entry().ZURLibExit();
        const auto took = Clock::now() - begin;
        EXPECT_GE(took, 9500ms) << "the worker was not stuck: nothing was tested";
        EXPECT_LT(took, 16s);
        running.plugin.reset();
        EXPECT_TRUE(PluginMapped()) << "unmapped under a running worker";
        EXPECT_EQ(ThreadCount(), threads + 1) << "only the stuck worker may remain";

        guard.Thaw(backends[0]);
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }, 30s))
            << "the abandoned worker did not end";
    }
    // A normal start and stop after all that.
    CRunning running = StartWriting(next);
    ASSERT_TRUE(running.plugin);
    running.stream->Stop();
    const auto begin = Clock::now();
    running.plugin->Entry().ZURLibExit();
    EXPECT_LT(Clock::now() - begin, 2s);
    running.plugin.reset();
    EXPECT_EQ(ThreadCount(), threads);

    const auto rows = RtsqRows(kStreamSensorBase, kStreamSensorBase + 1'000'000);
    for (const auto& [key, value] : rows) {
        const std::int64_t n = key.first - kStreamSensorBase;
        EXPECT_EQ(key.second, StreamTimeText(n));
        EXPECT_EQ(std::strtod(value.c_str(), nullptr), StreamSample(n).value);
    }
    EXPECT_EQ(RepeatedWrites(), std::vector<std::string>{});
}
