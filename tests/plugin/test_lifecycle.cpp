// The plug-in as the host sees it: loaded with dlopen, driven through its
// seven entry points, writing into the test command's SQLite database.
#include "host/zurbase.h"
#include "platform/core/thread.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/samples.h"
#include "zurhost/plugin_loader.h"

#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>

using namespace kestotest;

namespace {

std::string PluginPath() {
    return RequireEnv("KESTO_BUILD_DIR") + "/lib/libZUREXTDB_KESTO.so";
}

class PluginLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ResetKestoTables(Backend::Sqlite);
        m_host.WriteFile("KESTO.ini", "[DATABASE]\nSOURCENAME=" + Dsn(Backend::Sqlite).dsn +
                                          "\nUSER=\nPASSWORD=\n");
        std::string error;
        m_plugin = CPluginLibrary::Load(PluginPath(), error);
        ASSERT_TRUE(m_plugin) << error;
    }
    const PluginEntryPoints& Entry() { return m_plugin->Entry(); }
    std::string RowCount() { return m_db.Scalar("SELECT COUNT(*) FROM RTSQ"); }

    CHostEnvironment m_host;
    COdbcConnection m_db{Dsn(Backend::Sqlite)};
    std::unique_ptr<CPluginLibrary> m_plugin;
};

const zur::CDateTime kTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

} // namespace

TEST_F(PluginLifecycle, DescribesItselfBeforeStart) {
    std::int32_t kind = 0;
    std::string id, description;
    Entry().GetExtDBInfo(&kind, &id, &description);
    EXPECT_EQ(kind, 16);
    EXPECT_EQ(id, "VOLD_KESTO");
    EXPECT_EQ(description, "输电线路防灾变系统数据库");
}

TEST_F(PluginLifecycle, StationTypeIsStoredOnceWhenTheHostLacksIt) {
    Entry().ZURLibInit();
    Entry().ZURLibExit();
    auto calls = zurbase::GetSaveDBObjCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, 2);
    EXPECT_EQ(calls[0].b, 9);
    EXPECT_EQ(calls[0].typeNo, 200);
    EXPECT_EQ(calls[0].typeName, "输电线路监测站");
    // Read back from the host's own store by a second start, which finds it.
    zurbase::ResetCounters();
    Entry().ZURLibInit();
    Entry().ZURLibExit();
    EXPECT_TRUE(zurbase::GetSaveDBObjCalls().empty());
    ASSERT_NE(GetRTUType(200), nullptr);
    EXPECT_EQ(GetRTUType(200)->m_typeName, "输电线路监测站");
}

TEST_F(PluginLifecycle, SaveRTDBOutsideTheStartedStateQueuesNothing) {
    CHostBatch before({MakeSample(1, kTime, 1.5f)});
    Entry().SaveRTDB(before.Get());
    Entry().ZURLibInit();
    CHostBatch during({MakeSample(2, kTime, 2.5f)});
    Entry().SaveRTDB(during.Get());
    // The worker writes within about a second; wait for the row, not a time.
    for (int i = 0; i < 100 && RowCount() != "1"; ++i)
        ::usleep(50 * 1000);
    Entry().ZURLibExit();
    CHostBatch after({MakeSample(3, kTime, 3.5f)});
    Entry().SaveRTDB(after.Get());
    EXPECT_EQ(m_db.Query("SELECT SENID FROM RTSQ"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(PluginLifecycle, ExitWakesIdleWorkersThroughTheirStopEvents) {
    // Queued right before the stop: had the forwarding worker's wait ended by
    // its time-out rather than by the stop event, it would write the batch.
    Entry().ZURLibInit();
    ::usleep(200 * 1000);
    CHostBatch batch({MakeSample(4, kTime, 4.5f)});
    Entry().SaveRTDB(batch.Get());
    Entry().ZURLibExit();
    EXPECT_EQ(RowCount(), "0");
    EXPECT_EQ(zurbase::GetCounters().openAttempts, 0u);
}

TEST_F(PluginLifecycle, WorkersReportWithTheMainWindowOfTheStartingThread) {
    m_db.Exec("DROP TABLE RTSQ"); // every sample write is rejected and reported
    for (zur::WindowHandle mainWindow : {zur::WindowHandle{4242}, zur::kNoWindow}) {
        zur::CWinThread ui;
        ui.m_hMainWnd = mainWindow;
        if (mainWindow != zur::kNoWindow)
            ui.AttachToCurrentThread();
        std::vector<zur::WindowHandle> windows;
        std::mutex m;
        zurbase::SetMessageViewSink([&](const zurbase::MessageViewEntry& e) {
            std::lock_guard<std::mutex> lock(m);
            windows.push_back(e.window);
        });
        Entry().ZURLibInit();
        CHostBatch batch({MakeSample(5, kTime, 5.5f)});
        Entry().SaveRTDB(batch.Get());
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (!windows.empty())
                    break;
            }
            ::usleep(50 * 1000);
        }
        Entry().ZURLibExit();
        zurbase::SetMessageViewSink(nullptr);
        ui.DetachFromCurrentThread();
        ASSERT_FALSE(windows.empty());
        for (auto w : windows)
            EXPECT_EQ(w, mainWindow);
    }
}

TEST_F(PluginLifecycle, DialogEntriesRestoreTheCurrentResourceModule) {
    zur::CResourceModule hostModule("host");
    zur::SetCurrentResourceModule(&hostModule);
    Entry().ZURLibInit();
    Entry().EditProperty();
    EXPECT_EQ(zur::GetCurrentResourceModule(), &hostModule);
    Entry().OutLocalData();
    EXPECT_EQ(zur::GetCurrentResourceModule(), &hostModule);
    Entry().ZURLibExit();
    zur::SetCurrentResourceModule(nullptr);
}

TEST(PluginLoadCycles, RepeatedLoadStartStopUnload) {
    CHostEnvironment host;
    for (int i = 0; i < 5; ++i) {
        std::string error;
        auto plugin = CPluginLibrary::Load(PluginPath(), error);
        ASSERT_TRUE(plugin) << error;
        plugin->Entry().ZURLibInit();
        CHostBatch batch({MakeSample(6, kTime, 6.5f)});
        plugin->Entry().SaveRTDB(batch.Get());
        plugin->Entry().ZURLibExit();
    }
}

namespace {

std::size_t ThreadsOfProcess() {
    std::size_t n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(tasks))
            n += e->d_name[0] != '.';
        ::closedir(tasks);
    }
    return n;
}

} // namespace

