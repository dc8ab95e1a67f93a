#include "bench/forward/bench_forward.h"

#include "embedded/kKestoSchemaPg.h"
#include "embedded/kKestoSchemaSqlite.h"
#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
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

// Frees a statement handle however the caller leaves.
struct CPlainStmt {
    SQLHSTMT h = SQL_NULL_HSTMT;
    explicit CPlainStmt(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
    ~CPlainStmt() {
        if (h)
            SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    CPlainStmt(const CPlainStmt&) = delete;
    CPlainStmt& operator=(const CPlainStmt&) = delete;
    SQLRETURN Exec(const std::string& sql) {
        return SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                             SQL_NTS);
    }
};

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h) {
    SQLCHAR state[6], text[512];
    SQLINTEGER native;
    SQLSMALLINT len;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len)))
        return std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(text);
    return "no diagnostics";
}

} // namespace

SampleRecord CBenchBatch::Sample(int index) {
    SampleRecord r{};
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
    for (SampleRecord& r : m_records)
        m_batch.samples.Add(&r);
}

bool BenchDatabase(int backend, BenchDsn& out, std::string& why) {
    if (backend == 0)
        out = {Env("KESTO_TEST_SQLITE_DSN"), "", ""};
    else
        out = {Env("KESTO_TEST_PG_DSN"), Env("KESTO_TEST_PG_USER"), Env("KESTO_TEST_PG_PASSWORD")};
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
    CPlainStmt s(m_dbc);
    if (s.Exec(sql) < 0) {
        m_error = sql + ": " + Diagnostics(SQL_HANDLE_STMT, s.h);
        return false;
    }
    return true;
}

bool CPlainConnection::HasRow(const std::string& sql) {
    CPlainStmt s(m_dbc);
    if (s.Exec(sql) != SQL_SUCCESS)
        return false;
    const SQLRETURN f = SQLFetch(s.h);
    return f == SQL_SUCCESS || f == SQL_SUCCESS_WITH_INFO;
}

long long CPlainConnection::Count(const std::string& sql) {
    CPlainStmt s(m_dbc);
    SQLBIGINT n = -1;
    SQLLEN ind = 0;
    if (SQL_SUCCEEDED(s.Exec(sql)) && SQL_SUCCEEDED(SQLFetch(s.h)))
        SQLGetData(s.h, 1, SQL_C_SBIGINT, &n, 0, &ind);
    return n;
}

bool CPlainConnection::PrepareTables(int backend) {
    std::stringstream in(backend == 0 ? kKestoSchemaSqlite : kKestoSchemaPg);
    std::string stmt, line;
    while (std::getline(in, line)) {
        if (line.rfind("--", 0) == 0)
            continue;
        stmt += line + "\n";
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

CBenchWorker::CBenchWorker() : m_worker(new CExtDBThread()) {
    m_worker->CreateThread(zur::kCreateSuspended, 0);
    m_worker->m_bAutoDelete = false;
    m_worker->ResumeThread();
}

CBenchWorker::~CBenchWorker() {
    // A worker that did not end in time still runs on its object.
    if (m_worker->StopThread())
        delete m_worker;
}
