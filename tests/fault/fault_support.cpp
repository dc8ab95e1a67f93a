/*
 * Lets tests stop, freeze and restart a PostgreSQL server while samples are being pushed, and
 * collects what is needed to judge the result. The server is driven through pg_ctl, psql and
 * signals, and CServerGuard brings it back when it goes out of scope. CSampleStream pushes
 * numbered batches from its own thread and logs each call under a mutex, while a trigger on RTSQ
 * logs each write with the database's clock. Calls and outages are compared as Clock points, but
 * pushes and database writes as wall-clock seconds, which needs the two machines' clocks to agree.
 * The audit has to be installed before the samples it should record.
 */
#include "tests/fault/fault_support.h"

#include "forward/status.h"
#include "tests/support/odbc_test.h"
#include "tests/support/shell_text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace faulttest {

using kestotest::ShellQuote;
using kestotest::Trim;

namespace {

// Set while static objects are initialised, before main, so the stamps of one run share a zero.
const Clock::time_point g_processStart = Clock::now();

// A stopped postmaster accepts TCP connections into its backlog and never
// answers them: without a time-out psql would wait for ever.
std::string PsqlCommand() {
    // The assignment in front of the program works because RunCommand goes through a shell. The
    // limit of 3 seconds covers connecting only, not a query that hangs after login.
    return "PGCONNECT_TIMEOUT=3 " + kestotest::RequireEnv("KESTO_TEST_PSQL");
}

} // namespace

double Stamp(Clock::time_point t) {
    return std::chrono::duration<double>(t - g_processStart).count();
}

// Seconds since the Unix epoch, the same scale as the database times from WriteTimesQuery.
double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

CommandResult RunCommand(const std::string& command) {
    CommandResult r;
    // Error output is merged into the result, so a failed command's message ends up in the test's
    // failure text.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    // Reads to the end before pclose; otherwise a command with much output could block on a full
    // pipe or lose its reader.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int status = ::pclose(p);
    // A shell ended by a signal has no exit code and gives -1, so 0 stands only for a normal,
    // successful exit.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void CPgServer::Ctl(const std::string& args) {
    const CommandResult r = RunCommand(kestotest::RequireEnv("KESTO_TEST_PG_CTL") + " " + args);
    EXPECT_EQ(r.status, 0) << "pg_ctl " << args << ": " << r.output;
}

bool CPgServer::Running() {
    // pg_ctl looks for the server process, not for an answer, so a frozen postmaster still counts
    // as running. Accepting tells whether it answers.
    return RunCommand(kestotest::RequireEnv("KESTO_TEST_PG_CTL") + " status").status == 0;
}

std::string CPgServer::Psql(const std::string& sql) {
    // With -A and -t psql prints bare rows, without header or padding, which the parsers of the
    // results rely on.
    const CommandResult r = RunCommand(PsqlCommand() + " -Atc " + ShellQuote(sql));
    EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
    // After a failure this is psql's error text: the failure is recorded, but the caller goes on
    // with that text.
    return Trim(r.output);
}

bool CPgServer::Accepting() {
    // Runs a whole login and query, since a TCP connection alone would also succeed against a
    // stopped postmaster.
    return RunCommand(PsqlCommand() + " -Atc 'SELECT 1'").status == 0;
}

