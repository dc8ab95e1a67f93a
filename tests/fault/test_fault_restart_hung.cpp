// A start after a shutdown that had to leave a hung worker behind. The
// worker still holds the database lock inside its statement and reads the
// settings under it when it goes on, so the new start must load them under
// the same lock: without it, ThreadSanitizer sees the load race with the
// worker's reads. Between the worker's reads and the new start this thread
// makes no ODBC call: the driver manager's own locks would order the two for
// the race checker and hide the race.
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>

using namespace faulttest;
using namespace kestotest;

namespace {
bool PluginWaitsForRtsq() {
    return CPgServer::Psql("SELECT count(*) FROM pg_locks WHERE relation = 'rtsq'::regclass AND "
                           "NOT granted") != "0";
}
} // namespace

TEST(FaultRestartHung, SecondStartLoadsTheSettingsUnderTheLockThatTheHungWorkerHolds) {
    ResetKestoTables(Backend::Postgres);
    CHostEnvironment host;
    // The prefix is one more setting that the worker reads for each
    // statement; without a time-out the worker stays inside its statement.
    host.WriteFile("KESTO.ini", PgSettingsFile() + "PRENAME=public\nQUERYTIMEOUT=0\n");
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    // Threads that a runtime starts along with the first thread of the
    // process are then in the count.
    std::thread([] {}).join();
    const int threads = ThreadCount();
    plugin->Entry().ZURLibInit();
    {
        CTableLock rtsq("RTSQ", 60s);
        ASSERT_TRUE(rtsq.Held());
        CHostBatch first({StreamSample(0)});
        plugin->Entry().SaveRTDB(first.Get());
        ASSERT_TRUE(WaitFor(PluginWaitsForRtsq, 10s));
        const auto begin = Clock::now();
        plugin->Entry().ZURLibExit();
        EXPECT_GE(Clock::now() - begin, 9500ms) << "the worker was not stuck: nothing was tested";
        // Besides the stuck worker, the thread that ends the lock at its limit.
        EXPECT_EQ(ThreadCount(), threads + 2) << "only the stuck worker may remain";
        // The table comes free while the new start waits for the lock.
        std::thread release([&] {
            std::this_thread::sleep_for(1s);
            rtsq.Release();
        });
        plugin->Entry().ZURLibInit();
        release.join();
    }
    // The abandoned worker writes what it held, the new one what comes next.
    CHostBatch second({StreamSample(1)});
    plugin->Entry().SaveRTDB(second.Get());
    EXPECT_TRUE(WaitFor([] { return RtsqCount() == 2; }, 20s)) << RtsqCount();
    plugin->Entry().ZURLibExit();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }, 20s))
        << "the abandoned worker did not end";
}
