// Shared pieces of the forwarding benchmarks.
#pragma once

#include "settings/settings.h"

#include "host/records.h"

#include <sql.h>
#include <sqlext.h>
#include <string>
#include <vector>

// A host batch of `count` samples, owned like the host owns its batches.
// Sample i of the run is sensor 1 + i % 1000 at the base time + i / 1000
// seconds, so that every sample of a run has a row of its own.
class CBenchBatch {
public:
    CBenchBatch(int count, int firstIndex);
    SampleBatch* Get() { return &m_batch; }
    const std::vector<SampleRecord>& Records() const { return m_records; }
    static SampleRecord Sample(int index);

private:
    std::vector<SampleRecord> m_records;
    SampleBatch m_batch;
};

// The databases of the test command, named by its environment.
struct BenchDsn {
    std::string dsn, user, password;
};
// False with the reason when the variables are missing.
bool BenchDatabase(int backend, BenchDsn& out, std::string& why);
bool UnreachableDatabase(BenchDsn& out, std::string& why);

// One plain ODBC connection, as a program without the plug-in would hold it.
class CPlainConnection {
public:
    explicit CPlainConnection(const BenchDsn& dsn);
    ~CPlainConnection();
    CPlainConnection(const CPlainConnection&) = delete;
    CPlainConnection& operator=(const CPlainConnection&) = delete;

    bool Connected() const { return m_dbc != SQL_NULL_HDBC; }
    const std::string& Error() const { return m_error; }
    bool Exec(const std::string& sql);
    // Whether the statement returns a first row.
    bool HasRow(const std::string& sql);
    long long Count(const std::string& sql);
    // Creates the KESTO tables when missing and empties RTSQ.
    bool PrepareTables(int backend);

private:
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    std::string m_error;
};

// Sets the plug-in's settings and the host's error log for a run against
// `dsn`, and makes the database lock; undone on destruction.
class CBenchPlugin {
public:
    explicit CBenchPlugin(const BenchDsn& dsn);
    ~CBenchPlugin();
    CBenchPlugin(const CBenchPlugin&) = delete;
    CBenchPlugin& operator=(const CBenchPlugin&) = delete;
};

class CExtDBThread;

// The forwarding worker started as ZURLibInit starts it, stopped and
// destroyed as ZURLibExit does.
class CBenchWorker {
public:
    explicit CBenchWorker(const ModeSettings& modes = {});
    ~CBenchWorker();
    CBenchWorker(const CBenchWorker&) = delete;
    CBenchWorker& operator=(const CBenchWorker&) = delete;
    CExtDBThread* operator->() const { return m_worker; }

private:
    CExtDBThread* m_worker;
};