Clock::time_point CPgServer::WaitAccepting(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!Accepting()) {
        // Checked only after a failed attempt, and one attempt can take the whole connection
        // time-out, so the wait may run past the limit.
        if (Clock::now() > until) {
            ADD_FAILURE() << "the server did not accept connections within " << limit.count()
                          << " s";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The moment the server was seen to answer or, after a recorded time-out, the moment of giving
    // up.
    return Clock::now();
}

std::vector<int> CPgServer::Backends(const std::string& user) {
    std::vector<int> pids;
    // The backend type leaves out the server's own worker processes.
    std::stringstream in(Psql("SELECT pid FROM pg_stat_activity WHERE usename='" + user +
                              "' AND backend_type='client backend'"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            pids.push_back(std::atoi(line.c_str()));
    return pids;
}

void CPgServer::TerminateBackends(const std::string& user) {
    // count folds the answers into one line. The call only signals the backends, so they may still
    // be ending when it returns.
    Psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename='" + user +
         "' AND backend_type='client backend'");
}

int CPgServer::PostmasterPid() {
    // The first line of postmaster.pid is the process id. Without the file pid stays 0, which
    // Freeze refuses.
    std::ifstream in(kestotest::RequireEnv("KESTO_TEST_PG_DATA") + "/postmaster.pid");
    int pid = 0;
    in >> pid;
    return pid;
}

int CPgServer::Port() {
    return std::atoi(kestotest::RequireEnv("KESTO_TEST_PG_PORT").c_str());
}

// The order matters: a frozen server counts as running and would not be started again, so it has
// to be thawed first. Waiting at the end gives the next test a server that answers.
CServerGuard::~CServerGuard() {
    for (int pid : m_frozen)
        ::kill(pid, SIGCONT);
    if (!CPgServer::Running())
        CPgServer::Ctl("start -w");
    CPgServer::WaitAccepting();
}

void CServerGuard::Freeze(int pid) {
    // kill with 0 would stop the test's own process group, and a negative number another group.
    ASSERT_GT(pid, 0);
    // Noted before the signal is sent, so the destructor thaws whatever Freeze has stopped.
    m_frozen.insert(pid);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
}

void CServerGuard::Thaw(int pid) {
    ::kill(pid, SIGCONT);
    m_frozen.erase(pid);
}

CDurableCommits::CDurableCommits() {
    // A role setting takes effect at login, so this object must exist before the connection under
    // test is opened. A commit then waits until its log record is on disk, and an acknowledged row
    // survives a server crash.
    CPgServer::Psql("ALTER ROLE kesto SET synchronous_commit = on");
}

CDurableCommits::~CDurableCommits() {
    // Removes the role's own setting, so later sessions get the default again; sessions already
    // open keep theirs.
    CPgServer::Psql("ALTER ROLE kesto RESET synchronous_commit");
}

std::string SettingsFile(kestotest::Backend b) {
    const kestotest::DsnInfo d = kestotest::Dsn(b);
    return "[DATABASE]\nSOURCENAME=" + d.dsn + "\nUSER=" + d.user + "\nPASSWORD=" + d.password +
           "\n";
}

std::string PgSettingsFile() {
    return SettingsFile(kestotest::Backend::Postgres);
}

std::unique_ptr<CPluginLibrary> LoadPlugin() {
    std::string error;
    auto plugin = CPluginLibrary::Load(
        kestotest::RequireEnv("KESTO_BUILD_DIR") + "/lib/libZUREXTDB_KESTO.so", error);
    // A failed load is recorded and a null pointer returned, so callers must test the result
    // before using it.
    EXPECT_TRUE(plugin) << error;
    return plugin;
}

bool PluginMapped() {
    // Looks at the process's memory map, so it still finds a library that stays loaded after its
    // handle was closed.
    return kestotest::ReadWholeFile("/proc/self/maps").find("libZUREXTDB_KESTO.so") !=
           std::string::npos;
}

// The kernel lists one directory entry for each thread, the calling one included. The result is 0
// if the directory can't be read.
int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

double WorstPushToWrite(const std::vector<CPushedBatch>& pushed,
                        const std::map<std::int32_t, double>& written) {
    // Starting at 0 means a write logged before its push returned counts as no delay. With wallEnd
    // 100.0, a write at 102.5 gives 2.5 and one at 99.9 gives 0. Samples without a write are
    // skipped, so lost ones need their own check.
    double worst = 0;
    for (const CPushedBatch& b : pushed)
        for (int i = 0; i < b.count; ++i)
            if (auto w = written.find(StreamSample(b.first + i).sensorId); w != written.end())
                worst = std::max(worst, w->second - b.wallEnd);
    return worst;
}

// The batches must be sorted by first, as CSampleStream logs them. The result points into pushed
// and is valid only while that vector is unchanged.
const CPushedBatch* BatchOf(const std::vector<CPushedBatch>& pushed, std::int64_t n) {
    const auto it =
        std::upper_bound(pushed.begin(), pushed.end(), n,
                         [](std::int64_t v, const CPushedBatch& b) { return v < b.first; });
    if (it == pushed.begin())
        return nullptr;
    const CPushedBatch& b = *std::prev(it);
    // With batches of 10 starting at 0 and 10, number 9 falls in the first, while 20 reaches the
    // second and fails 20 < 20, giving null.
    return n < b.first + b.count ? &b : nullptr;
}

CSampleStream::CSampleStream(PFN_SaveRTDB save, int batchSize, std::chrono::milliseconds period,
                             std::int64_t firstNumber)
    : m_next(firstNumber), m_thread([=, this] { Loop(save, batchSize, period); }) {}

CSampleStream::~CSampleStream() {
    Stop();
}

// Returns once the current call and the wait after it are over. A second call does nothing, so the
// destructor may follow an explicit Stop.
void CSampleStream::Stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void CSampleStream::Loop(PFN_SaveRTDB save, int batchSize, std::chrono::milliseconds period) {
    // Deadlines are added up, not counted from the end of a call, so a slow call does not lower
    // the overall rate. With a period of 100 ms, a call of 350 ms is followed by three quick ones
    // without a pause, and then the wait until 400 ms.
    auto next = Clock::now();
    while (!m_stop) {
        std::vector<SampleRecord> records;
        const std::int64_t first = m_next.load();
        for (int i = 0; i < batchSize; ++i)
            records.push_back(StreamSample(first + i));
        kestotest::CHostBatch batch(std::move(records));
        // Taken after the batch is built, so only the save call itself is timed.
        const auto begin = Clock::now();
        save(batch.Get());
        const auto end = Clock::now();
        {
            // The lock is not held during save, so a hanging call does not block the readers. Such
            // a call is missing from the log until it returns.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pushed.push_back(
                {first, batchSize, begin, end,
                 std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count()});
        }
        // Moved on only after the batch is logged, so numbers below m_next that this stream pushed
        // are already in m_pushed.
        m_next = first + batchSize;
        next += period;
        std::this_thread::sleep_until(next);
    }
}

Clock::duration CSampleStream::WorstCall(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays zero when no finished call began in the window, so a good figure means something only
    // if CallsBetween shows there were calls.
    Clock::duration worst{};
    for (const auto& b : m_pushed)
        if (b.begin >= from && b.begin <= to)
            worst = std::max(worst, b.end - b.begin);
    return worst;
}

std::size_t CSampleStream::CallsBetween(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& b : m_pushed)
        n += b.begin >= from && b.begin <= to;
    return n;
}

