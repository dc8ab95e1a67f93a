// Store and forward on real servers when the first attempt of a write may
// still be running: its connection cut while the statement waits behind
// another session's lock, or its host killed then. RTSQ has an index on
// (SENID, TIME) and no unique key here, so that a sample written twice shows
// as two rows. Then the spool as a hostile hand leaves it: bytes of its
// records damaged, the file deleted while the plug-in runs, and the status
// after a stop against what the file holds.
#include "forward/spool.h"
#include "forward/status.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace faulttest;
using namespace kestotest;

namespace {

struct CCase {
    const char* name;
    Backend backend;
    bool batched;
};

const CCase kCases[] = {
    {"PgPerSample", Backend::Postgres, false},
    {"PgBatched", Backend::Postgres, true},
    {"MariaDBPerSample", Backend::MariaDB, false},
    {"MariaDBBatched", Backend::MariaDB, true},
};

// `more`: further keys of [DATABASE].
std::string SettingsFor(const DsnInfo& db, bool batched, const std::string& more = "") {
    return "[DATABASE]\nSOURCENAME=" + db.dsn + "\nUSER=" + db.user + "\nPASSWORD=" + db.password +
           "\nSTOREFORWARD=1\n" + (batched ? "BATCHWRITE=1\n" : "") + more +
           "[STATUS]\nFILE=kesto-status.prom\n";
}

// A session of the plug-in's user as the server lists it.
struct CSession {
    std::string id, clientPort;
    bool operator==(const CSession&) const = default;
};

// The server seen from beside the plug-in: its own connection, as the
// plug-in's user.
class CServerSide {
public:
    explicit CServerSide(Backend b) : m_backend(b), m_db(Dsn(b)) {}

    // The key goes, an index on the same columns stays: a second write of a
    // sample is a second row.
    void KeyOnlyAsIndex() {
        std::string error;
        EXPECT_TRUE(m_db.Exec(m_backend == Backend::Postgres
                                  ? "ALTER TABLE rtsq DROP CONSTRAINT rtsq_pkey"
                                  : "ALTER TABLE RTSQ DROP PRIMARY KEY",
                              &error))
            << error;
        EXPECT_TRUE(m_db.Exec("CREATE INDEX rtsq_senid_time ON RTSQ (SENID, TIME)", &error))
            << error;
    }

    // Sessions of the plug-in that wait for the lock on RTSQ.
    std::vector<CSession> Waiting() {
        const auto rows = m_db.Query(
            m_backend == Backend::Postgres
                ? "SELECT pid, client_port FROM pg_stat_activity WHERE usename = 'kesto' AND "
                  "wait_event_type = 'Lock' AND pid <> pg_backend_pid()"
                : "SELECT ID, SUBSTRING_INDEX(HOST, ':', -1) FROM information_schema.PROCESSLIST "
                  "WHERE USER = 'kesto' AND STATE LIKE 'Waiting for table%lock' AND ID <> "
                  "CONNECTION_ID()");
        std::vector<CSession> out;
        for (const auto& r : rows)
            if (r.size() == 2)
                out.push_back({r[0], r[1]});
        return out;
    }

    bool Present(const CSession& s) {
        return m_db.Scalar(m_backend == Backend::Postgres
                               ? "SELECT count(*) FROM pg_stat_activity WHERE pid = " + s.id
                               : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID "
                                 "= " +
                                     s.id) != "0";
    }

    // Rows of RTSQ per stream sample number.
    std::map<std::int64_t, int> RowsPerSample() {
        std::map<std::int64_t, int> out;
        for (const auto& r :
             m_db.Query("SELECT SENID, COUNT(*) FROM RTSQ GROUP BY SENID ORDER BY SENID"))
            out[std::atoll(r[0].c_str()) - kStreamSensorBase] = std::atoi(r[1].c_str());
        return out;
    }

    std::int64_t Rows() { return std::atoll(m_db.Scalar("SELECT COUNT(*) FROM RTSQ").c_str()); }

