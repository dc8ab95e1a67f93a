#include "tests/support/odbc_test.h"

#include "embedded/kKestoSchemaPg.h"
#include "embedded/kKestoSchemaSqlite.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

namespace kestotest {

std::string RequireEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        ADD_FAILURE() << name << " is not set: run the suites through tools/test.sh";
        return std::string();
    }
    return v;
}

const char* BackendName(Backend b) { return b == Backend::Sqlite ? "sqlite" : "pg"; }

DsnInfo Dsn(Backend b) {
    if (b == Backend::Sqlite)
        return {RequireEnv("KESTO_TEST_SQLITE_DSN"), "", ""};
    return {RequireEnv("KESTO_TEST_PG_DSN"), RequireEnv("KESTO_TEST_PG_USER"),
            RequireEnv("KESTO_TEST_PG_PASSWORD")};
}

DsnInfo UnreachableDsn() {
    return {RequireEnv("KESTO_TEST_PG_DOWN_DSN"), RequireEnv("KESTO_TEST_PG_USER"),
            RequireEnv("KESTO_TEST_PG_PASSWORD")};
}

namespace {
std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
    std::string out;
    SQLCHAR state[6], text[1024];
    SQLINTEGER native;
    SQLSMALLINT len;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len)); ++i)
        out += std::string(reinterpret_cast<char*>(state)) + ": " +
               reinterpret_cast<char*>(text) + "\n";
    return out;
}

struct Stmt {
    SQLHSTMT h = SQL_NULL_HSTMT;
    explicit Stmt(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
    ~Stmt() {
        if (h)
            SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
};
} // namespace

COdbcConnection::COdbcConnection(const DsnInfo& d) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
    SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc);
    std::string dsn = d.dsn, user = d.user, pwd = d.password;
    const SQLRETURN rc = SQLConnect(m_dbc, reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS,
                                    reinterpret_cast<SQLCHAR*>(user.data()), SQL_NTS,
                                    reinterpret_cast<SQLCHAR*>(pwd.data()), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        ADD_FAILURE() << "cannot connect to " << d.dsn << ": " << Diag(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        m_dbc = SQL_NULL_HDBC;
    }
}

COdbcConnection::~COdbcConnection() {
    if (m_dbc) {
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    if (m_env)
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
}

bool COdbcConnection::Exec(const std::string& sql, std::string* error) {
    if (!m_dbc)
        return false;
    Stmt s(m_dbc);
    std::string text = sql;
    const SQLRETURN rc = SQLExecDirect(s.h, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
    if (rc < 0) {
        if (error)
            *error = Diag(SQL_HANDLE_STMT, s.h);
        return false;
    }
    return true;
}

std::vector<std::vector<std::string>> COdbcConnection::Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (!m_dbc)
        return rows;
    Stmt s(m_dbc);
    std::string text = sql;
    if (SQLExecDirect(s.h, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS) < 0) {
        ADD_FAILURE() << "query failed: " << sql << ": " << Diag(SQL_HANDLE_STMT, s.h);
        return rows;
    }
    SQLSMALLINT cols = 0;
    SQLNumResultCols(s.h, &cols);
    while (SQL_SUCCEEDED(SQLFetch(s.h))) {
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= cols; ++c) {
            std::string value;
            char buf[4096];
            SQLLEN ind = 0;
            SQLRETURN rc;
            while ((rc = SQLGetData(s.h, c, SQL_C_CHAR, buf, sizeof buf, &ind)) != SQL_NO_DATA &&
                   SQL_SUCCEEDED(rc)) {
                if (ind == SQL_NULL_DATA) {
                    value = "NULL";
                    break;
                }
                const std::size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                            ? sizeof buf - 1
                                            : static_cast<std::size_t>(ind);
                value.append(buf, got);
                if (rc == SQL_SUCCESS)
                    break;
            }
            row.push_back(value);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string COdbcConnection::Scalar(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

bool COdbcConnection::ManualCommit() {
    return m_dbc && SQL_SUCCEEDED(SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT,
                                                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                                    SQL_IS_UINTEGER));
}

bool COdbcConnection::Commit() {
    return m_dbc && SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_COMMIT));
}

CTableLock::CTableLock(const std::string& table, std::chrono::seconds limit)
    : m_db(Dsn(Backend::Postgres)) {
    std::string error;
    m_held = m_db.ManualCommit() &&
             m_db.Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", &error);
    if (!m_held) {
        ADD_FAILURE() << "cannot lock " << table << ": " << error;
        return;
    }
    m_deadline = std::thread([this, limit] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_released.wait_for(lock, limit, [this] { return !m_held; })) {
            m_db.Commit();
            m_held = false;
        }
    });
}

CTableLock::~CTableLock() {
    Release();
}

void CTableLock::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held) {
            m_db.Commit();
            m_held = false;
        }
    }
    m_released.notify_all();
    if (m_deadline.joinable())
        m_deadline.join();
}

int CTableLock::Waiters(COdbcConnection& db, const std::string& table) {
    return std::atoi(db.Scalar("SELECT COUNT(*) FROM pg_locks WHERE relation = '" + table +
                               "'::regclass AND NOT granted")
                         .c_str());
}

void ResetKestoTables(Backend b, const std::string& schema) {
    COdbcConnection c(Dsn(b));
    const std::string q = schema.empty() ? "" : schema + ".";
    if (!schema.empty() && b == Backend::Postgres)
        c.Exec("CREATE SCHEMA IF NOT EXISTS " + schema);
    for (const char* t : {"RTSQ", "RTUNODE", "CAMIMGS"})
        c.Exec(std::string("DROP TABLE IF EXISTS ") + q + t);
    std::string ddl = b == Backend::Sqlite ? kKestoSchemaSqlite : kKestoSchemaPg;
    if (!schema.empty()) {
        for (const char* t : {"RTUNODE", "RTSQ", "CAMIMGS"}) {
            const std::string from = std::string("EXISTS ") + t + " ";
            const std::string to = std::string("EXISTS ") + q + t + " ";
            for (auto pos = ddl.find(from); pos != std::string::npos; pos = ddl.find(from, pos + to.size()))
                ddl.replace(pos, from.size(), to);
        }
    }
    // One statement at a time: not every driver takes a batch.
    std::stringstream in(ddl);
    std::string stmt, line;
    while (std::getline(in, line)) {
        if (line.rfind("--", 0) == 0)
            continue;
        stmt += line + "\n";
        if (line.find(';') != std::string::npos) {
            std::string err;
            if (!c.Exec(stmt, &err))
                ADD_FAILURE() << "schema statement failed: " << stmt << err;
            stmt.clear();
        }
    }
}

} // namespace kestotest