// The keys beyond the five decide whether there is more than the two
// workers: the helper thread and the status file come only with a mode key
// or [STATUS] FILE, and a key whose text is none of its values is named in
// the error log at the start.
TEST_F(PluginLifecycle, ExtraThreadAndStatusFileOnlyWithTheirKeys) {
    const struct {
        const char* database; // more lines of [DATABASE]
        const char* status;   // [STATUS] FILE, or none
        std::size_t threads;  // of the plug-in's while it runs
        const char* statusFile;
        const char* logged;
    } cases[] = {
        {"", nullptr, 2, nullptr, nullptr},
        {"QUERYTIMEOUT=10\n", nullptr, 2, nullptr, nullptr},
        {"BATCHWRITE=1\n", nullptr, 3, "kesto-status.prom", nullptr},
        {"BATCHWRITE=1\n", "", 2, nullptr, nullptr},
        {"STOREFORWARD=Yes\n", nullptr, 3, "kesto-status.prom", nullptr},
        {"", "counters.prom", 3, "counters.prom", nullptr},
        {"STOREFORWARD=maybe\n", "", 2, nullptr,
         "[DATABASE] STOREFORWARD=maybe is not 0/1, yes/no, true/false or on/off; 0 is used "
         "instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.database) + (c.status ? c.status : "(no FILE)"));
        ResetKestoTables(Backend::Sqlite);
        for (const char* name : {"kesto-status.prom", "counters.prom", "kesto-spool.db"})
            std::remove((m_host.Dir() + "/" + name).c_str());
        m_host.WriteFile("KESTO.ini",
                         "[DATABASE]\nSOURCENAME=" + Dsn(Backend::Sqlite).dsn +
                             "\nUSER=\nPASSWORD=\n" + c.database +
                             (c.status ? std::string("[STATUS]\nFILE=") + c.status + "\n" : ""));
        const std::size_t before = ThreadsOfProcess();
        Entry().ZURLibInit();
        CHostBatch batch({MakeSample(6, kTime, 6.5f)});
        Entry().SaveRTDB(batch.Get());
        // A written row: the worker's first cycle is done, and a helper it
        // starts has been started before it.
        for (int i = 0; i < 100 && RowCount() != "1"; ++i)
            ::usleep(50 * 1000);
        EXPECT_EQ(RowCount(), "1");
        EXPECT_EQ(ThreadsOfProcess() - before, c.threads);
        Entry().ZURLibExit();
        EXPECT_EQ(ThreadsOfProcess(), before);
        for (const char* name : {"kesto-status.prom", "counters.prom"})
            EXPECT_EQ(!m_host.ReadFile(name).empty(),
                      c.statusFile && std::string(c.statusFile) == name)
                << name;
        const std::string log = m_host.ErrorLog();
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("is used instead"), std::string::npos) << log;
    }
}
