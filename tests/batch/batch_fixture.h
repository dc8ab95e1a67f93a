// The batched writer against the per-sample path: the same stream through
// the real forwarding worker, once per mode, into a table made fresh for
// each run, read back whole.
#pragma once

#include "extdb/batch_writer.h"
#include "host/records.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <vector>

namespace kestotest {

enum class BatchDb { Sqlite, Postgres, MariaDB };
// The database of this test binary.
extern const BatchDb kBatchDb;

// The value that the test tables refuse (a CHECK constraint), so that the
// database itself rejects one sample's statement.
constexpr float kRefusedValue = 666.0f;

// One cycle of the worker: the batches pushed while it waits, and the
// save-abnormal setting while it writes them.
struct StreamCycle {
    std::vector<std::vector<SampleRecord>> batches;
    int saveAbnormal = 0;
};

// What a run left: every row of the table, every column as text (on SQLite
// with the storage class of each column), sorted; and the message view's
// texts in order.
struct RunResult {
    std::vector<std::string> rows;
    std::vector<std::string> messages;
    // Chunks of the run written with set statements, and written again.
    std::uint64_t chunksWritten = 0;
    std::uint64_t chunksRedone = 0;
};

// A connection of the test's own, read back for the dump.
class CTestDb {
public:
    explicit CTestDb(const DsnInfo& dsn) : m_db(dsn) {}
    bool Connected() const { return m_db.Connected(); }
    // Fails the test with the driver's message unless `mayFail`.
    bool Exec(const std::string& sql, bool mayFail = false);
    long long Count(const std::string& sql);
    std::string Scalar(const std::string& sql);
    // Each row as "c1|c2|...", FACTV (column 4) fetched as a double and
    // printed with 17 digits, so that no two stored values print the same.
    std::vector<std::string> Rows(const std::string& sql);

private:
    COdbcConnection m_db;
};

class CBatchTest : public ::testing::Test {
protected:
    CBatchTest();
    void SetUp() override;
    void TearDown() override;

    // The prefix-qualified RTSQ of the tests.
    std::string Table() const { return m_prefix + ".RTSQ"; }
    // Drops and makes the table with the columns of the project's schema,
    // with or without its key, refusing kRefusedValue.
    void MakeTable(bool keyed);
    // A row as it stands before a run.
    void Seed(std::int32_t sensorId, const zur::CDateTime& time, double value, int ifch, int cycle,
              int state, int ts);

    // Makes the table, lets `seed` fill it, and forwards `cycles` through a
    // worker started for the run, in batched mode or not, one cycle after
    // the other (each cycle's last sample a marker row whose arrival ends
    // it). The setting BATCHWRITE and the table prefix are in force as an
    // installation would have them.
    RunResult Run(const std::vector<StreamCycle>& cycles, bool batched, bool keyed,
                  const std::function<void()>& seed = {});

    static DsnInfo BatchDsn();
    // The marker sample that closes cycle `n`.
    static SampleRecord Marker(int n);

    CHostEnvironment m_host;
    CTestDb m_db;
    std::string m_prefix;
};

std::string Describe(const RunResult& a, const RunResult& b);

} // namespace kestotest
