// What the fault suites share: the test command's PostgreSQL server driven
// from outside (stopped, started, its backends killed or frozen), a guard that
// always hands it back running, the plug-in loaded as the host loads it, a
// numbered sample stream, and the reading of the plug-in's rejection reports.
#pragma once

#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/samples.h"
#include "tests/support/stream_check.h"
#include "zurhost/plugin_loader.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace faulttest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Seconds since the start of the process, for the logs.
double Stamp(Clock::time_point t);
// Seconds of the wall clock, which the servers' own clocks share.
double WallNow();

struct CommandResult {
    int status = -1;
    std::string output;
};
// A shell command line; stdout and stderr together.
CommandResult RunCommand(const std::string& command);

// The test command's server: pg_ctl through $KESTO_TEST_PG_CTL, statements as
// superuser through $KESTO_TEST_PSQL (its own role, so that it is never one
// of the plug-in's backends).
class CPgServer {
public:
    // Fails the test when pg_ctl does.
    static void Ctl(const std::string& args);
    static bool Running();
    // One statement; rows as "a|b" lines. Fails the test on an error.
    static std::string Psql(const std::string& sql);
    static bool Accepting();
    // The moment a new connection first succeeded.
    static Clock::time_point WaitAccepting(std::chrono::seconds limit = 60s);
    static std::vector<int> Backends(const std::string& user = "kesto");
    static void TerminateBackends(const std::string& user = "kesto");
    static int PostmasterPid();
    static int Port();
};

// Whatever a test did to the server, once the guard is gone the server runs
// and none of its processes is stopped.
class CServerGuard {
public:
    CServerGuard() = default;
    ~CServerGuard();
    CServerGuard(const CServerGuard&) = delete;
    CServerGuard& operator=(const CServerGuard&) = delete;
    void Freeze(int pid);
    void Thaw(int pid);

private:
    std::set<int> m_frozen;
};

// The test server acknowledges commits before their WAL is written (it holds
// nothing worth keeping), so an immediate shutdown takes the last fraction of
// a second of acknowledged writes with it. While this lives, the plug-in's
// role commits the way a production server does: written before answered.
class CDurableCommits {
public:
    CDurableCommits();
    ~CDurableCommits();
    CDurableCommits(const CDurableCommits&) = delete;
    CDurableCommits& operator=(const CDurableCommits&) = delete;
};

// The settings file for the test command's database of that kind.
std::string SettingsFile(kestotest::Backend b);
std::string PgSettingsFile();
std::unique_ptr<CPluginLibrary> LoadPlugin();
bool PluginMapped();
int ThreadCount();

// The numbered stream (tests/support/stream_check.h).
using kestotest::kStreamSensorBase;
using kestotest::StreamSample;
using kestotest::StreamTimeText;

struct CPushedBatch {
    std::int64_t first;
    int count;
    Clock::time_point begin, end;
    // The end again on the wall clock, which the server's own clock shares.
    double wallEnd;
};

// How long after the end of its SaveRTDB call the slowest written sample of
// the batches reached the server (`written`: SENID -> seconds of the wall
// clock); samples are written in the order they were pushed, so this bounds
// how long before an outage a sample may have been handed over and still
// have met it.
double WorstPushToWrite(const std::vector<CPushedBatch>& pushed,
                        const std::map<std::int32_t, double>& written);
// The batch that handed over sample n (nullptr: none).
const CPushedBatch* BatchOf(const std::vector<CPushedBatch>& pushed, std::int64_t n);

// One host acquisition thread calling SaveRTDB with numbered batches at a
// steady pace.
class CSampleStream {
public:
    CSampleStream(PFN_SaveRTDB save, int batchSize, std::chrono::milliseconds period,
                  std::int64_t firstNumber = 0);
    ~CSampleStream();
    void Stop();
    // After Stop.
    const std::vector<CPushedBatch>& Pushed() const { return m_pushed; }
    std::int64_t NextNumber() const { return m_next.load(); }
    // The longest SaveRTDB call that began inside [from, to].
    Clock::duration WorstCall(Clock::time_point from, Clock::time_point to) const;
    std::size_t CallsBetween(Clock::time_point from, Clock::time_point to) const;

private:
    void Loop(PFN_SaveRTDB save, int batchSize, std::chrono::milliseconds period);
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_next;
    mutable std::mutex m_mutex;
    std::vector<CPushedBatch> m_pushed;
    std::thread m_thread;
};

// A time span in which the server could not be connected to.
struct COutage {
    std::string what;
    Clock::time_point begin, end;
};

class COutageLog {
public:
    void Add(COutage outage);
    // Whether [from, to] meets a window widened by `before` and `after`.
    bool Meets(Clock::time_point from, Clock::time_point to, Clock::duration before = {},
               Clock::duration after = {}) const;
    const std::vector<COutage>& All() const { return m_outages; }
    std::string Describe() const;

private:
    std::vector<COutage> m_outages;
};

// Rows of RTSQ in [fromSensor, toSensor): (SENID, TIME text) -> FACTV text.
using kestotest::RowKey;
std::map<RowKey, std::string> RtsqRows(std::int32_t fromSensor, std::int32_t toSensor);
std::int64_t RtsqCount();

// Every write of a row of RTSQ leaves a line in RTSQ_WRITES, so that a sample
// written twice shows even where the table's key would hide it.
// Also the address of the server that took each write (NODE): after a
// failover every node's writes are in the survivor's copy. On the test
// command's server by default.
void InstallWriteAudit();
void InstallWriteAudit(const kestotest::DsnInfo& dsn);
// (SENID, operation) of every write beyond the first insert of a row.
std::vector<std::string> RepeatedWrites();
// SENID -> when the server wrote that row (seconds of the wall clock).
std::map<std::int32_t, double> WriteTimes(std::int32_t fromSensor, std::int32_t toSensor);
// Its query, for the audit table on any server.
std::string WriteTimesQuery(std::int32_t fromSensor, std::int32_t toSensor);

// What the rejection reports of the message view name: the sensor and time
// of sample statements, the image id of photo statements.
struct CReported {
    std::set<RowKey> samples;
    std::set<std::string> images;
    std::size_t reports = 0;
};
CReported ParseReports(const std::vector<std::string>& messages);

// The modes of store and forward the suites run in: one sample at a time,
// and BATCHWRITE's chunks.
struct CStoreForwardMode {
    const char* name;
    const char* keys; // [DATABASE] keys beside the source's
};
extern const CStoreForwardMode kStoreForwardModes[2];

// The plug-in's status file in `host`'s working directory, metric to value
// text; and one metric of it as a number (-1 when it is not there).
std::map<std::string, std::string> ReadStatusFile(const kestotest::CHostEnvironment& host);
double StatusMetric(const std::map<std::string, std::string>& status, const char* name);

// Polls until `done` holds or the limit passes; whether it held.
template <typename Fn> bool WaitFor(Fn done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Polls until `done` holds, for as long as `progress` (a count that grows
// while the work goes on) has grown within the last `idle`: a busy machine's
// backlog is waited out, a stall is not. Whether it held.
template <typename Done, typename Progress>
bool WaitWhileProgressing(Done done, Progress progress, std::chrono::milliseconds idle) {
    auto seen = progress();
    auto until = Clock::now() + idle;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(500ms);
        if (const auto now = progress(); now > seen) {
            seen = now;
            until = Clock::now() + idle;
        }
    }
    return true;
}

} // namespace faulttest