void COutageLog::Add(COutage outage) {
    std::printf("[fault] %-36s down from %8.3f s to %8.3f s\n", outage.what.c_str(),
                Stamp(outage.begin), Stamp(outage.end));
    // Flushed at once, so the line is not lost if the process dies later in the test.
    std::fflush(stdout);
    m_outages.push_back(std::move(outage));
}

bool COutageLog::Meets(Clock::time_point from, Clock::time_point to, Clock::duration before,
                       Clock::duration after) const {
    // Widens each outage by the two margins and tests for overlap, ends included. For an outage
    // from 10 to 12 s with margins 1 and 3, the span is 9 to 15 s: 14 to 16 s meets it, 15.5 to 16
    // s does not.
    for (const auto& o : m_outages)
        if (from <= o.end + after && to >= o.begin - before)
            return true;
    return false;
}

std::string COutageLog::Describe() const {
    std::ostringstream out;
    for (const auto& o : m_outages)
        out << o.what << " [" << Stamp(o.begin) << " s, " << Stamp(o.end) << " s]\n";
    return out.str();
}

std::map<RowKey, std::string> RtsqRows(std::int32_t fromSensor, std::int32_t toSensor) {
    return kestotest::ParsePsqlRows(
        CPgServer::Psql(kestotest::PgStreamRowsQuery(fromSensor, toSensor)));
}

std::int64_t RtsqCount() {
    return std::atoll(CPgServer::Psql("SELECT count(*) FROM rtsq").c_str());
}

void InstallWriteAudit() {
    InstallWriteAudit(kestotest::Dsn(kestotest::Backend::Postgres));
}

