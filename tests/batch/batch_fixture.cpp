/*
 * Sends a stream of samples through a real forwarding worker into a fresh table and reads the
 * table back as sorted text, so that a batched and a per-sample run can be compared row by row.
 * Run drives this: it makes and seeds the table, starts the worker, pushes each cycle with a
 * marker sample at its end, and polls over the test's own connection until the marker's row
 * appears. The worker and the tests share the settings globals, so SetUp must fill them before Run
 * starts a worker. kBatchDb decides the schema text, the data source, the prefix and the few
 * statements that differ.
 */
#include "tests/batch/batch_fixture.h"

#include "embedded/kBatchSchemaMariaDB.h"
#include "embedded/kBatchSchemaPg.h"
#include "embedded/kBatchSchemaSqlite.h"
#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
#include "settings/settings.h"
#include "tests/support/samples.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace kestotest {

namespace {

// The worker as ZURLibInit starts it and ZURLibExit stops it.
class CWorker {
public:
    explicit CWorker(bool batched)
        : m_worker(new CExtDBThread(ModeSettings{.batchWrite = batched})) {
        // Created suspended so that m_bAutoDelete is cleared before the thread runs; the
        // destructor below deletes the object itself.
        EXPECT_TRUE(m_worker->CreateThread(zur::kCreateSuspended, 0));
        m_worker->m_bAutoDelete = false;
        m_worker->ResumeThread();
    }
    ~CWorker() {
        // The object is deleted only once the thread has stopped; otherwise the thread might still
        // use it, so it is left alive and the test fails.
        if (m_worker->StopThread())
            delete m_worker;
        else
            ADD_FAILURE() << "the worker did not stop";
    }
    // A copy would delete the same worker twice.
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;
    CExtDBThread* operator->() const { return m_worker; }

private:
    CExtDBThread* m_worker;
};

// The CREATE TABLE of RTSQ in the project's schema for this database.
std::string SchemaRtsq() {
    const std::string ddl = kBatchDb == BatchDb::Sqlite     ? kBatchSchemaSqlite
                            : kBatchDb == BatchDb::Postgres ? kBatchSchemaPg
                                                            : kBatchSchemaMariaDB;
    const auto from = ddl.find("CREATE TABLE IF NOT EXISTS RTSQ (");
    // The cut ends before the first semicolon, so the schema's RTSQ statement must not contain one
    // inside, and the result carries none.
    const auto to = ddl.find(';', from);
    if (from == std::string::npos || to == std::string::npos) {
        ADD_FAILURE() << "no RTSQ in the schema";
        return std::string();
    }
    return ddl.substr(from, to - from);
}

void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // Text that is not found fails the test, so a reworded schema cannot quietly produce a table
    // without the intended change.
    if (at == std::string::npos) {
        ADD_FAILURE() << "\"" << from << "\" not in " << text;
        return;
    }
    text.replace(at, from.size(), to);
}

} // namespace

bool CTestDb::Exec(const std::string& sql, bool mayFail) {
    std::string error;
    if (m_db.Exec(sql, &error))
        return true;
    if (!mayFail && m_db.Connected())
        ADD_FAILURE() << sql << ": " << error;
    return false;
}

std::string CTestDb::Scalar(const std::string& sql) {
    const auto rows = Rows(sql);
    // Rows joins columns with '|', so the first value ends there and must not hold that character
    // itself. No rows give an empty string, a NULL gives the text "NULL".
    return rows.empty() ? std::string() : rows[0].substr(0, rows[0].find('|'));
}

long long CTestDb::Count(const std::string& sql) {
    const std::string n = Scalar(sql);
    // With -1 for no result, a failed query still counts as "not there yet" in Run's wait. The
    // first column must be a number, as stoll throws on other text.
    return n.empty() ? -1 : std::stoll(n);
}