    // This connection's session as the spool keeps the plug-in's.
    std::string SessionAsKept() {
        const auto rows = m_db.Query(
            m_backend == Backend::Postgres
                ? "SELECT 'pg', pg_backend_pid(), extract(epoch FROM backend_start)::text, "
                  "usename FROM pg_stat_activity WHERE pid = pg_backend_pid()"
                : "SELECT 'mariadb', CONNECTION_ID(), CAST(UNIX_TIMESTAMP() - VARIABLE_VALUE AS "
                  "SIGNED), SUBSTRING_INDEX(CURRENT_USER(), '@', 1) FROM "
                  "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'");
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? ""
                            : rows[0][0] + " " + rows[0][1] + " " + rows[0][2] + " " + rows[0][3];
    }
    CSession Own() {
        std::istringstream in(SessionAsKept());
        std::string kind, id;
        in >> kind >> id;
        return {id, ""};
    }

private:
    Backend m_backend;
    COdbcConnection m_db;
};

// Another session holding RTSQ against writes (reads go on), as a CREATE
// INDEX does: PostgreSQL's SHARE mode, MariaDB's LOCK TABLES ... READ. Gone
// with the object at the latest.
class CWriteLock {
public:
    explicit CWriteLock(Backend b) : m_backend(b), m_db(Dsn(b)) {
        std::string error;
        if (b == Backend::Postgres)
            EXPECT_TRUE(m_db.ManualCommit() && m_db.Exec("LOCK TABLE rtsq IN SHARE MODE", &error))
                << error;
        else
            EXPECT_TRUE(m_db.Exec("LOCK TABLES RTSQ READ", &error)) << error;
    }
    void Release() {
        if (m_released)
            return;
        m_released = true;
        if (m_backend == Backend::Postgres)
            EXPECT_TRUE(m_db.Commit());
        else
            EXPECT_TRUE(m_db.Exec("UNLOCK TABLES"));
    }
    ~CWriteLock() { Release(); }

private:
    Backend m_backend;
    COdbcConnection m_db;
    bool m_released = false;
};

std::string ServerPort(Backend b) {
    return RequireEnv(b == Backend::Postgres ? "KESTO_TEST_PG_PORT" : "KESTO_TEST_MARIADB_PORT");
}

std::vector<SampleRecord> Stream(std::int64_t first, std::int64_t count) {
    std::vector<SampleRecord> out;
    for (std::int64_t n = first; n < first + count; ++n)
        out.push_back(StreamSample(n));
    return out;
}

void Push(const PluginEntryPoints& entry, std::int64_t first, std::int64_t count) {
    CHostBatch batch(Stream(first, count));
    entry.SaveRTDB(batch.Get());
}

// The one session waiting for the lock that is not `other`.
CSession AwaitWaiter(CServerSide& server, const CSession* other, std::chrono::seconds limit) {
    CSession found;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const CSession& s : server.Waiting())
                if (!other || !(s == *other)) {
                    found = s;
                    return true;
                }
            return false;
        },
        limit))
        << "no session of the plug-in came to wait for the lock";
    return found;
}

// Every sample of [0, total) once in RTSQ, nothing else; after the lock's
// release a first attempt still running would commit at once, so a short
// look after the last row comes is enough to see it.
void ExpectEachOnce(CServerSide& server, std::int64_t total) {
    EXPECT_TRUE(WaitFor([&] { return server.Rows() >= total; }, 20s))
        << server.Rows() << " of " << total;
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> wrong;
    const auto rows = server.RowsPerSample();
    for (std::int64_t n = 0; n < total; ++n) {
        const auto it = rows.find(n);
        const int times = it == rows.end() ? 0 : it->second;
        if (times != 1)
            wrong.push_back(std::to_string(n) + " x" + std::to_string(times));
    }
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "samples not in RTSQ exactly once";
    EXPECT_EQ(server.Rows(), total);
}