void InstallWriteAudit(const kestotest::DsnInfo& dsn) {
    // RTSQ must exist and not yet carry the trigger, because CREATE TRIGGER refuses a name already
    // used on the table.
    kestotest::COdbcConnection db(dsn);
    // clock_timestamp() gives the moment of each write, where now() would give one transaction a
    // single time. The log row belongs to the same transaction as the write, so a write rolled
    // back leaves no entry.
    for (const char* sql :
         {"DROP TABLE IF EXISTS RTSQ_WRITES",
          "CREATE TABLE RTSQ_WRITES (SENID INTEGER, TIME TIMESTAMP(0), OP TEXT, NODE TEXT, "
          "AT TIMESTAMPTZ DEFAULT clock_timestamp())",
          "CREATE OR REPLACE FUNCTION RTSQ_AUDIT() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "INSERT INTO RTSQ_WRITES (SENID, TIME, OP, NODE) VALUES (NEW.SENID, NEW.TIME, TG_OP, "
          "host(inet_server_addr())); RETURN NEW; END $$",
          "CREATE TRIGGER RTSQ_AUDIT AFTER INSERT OR UPDATE ON RTSQ FOR EACH ROW EXECUTE FUNCTION "
          "RTSQ_AUDIT()"}) {
        std::string error;
        EXPECT_TRUE(db.Exec(sql, &error)) << sql << ": " << error;
    }
}

std::vector<std::string> RepeatedWrites() {
    // Lists rows logged more than once, and also those with a single UPDATE, which the count alone
    // would miss. An empty result means that each logged row was inserted exactly once.
    return kestotest::PsqlLines(CPgServer::Psql(
        "SELECT senid || ' ' || time || ' ' || string_agg(op, ',') FROM rtsq_writes GROUP BY "
        "senid, time HAVING count(*) > 1 OR bool_or(op <> 'INSERT') ORDER BY senid"));
}

std::string WriteTimesQuery(std::int32_t fromSensor, std::int32_t toSensor) {
    // toSensor itself is excluded. min takes the sensor's first write, so later repeats don't
    // lengthen the measured delay.
    return "SELECT senid, extract(epoch FROM min(at)) FROM rtsq_writes WHERE senid >= " +
           std::to_string(fromSensor) + " AND senid < " + std::to_string(toSensor) +
           " GROUP BY senid";
}

std::map<std::int32_t, double> WriteTimes(std::int32_t fromSensor, std::int32_t toSensor) {
    return kestotest::PsqlFigures(CPgServer::Psql(WriteTimesQuery(fromSensor, toSensor)));
}

CReported ParseReports(const std::vector<std::string>& messages) {
    // The sample query and update name the row as "SENID=n AND TIME={ts 't'}",
    // the insert as "VALUES (n,{ts 't'}"; photo statements quote the image id.
    static const std::regex sampleRow(
        R"((?:SENID=|VALUES \()(-?\d+)(?:,| AND TIME=)\{ts '([^']*)'\})");
    static const std::regex imageId(R"((?:IMGID=|VALUES \()'([^']*)')");
    CReported r;
    for (const std::string& m : messages) {
        // rfind with position 0 tests whether the message starts with the text.
        const bool report =
            m.rfind("KESTO Error SQL: ", 0) == 0 || m.rfind("SL323 Error SQL: ", 0) == 0;
        if (!report)
            continue;
        // Counted before the row is looked for, so a station query's report counts although it
        // names no sample or image. The sets hold a row once however often it is reported, so
        // their sizes can be smaller than this count.
        ++r.reports;
        std::smatch match;
        if (std::regex_search(m, match, sampleRow))
            r.samples.insert({std::atoi(match[1].str().c_str()), match[2].str()});
        else if (std::regex_search(m, match, imageId))
            r.images.insert(match[1].str());
    }
    return r;
}

const CStoreForwardMode kStoreForwardModes[2] = {
    {"PerSample", "STOREFORWARD=1\n"},
    {"Batched", "STOREFORWARD=1\nBATCHWRITE=1\n"},
};

std::map<std::string, std::string> ReadStatusFile(const kestotest::CHostEnvironment& host) {
    return ParseStatusText(kestotest::ReadWholeFile(host.Dir() + "/kesto-status.prom"));
}

double StatusMetric(const std::map<std::string, std::string>& status, const char* name) {
    const auto it = status.find(name);
    // A metric that is absent gives -1, and text that is no number gives 0.
    return it == status.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

} // namespace faulttest
