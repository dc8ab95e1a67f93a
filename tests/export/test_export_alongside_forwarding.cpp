// The export and the real-time forwarding worker writing the same sensor and
// times at once, through the one shared connection.
#include "tests/export/export_harness.h"

#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
#include "tests/support/samples.h"

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace kestotest;

namespace {

using ExportAlongsideForwarding = ExportWorkerTest;

constexpr float kExportValue = 1.5f;
constexpr float kForwardValue = 2.5f;

// Frozen for the test: the forwarding worker then never reaches its
// five-minute close, and every close counted is one of a rejection.
class CFrozenClock {
public:
    explicit CFrozenClock(const zur::CDateTime& now) { zur::CPlatformClock::SetFixed(now); }
    ~CFrozenClock() { zur::CPlatformClock::UseSystem(); }
};

} // namespace

TEST_P(ExportAlongsideForwarding, EachSampleIsWrittenOnceAndEveryLostRaceIsReported) {
    constexpr int kShared = 1200;
    const zur::CDateTime first = At(10);
    std::ostringstream history;
    history << "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, VALUE) VALUES ";
    std::vector<SampleRecord> samples;
    for (int i = 0; i < kShared; ++i) {
        const zur::CDateTime t = first + zur::CDateTimeSpan::FromSeconds(i);
        history << "(1, 101, '" << t.Format("%Y-%m-%d %H:%M:%S") << "', " << kExportValue << "),";
        samples.push_back(MakeSample(7001, t, kForwardValue));
    }
    // One sample only each writer has, written last by each.
    history << "(1, 102, '2024-03-01 10:59:59', " << kExportValue << ")";
    samples.push_back(MakeSample(7003, first, kForwardValue));
    std::string error;
    ASSERT_TRUE(zurbase::ExecLocalStore(history.str(), &error)) << error;

    CFrozenClock clock(At(9));
    CExtDBThread forward;
    forward.m_bAutoDelete = false;
    ASSERT_TRUE(forward.CreateThread(zur::kCreateSuspended));
    forward.ResumeThread();
    CHostBatch batch(samples);
    {
        // Both workers come to the lock while it is held here, the
        // forwarding worker at the end of its one-second wait, and start
        // writing together when it is let go.
        CExtDBLock hold;
        forward.PushBatch(batch.Get());
        BeginRun({1}, At(10), At(11));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(ReceiveRun(), ProgressThenDone(1));
    for (int i = 0; i < 1000 && m_db->Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID=7003") != "1";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(forward.StopThread());

    std::map<std::string, double> shared;
    std::set<std::string> others;
    for (const RtsqRow& r : Rows()) {
        if (r.senId == 7001)
            shared[r.time] = r.factv;
        else
            others.insert(std::to_string(r.senId) + " " + r.time + " " +
                          std::to_string(static_cast<int>(r.factv * 10)));
    }
    ASSERT_EQ(shared.size(), static_cast<std::size_t>(kShared)) << "a shared sample was lost";
    EXPECT_EQ(others, (std::set<std::string>{"7002 2024-03-01 10:59:59 15",
                                             "7003 2024-03-01 10:00:00 25"}));
    for (const auto& [time, value] : shared)
        EXPECT_TRUE(value == kExportValue || value == kForwardValue) << time << ": " << value;

    // A lost race is an insert of a shared sample that found its row taken:
    // the row then holds the other writer's value, since each writer writes
    // each sample once.
    static const std::regex insert(
        R"(^KESTO Error SQL: INSERT INTO RTSQ \(SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS\) )"
        R"(VALUES \(7001,\{ts '([0-9: -]{19})'\},0,([0-9.]+),)");
    const std::vector<std::string> reports = Reports();
    std::vector<std::string> shown;
    for (const std::string& report : reports) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m, insert)) << report;
        const double lost = std::stod(m[2].str());
        ASSERT_TRUE(shared.count(m[1].str())) << report;
        EXPECT_NE(shared[m[1].str()], lost) << report;
        shown.push_back(report + "\n");
    }
    EXPECT_EQ(m_host.Messages(), shown);
    EXPECT_EQ(zurbase::GetCounters().closes, reports.size());
    RecordProperty("lost_races", static_cast<int>(reports.size()));
}

INSTANTIATE_TEST_SUITE_P(Backends, ExportAlongsideForwarding,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendParamName);