class WrittenOnce : public ::testing::TestWithParam<CCase> {
protected:
    void SetUp() override {
        ResetKestoTables(GetParam().backend);
        m_server = std::make_unique<CServerSide>(GetParam().backend);
        m_server->KeyOnlyAsIndex();
        m_host.WriteFile("KESTO.ini", SettingsFor(Dsn(GetParam().backend), GetParam().batched));
    }
    CHostEnvironment m_host;
    std::unique_ptr<CServerSide> m_server;
};

} // namespace

TEST_P(WrittenOnce, ACutConnectionWhoseStatementWaitsBehindALock) {
    const CCase& c = GetParam();
    CServerSide& server = *m_server;
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();
    // Connected, and its session known, before the fault.
    Push(entry, 0, 1);
    ASSERT_TRUE(WaitFor([&] { return server.Rows() == 1; }, 10s));
    {
        CWriteLock lock(c.backend);
        Push(entry, 1, 20);
        const CSession first = AwaitWaiter(server, nullptr, 10s);
        ASSERT_FALSE(first.id.empty());
        const CommandResult cut = RunCommand("ss -K -tn '( sport = :" + first.clientPort +
                                             " and dport = :" + ServerPort(c.backend) + " )'");
        ASSERT_EQ(cut.status, 0) << cut.output;
        // The hazard is real: the client is gone, its statement still waits.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(server.Present(first)) << "the server dropped the cut session by itself";
        const CSession retry = AwaitWaiter(server, &first, 15s);
        EXPECT_FALSE(server.Present(first)) << "the retry waits beside its first attempt";
        std::printf("[fence] %s: session %s cut while waiting, the retry waits as %s\n", c.name,
                    first.id.c_str(), retry.id.c_str());
    }
    ExpectEachOnce(server, 21);
    entry.ZURLibExit();
    EXPECT_EQ(ParseReports(m_host.Messages()).reports, 0u) << "a sample was reported as rejected";
}

TEST_P(WrittenOnce, AHostKilledWhileItsDrainWaitsBehindALock) {
    const CCase& c = GetParam();
    CServerSide& server = *m_server;
    {
        // What an earlier run left in the spool, to be drained at the start.
        CSpool spool;
        ASSERT_TRUE(spool.Open(m_host.Dir() + "/kesto-spool.db", 0)) << spool.LastError();
        const auto records = Stream(0, 20);
        const SpoolInput in{records.data(), records.size(), 1.0};
        std::uint64_t dropped = 0;
        ASSERT_TRUE(spool.Append(&in, 1, dropped)) << spool.LastError();
    }
    CWriteLock lock(c.backend);
    // The host: the plug-in started in a process of its own, killed as a
    // crash or kill -9 ends it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto own = CPluginLibrary::Load(RequireEnv("KESTO_BUILD_DIR") + "/lib/libZUREXTDB_KESTO.so",
                                        error);
        if (!own)
            ::_exit(2);
        own->Entry().ZURLibInit();
        for (;;)
            ::pause();
    }
    const CSession first = AwaitWaiter(server, nullptr, 20s);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    ASSERT_FALSE(first.id.empty());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(server.Present(first)) << "the server dropped the dead host's session by itself";

    // Started again at once, as a supervisor does.
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    plugin->Entry().ZURLibInit();
    const CSession retry = AwaitWaiter(server, &first, 15s);
    EXPECT_FALSE(server.Present(first)) << "the new start waits beside the dead host's statement";
    std::printf("[fence] %s: the dead host's session %s ended, the drain waits as %s\n", c.name,
                first.id.c_str(), retry.id.c_str());
    lock.Release();
    ExpectEachOnce(server, 20);
    plugin->Entry().ZURLibExit();
}

