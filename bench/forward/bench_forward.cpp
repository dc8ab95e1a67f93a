/*
 * Supplies the forwarding benchmarks with sample batches, database settings read from the
 * environment, a plain ODBC connection and a running worker. A benchmark first resolves a
 * BenchDsn, then makes a CBenchPlugin, which writes that DSN into the global settings. A
 * CBenchWorker belongs inside the plug-in's lifetime, since the plug-in's destructor closes the
 * database and destroys the lock. CPlainConnection keeps its own handle and touches none of those
 * globals.
 */
#include "bench/forward/bench_forward.h"

#include "embedded/kKestoSchemaPg.h"
#include "embedded/kKestoSchemaSqlite.h"
#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
#include "host/odbc_handles.h"
#include "host/zurbase.h"
#include "settings/settings.h"
#include "zurbase/zurbase_host.h"

#include <cstdlib>
#include <sstream>

namespace {

const zur::CDateTime kBaseTime = zur::CDateTime::FromParts(2024, 3, 1, 10);

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

SampleRecord CBenchBatch::Sample(int index) {
    SampleRecord r{};
    // Index 2345 gives sensor 346, two seconds after the base time, with value 70.5 and state
    // 2345.
    r.sensorId = 1 + index % 1000;
    r.time = kBaseTime + zur::CDateTimeSpan::FromSeconds(index / 1000);
    r.value = 25.5f + static_cast<float>(index % 100);
    r.state = index % 3000;
    r.ts = index;
    return r;
}

CBenchBatch::CBenchBatch(int count, int firstIndex) : m_records(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i)
        m_records[static_cast<std::size_t>(i)] = Sample(firstIndex + i);
    // The batch gets addresses into m_records, so the vector must not be resized after this loop.
    for (SampleRecord& r : m_records)
        m_batch.samples.Add(&r);
}

bool BenchDatabase(int backend, BenchDsn& out, std::string& why) {
    if (backend == 0)
        out = {Env("KESTO_TEST_SQLITE_DSN"), "", ""};
    else
        out = {Env("KESTO_TEST_PG_DSN"), Env("KESTO_TEST_PG_USER"), Env("KESTO_TEST_PG_PASSWORD")};
    // Only the DSN is required; an empty user or password passes.
    if (out.dsn.empty())
        why = "the test databases are not configured: run tools/bench.sh";
    return !out.dsn.empty();
}

bool UnreachableDatabase(BenchDsn& out, std::string& why) {
    out = {Env("KESTO_TEST_PG_DOWN_DSN"), Env("KESTO_TEST_PG_USER"), Env("KESTO_TEST_PG_PASSWORD")};
    if (out.dsn.empty())
        why = "no unreachable DSN configured: run tools/bench.sh";
    return !out.dsn.empty();
}

CPlainConnection::CPlainConnection(const BenchDsn& d) {
    // The host's own connect: the same driver and DSN, nothing of the plug-in.
    if (!OpenDatabase(d.dsn, d.user, d.password, &m_dbc))
        m_error = "cannot connect to " + d.dsn + " (see the error log)";
}

CPlainConnection::~CPlainConnection() {
    CloseDatabase(&m_dbc);
}

bool CPlainConnection::Exec(const std::string& sql) {
    COdbcStmt s(m_dbc);
    // Only negative codes are errors. SQL_NO_DATA is positive, so a DELETE that finds no rows
    // still succeeds.
    if (s.ExecDirect(sql) < 0) {
        m_error = sql + ": " + s.Diagnostics();
        return false;
    }
    return true;
}

bool CPlainConnection::HasRow(const std::string& sql) {
    COdbcStmt s(m_dbc);
    if (s.ExecDirect(sql) != SQL_SUCCESS)
        return false;
    const SQLRETURN f = s.Fetch();
    return f == SQL_SUCCESS || f == SQL_SUCCESS_WITH_INFO;
}

long long CPlainConnection::Count(const std::string& sql) {
    COdbcStmt s(m_dbc);
    std::string text;
    bool isNull = false;
    // Failure, an empty result and NULL all give -1, which keeps them apart from a real count of
    // 0.
    if (!SQL_SUCCEEDED(s.ExecDirect(sql)) || !SQL_SUCCEEDED(s.Fetch()) ||
        !s.ColumnText(1, text, isNull) || isNull)
        return -1;
    return std::atoll(text.c_str());
}

bool CPlainConnection::PrepareTables(int backend) {
    std::stringstream in(backend == 0 ? kKestoSchemaSqlite : kKestoSchemaPg);
    std::string stmt, line;
    while (std::getline(in, line)) {
        if (line.rfind("--", 0) == 0)
            continue;
        stmt += line + "\n";
        // A statement ends with the line that holds a semicolon, so two statements on one line go
        // out together, and trailing text without a semicolon is never executed.
        if (line.find(';') != std::string::npos) {
            if (!Exec(stmt))
                return false;
            stmt.clear();
        }
    }
    return Exec("DELETE FROM RTSQ");
}

CBenchPlugin::CBenchPlugin(const BenchDsn& dsn) {
    zurbase::SetErrorLogPath(Env("KESTO_BENCH_TMPDIR").empty()
                                 ? "/dev/null"
                                 : Env("KESTO_BENCH_TMPDIR") + "/bench-error.log");
    zurbase::ResetCounters();
    g_sourceName = dsn.dsn;
    g_userName = dsn.user;
    g_password = dsn.password;
    g_tablePrefix.clear();
    g_saveAbnormal = 1;
    CreateExtDBLock();
}

CBenchPlugin::~CBenchPlugin() {
    CloseExtDB();
    DestroyExtDBLock();
}

CBenchWorker::CBenchWorker(const ModeSettings& modes) : m_worker(new CExtDBThread(modes)) {
    // Created suspended so that m_bAutoDelete is cleared before the thread can run and end; the
    // destructor here deletes the object itself.
    m_worker->CreateThread(zur::kCreateSuspended, 0);
    m_worker->m_bAutoDelete = false;
    m_worker->ResumeThread();
}

CBenchWorker::~CBenchWorker() {
    // A worker that did not end in time still runs on its object.
    if (m_worker->StopThread())
        delete m_worker;
}