std::vector<std::string> CTestDb::Rows(const std::string& sql) {
    std::vector<std::string> rows;
    if (!m_db.Connected())
        return rows;
    COdbcStmt s(m_db.Get());
    SQLSMALLINT cols = 0;
    if (s.ExecDirect(sql) < 0 || !s.ColumnCount(cols)) {
        ADD_FAILURE() << sql << ": " << s.Diagnostics();
        return rows;
    }
    while (SQL_SUCCEEDED(s.Fetch())) {
        std::string row;
        for (SQLUSMALLINT c = 1; c <= cols; ++c) {
            if (c > 1)
                row += '|';
            // Column 4 is FACTV only in Run's dump, which has 7 columns, or 14 on SQLite; narrower
            // queries take the text path.
            if (c == 4 && cols >= 7) {
                double v = 0;
                SQLLEN ind = 0;
                if (!SQL_SUCCEEDED(SQLGetData(s.Get(), c, SQL_C_DOUBLE, &v, 0, &ind)))
                    ADD_FAILURE() << "column " << c << " of " << sql << ": " << s.Diagnostics();
                char text[40];
                // A float's rounding stays visible: 0.1f prints as 0.10000000149011612, the double
                // 0.1 as 0.10000000000000001.
                std::snprintf(text, sizeof text, "%.17g", v);
                // The indicator has to decide, since v is still 0 for a NULL and would look like a
                // stored zero.
                row += ind == SQL_NULL_DATA ? "NULL" : text;
                continue;
            }
            std::string value;
            bool isNull = false;
            if (!s.ColumnText(c, value, isNull))
                ADD_FAILURE() << "column " << c << " of " << sql << ": " << s.Diagnostics();
            row += isNull ? "NULL" : value;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

CBatchTest::CBatchTest() : m_db(BatchDsn()) {}

// Static, because the constructor calls it to build m_db.
DsnInfo CBatchTest::BatchDsn() {
    switch (kBatchDb) {
    case BatchDb::Sqlite:
        return Dsn(Backend::Sqlite);
    case BatchDb::Postgres:
        return Dsn(Backend::Postgres);
    case BatchDb::MariaDB:
        break;
    }
    return {RequireEnv("KESTO_TEST_MARIADB_DSN"), RequireEnv("KESTO_TEST_MARIADB_USER"),
            RequireEnv("KESTO_TEST_MARIADB_PASSWORD")};
}

void CBatchTest::SetUp() {
    ASSERT_TRUE(m_db.Connected());
    // A prefix on every database: a schema, the main database, the database.
    switch (kBatchDb) {
    case BatchDb::Sqlite:
        m_prefix = "main";
        break;
    case BatchDb::Postgres:
        // MakeTable creates kbatch.RTSQ, which PostgreSQL refuses unless the schema exists.
        m_prefix = "kbatch";
        m_db.Exec("CREATE SCHEMA IF NOT EXISTS kbatch");
        break;
    case BatchDb::MariaDB:
        // In MariaDB the qualifier before a table is a database name, so the one the connection
        // already uses is taken.
        m_prefix = m_db.Scalar("SELECT DATABASE()");
        ASSERT_FALSE(m_prefix.empty());
        break;
    }
    const DsnInfo dsn = BatchDsn();
    g_sourceName = dsn.dsn;
    g_userName = dsn.user;
    g_password = dsn.password;
    g_tablePrefix.clear();
    g_saveAbnormal = 0;
    // Must exist before Run, which takes a CExtDBLock to set the prefix.
    CreateExtDBLock();
}

void CBatchTest::TearDown() {
    CloseExtDB();
    DestroyExtDBLock();
}

void CBatchTest::MakeTable(bool keyed) {
    m_db.Exec("DROP TABLE IF EXISTS " + Table());
    std::string ddl = SchemaRtsq();
    ReplaceOnce(ddl, "EXISTS RTSQ (", "EXISTS " + Table() + " (");
    // Must match the schema's text exactly, line break and spaces included.
    const std::string key = ",\n  PRIMARY KEY (SENID, TIME)";
    const std::string check = ",\n  CONSTRAINT NO666 CHECK (FACTV <> 666)";
    // Both variants get the CHECK; the unkeyed one loses the primary key, so two rows with the
    // same SENID and TIME can stand side by side.
    ReplaceOnce(ddl, key, keyed ? key + check : check);
    m_db.Exec(ddl);
    // The unkeyed table still gets a plain index on the key's columns. SQLite wants the schema
    // name on the index, not on the table. Dropping the table drops the index too, so the fixed
    // name can be used again.
    if (!keyed)
        m_db.Exec(kBatchDb == BatchDb::Sqlite
                      ? "CREATE INDEX main.RTSQ_SENID_TIME ON RTSQ (SENID, TIME)"
                      : "CREATE INDEX RTSQ_SENID_TIME ON " + Table() + " (SENID, TIME)");
}

void CBatchTest::Seed(std::int32_t sensorId, const zur::CDateTime& time, double value, int ifch,
                      int cycle, int state, int ts) {
    char text[256];
    // The time goes in without quotes, so TimeText has to supply a complete literal. 17 digits
    // carry the double over exactly.
    std::snprintf(text, sizeof text,
                  "INSERT INTO %s (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                  "(%d,%s,%d,%.17g,%d,%d,%d)",
                  Table().c_str(), static_cast<int>(sensorId), TimeText(time).c_str(), ifch, value,
                  cycle, state, ts);
    m_db.Exec(text);
}

SampleRecord CBatchTest::Marker(int n) {
    // Cycle 3 gets sensor 90003. Test streams must keep clear of these numbers, or the wait in Run
    // could end early.
    return MakeSample(90000 + n, zur::CDateTime::FromParts(2024, 1, 1), 1.0f);
}

RunResult CBatchTest::Run(const std::vector<StreamCycle>& cycles, bool batched, bool keyed,
                          const std::function<void()>& seed) {
    MakeTable(keyed);
    if (seed)
        seed();
    {
        CExtDBLock lock;
        // SetUp left the prefix empty; it is set before the worker starts, so that the worker's
        // statements name the same table as Table().
        g_tablePrefix = m_prefix;
    }
    m_host.ClearMessages();
    // The counts run on from one run to the next, so a run's own share is the difference between
    // two readings.
    const BatchWriteCounts before = GetBatchWriteCounts();
    {
        CWorker worker(batched);
        for (std::size_t n = 0; n < cycles.size(); ++n) {
            // Changed only after the previous cycle's wait has ended, so each cycle is written
            // under its own setting.
            g_saveAbnormal = cycles[n].saveAbnormal;
            // Building every batch first lets the pushes follow each other closely. The vector
            // also keeps the host batches alive until the wait is over.
            std::vector<std::unique_ptr<CHostBatch>> batches;
            for (const auto& records : cycles[n].batches)
                batches.push_back(std::make_unique<CHostBatch>(records));
            // Pushed last, so its row shows that the worker has reached the end of the cycle.
            batches.push_back(std::make_unique<CHostBatch>(
                std::vector<SampleRecord>{Marker(static_cast<int>(n))}));
            for (auto& b : batches)
                worker->PushBatch(b->Get());
            const std::string marker = "SELECT COUNT(*) FROM " + Table() +
                                       " WHERE SENID=" + std::to_string(Marker(int(n)).sensorId);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (m_db.Count(marker) < 1) {
                if (std::chrono::steady_clock::now() > deadline) {
                    // A timeout ends only this wait; the remaining cycles still run and the table
                    // is still dumped.
                    ADD_FAILURE() << "cycle " << n << " was not written";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    // The worker's scope has closed, so its thread has been told to stop before the connection
    // goes.
    CloseExtDB();
    RunResult result;
    std::string columns = "SENID, TIME, IFCH, FACTV, CYCLE, STATE, TS";
    std::string select = columns;
    // SQLite types each value rather than the column, so a number and its text could print alike;
    // typeof tells them apart.
    if (kBatchDb == BatchDb::Sqlite)
        select += ", typeof(SENID), typeof(TIME), typeof(IFCH), typeof(FACTV), typeof(CYCLE), "
                  "typeof(STATE), typeof(TS)";
    // Sorting by all seven columns makes the dump independent of the order of writing, even for an
    // unkeyed table with repeated SENID and TIME.
    result.rows = m_db.Rows("SELECT " + select + " FROM " + Table() + " ORDER BY " + columns);
    result.messages = m_host.Messages();
    const BatchWriteCounts after = GetBatchWriteCounts();
    result.chunksWritten = after.written - before.written;
    result.chunksRedone = after.redone - before.redone;
    return result;
}

std::string Describe(const RunResult& a, const RunResult& b) {
    std::string out;
    const std::size_t rows = std::max(a.rows.size(), b.rows.size());
    int shown = 0;
    // Rows are paired by position, so one extra row near the top shifts all that follow; ten
    // differences are enough to show. Of the messages only the counts appear.
    for (std::size_t i = 0; i < rows && shown < 10; ++i) {
        const std::string x = i < a.rows.size() ? a.rows[i] : "(none)";
        const std::string y = i < b.rows.size() ? b.rows[i] : "(none)";
        if (x != y) {
            out += "row " + std::to_string(i) + ": per-sample " + x + " | batched " + y + "\n";
            ++shown;
        }
    }
    out += std::to_string(a.rows.size()) + " rows per-sample, " + std::to_string(b.rows.size()) +
           " batched; " + std::to_string(a.messages.size()) + " and " +
           std::to_string(b.messages.size()) + " messages\n";
    return out;
}

} // namespace kestotest