INSTANTIATE_TEST_SUITE_P(On, WrittenOnce, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

std::map<std::string, std::string> Status(const CHostEnvironment& host) {
    return ParseStatusText(host.ReadFile("kesto-status.prom"));
}

double Metric(const CHostEnvironment& host, const char* name) {
    const auto status = Status(host);
    const auto it = status.find(name);
    return it == status.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

std::int64_t SpoolFileSamples(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT coalesce(sum(SAMPLES), 0) FROM SPOOL", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites `n` random bytes inside the records of the file, within one
// page (so that it is the records that are damaged, not the pages that
// carry them): where stream sample `first` (or a later one) lies whole.
bool DamageRecords(const std::string& path, std::int64_t first, std::size_t n) {
    std::string bytes = ReadBytes(path);
    if (bytes.size() < 100)
        return false;
    const std::size_t page =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    std::mt19937 random(20261225);
    for (std::int64_t k = first; k < first + 200; ++k) {
        const SampleRecord r = StreamSample(k);
        const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&r), sizeof r));
        if (at == std::string::npos || at % page < 8 || at % page + n > page)
            continue;
        for (std::size_t i = 0; i < n; ++i)
            bytes[at + i] = static_cast<char>(random());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        return out.good();
    }
    return false;
}

class SpoolOnServer : public ::testing::TestWithParam<bool> {
protected:
    // The samples go to the spool while the database is away (a port where
    // nothing listens).
    void SetUp() override {
        ResetKestoTables(Backend::Postgres);
        m_host.WriteFile("KESTO.ini", SettingsFor(UnreachableDsn(Backend::Postgres), GetParam(),
                                                  "SPOOLMEMORY=1\n"));
    }
    std::string SpoolPath() const { return m_host.Dir() + "/kesto-spool.db"; }
    // Hands over `count` samples from `first` in batches of 50 and waits
    // until the spool holds `spooled`.
    void Spool(const PluginEntryPoints& entry, std::int64_t first, std::int64_t count,
               double spooled) {
        for (std::int64_t n = first; n < first + count; n += 50)
            Push(entry, n, 50);
        EXPECT_TRUE(WaitFor([&] { return Metric(m_host, kestometric::kSpooled) == spooled; }, 20s))
            << Metric(m_host, kestometric::kSpooled);
    }
    CHostEnvironment m_host;
};

} // namespace

TEST_P(SpoolOnServer, DamagedRecordsPutNoForeignRowAndTheStatusTellsWhatTheSpoolHolds) {
    constexpr std::int64_t kTotal = 3000;
    {
        auto plugin = LoadPlugin();
        ASSERT_TRUE(plugin);
        plugin->Entry().ZURLibInit();
        Spool(plugin->Entry(), 0, kTotal, kTotal);
        plugin->Entry().ZURLibExit();
        // After the stop the file says what is in the spool.
        EXPECT_EQ(SpoolFileSamples(SpoolPath()), kTotal);
        EXPECT_EQ(Metric(m_host, kestometric::kSpooled), kTotal);
        EXPECT_EQ(Metric(m_host, kestometric::kSpoolBytes), kTotal * 48.0);
    }
    ASSERT_TRUE(DamageRecords(SpoolPath(), 1500, 100));

    m_host.WriteFile("KESTO.ini", SettingsFor(Dsn(Backend::Postgres), GetParam()));
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    plugin->Entry().ZURLibInit();
    EXPECT_TRUE(WaitFor([&] { return Metric(m_host, kestometric::kSpooled) == 0; }, 30s));
    plugin->Entry().ZURLibExit();
    const double damaged = Metric(m_host, kestometric::kSpoolDamagedSamples);
    EXPECT_EQ(Metric(m_host, kestometric::kSpoolDamagedEntries), 1);
    EXPECT_GT(damaged, 0);
    const auto rows = RtsqRows(std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
    std::vector<std::string> foreign;
    for (const auto& [key, value] : rows) {
        const std::int64_t n = key.first - kStreamSensorBase;
        if (n < 0 || n >= kTotal || key.second != StreamTimeText(n) ||
            std::strtod(value.c_str(), nullptr) != StreamSample(n).value)
            foreign.push_back(std::to_string(key.first) + " " + key.second + " " + value);
    }
    EXPECT_EQ(foreign, std::vector<std::string>{});
    EXPECT_EQ(static_cast<double>(rows.size()), kTotal - damaged);
    const std::string log = m_host.ErrorLog();
    EXPECT_NE(log.find("the spool file " + SpoolPath() + " holds 1 damaged entries (" +
                       std::to_string(static_cast<std::int64_t>(damaged)) + " samples"),
              std::string::npos)
        << log;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(SpoolPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT SAMPLES FROM DAMAGED", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << "the damaged entry is kept for inspection";
    EXPECT_EQ(sqlite3_column_int64(s, 0), static_cast<std::int64_t>(damaged));
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_P(SpoolOnServer, ASpoolFileDeletedWhileRunningIsCountedLostNotKept) {
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    plugin->Entry().ZURLibInit();
    const double lostBefore = std::max(0.0, Metric(m_host, kestometric::kLost));
    Spool(plugin->Entry(), 0, 5000, 5000);
    ASSERT_EQ(::unlink(SpoolPath().c_str()), 0);
    EXPECT_TRUE(WaitFor(
        [&] { return m_host.ErrorLog().find("was deleted or replaced") != std::string::npos; },
        10s));
    Spool(plugin->Entry(), 5000, 100, 100);
    plugin->Entry().ZURLibExit();
    const std::string log = m_host.ErrorLog();
    EXPECT_NE(log.find("the 5000 samples it held are lost"), std::string::npos) << log;
    EXPECT_NE(log.find("100 samples are kept in the spool"), std::string::npos) << log;
    EXPECT_EQ(log.find("5100 samples are kept"), std::string::npos) << log;
    EXPECT_EQ(Metric(m_host, kestometric::kLost) - lostBefore, 5000);
    EXPECT_EQ(SpoolFileSamples(SpoolPath()), 100);
}

INSTANTIATE_TEST_SUITE_P(Mode, SpoolOnServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Batched" : "PerSample"; });

namespace {

// A login of its own with the rights on the tables and nothing more.
DsnInfo OtherLogin(Backend b) {
    if (b == Backend::Postgres) {
        CPgServer::Psql("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = "
                        "'kesto_other') THEN CREATE ROLE kesto_other LOGIN PASSWORD 'kesto'; END "
                        "IF; END$$");
        CPgServer::Psql("GRANT ALL ON rtsq, rtunode, camimgs TO kesto_other");
    } else {
        const CommandResult r = RunCommand(
            RequireEnv("KESTO_TEST_MARIADB_CLIENT") +
            " -e \"CREATE USER IF NOT EXISTS 'kesto_other'@'%' IDENTIFIED BY 'kesto'; GRANT ALL ON "
            "kesto.* TO 'kesto_other'@'%'\"");
        EXPECT_EQ(r.status, 0) << r.output;
    }
    return {Dsn(b).dsn, "kesto_other", "kesto"};
}

class Fencing : public ::testing::TestWithParam<Backend> {};

} // namespace

// The login changed between two runs: the session kept is another login's,
// which this one may neither see whole nor end. Said once, and the samples
// are written as before.
TEST_P(Fencing, ASessionOfAnotherLoginIsLeftAloneAndSaidOnce) {
    const Backend b = GetParam();
    ResetKestoTables(b);
    const DsnInfo other = OtherLogin(b);
    CServerSide server(b);
    CHostEnvironment host;
    {
        CSpool spool;
        ASSERT_TRUE(spool.Open(host.Dir() + "/kesto-spool.db", 0)) << spool.LastError();
        ASSERT_TRUE(spool.KeepSession(server.SessionAsKept()));
    }
    host.WriteFile("KESTO.ini", SettingsFor(other, false));
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    plugin->Entry().ZURLibInit();
    Push(plugin->Entry(), 0, 5);
    EXPECT_TRUE(WaitFor([&] { return server.Rows() == 5; }, 10s));
    plugin->Entry().ZURLibExit();
    EXPECT_TRUE(server.Present(server.Own())) << "another login's session was ended";
    const std::string log = host.ErrorLog();
    const std::string said = "belongs to another login";
    const auto first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said more than once: " << log;
    EXPECT_NE(log.find(b == Backend::Postgres ? "pg_signal_backend" : "CONNECTION ADMIN"),
              std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(On, Fencing, ::testing::Values(Backend::Postgres, Backend::MariaDB),
                         BackendParamName);
