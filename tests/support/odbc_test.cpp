/*
 * Gives tests direct ODBC access to the three database kinds: environment variables supply the
 * DSNs, a connection wrapper runs SQL and returns rows as text, and the reset functions rebuild
 * the tables from the embedded schemas. Most errors become non-fatal gtest failures, so callers
 * carry on with empty or false results. The table lock combines a connection with a timer thread,
 * and the two share that connection under one mutex.
 */
#include "tests/support/odbc_test.h"

#include "embedded/kKestoSchemaMariadb.h"
#include "embedded/kKestoSchemaPg.h"
#include "embedded/kKestoSchemaSqlite.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

namespace kestotest {

std::string RequireEnv(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset. The failure is non-fatal, so the caller goes on with an
    // empty string.
    if (!v || !*v) {
        ADD_FAILURE() << name << " is not set: run the suites through tools/test.sh";
        return std::string();
    }
    return v;
}

const char* BackendName(Backend b) {
    switch (b) {
    case Backend::Sqlite:
        return "sqlite";
    case Backend::Postgres:
        return "pg";
    case Backend::MariaDB:
        return "mariadb";
    }
    return "?";
}

DsnInfo Dsn(Backend b) {
    switch (b) {
    case Backend::Sqlite:
        return {RequireEnv("KESTO_TEST_SQLITE_DSN"), "", ""};
    case Backend::Postgres:
        return {RequireEnv("KESTO_TEST_PG_DSN"), RequireEnv("KESTO_TEST_PG_USER"),
                RequireEnv("KESTO_TEST_PG_PASSWORD")};
    case Backend::MariaDB:
        return {RequireEnv("KESTO_TEST_MARIADB_DSN"), RequireEnv("KESTO_TEST_MARIADB_USER"),
                RequireEnv("KESTO_TEST_MARIADB_PASSWORD")};
    }
    return {};
}

std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
    switch (info.param) {
    case Backend::Sqlite:
        return "Sqlite";
    case Backend::Postgres:
        return "Postgres";
    case Backend::MariaDB:
        return "MariaDB";
    }
    return "Unknown";
}

DsnInfo UnreachableDsn(Backend b) {
    if (b == Backend::MariaDB)
        return {RequireEnv("KESTO_TEST_MARIADB_DOWN_DSN"), RequireEnv("KESTO_TEST_MARIADB_USER"),
                RequireEnv("KESTO_TEST_MARIADB_PASSWORD")};
    return {RequireEnv("KESTO_TEST_PG_DOWN_DSN"), RequireEnv("KESTO_TEST_PG_USER"),
            RequireEnv("KESTO_TEST_PG_PASSWORD")};
}

std::string AsText(Backend b, const std::string& expr) {
    return "CAST(" + expr + (b == Backend::MariaDB ? " AS CHAR)" : " AS TEXT)");
}

// A failed connect leaves a usable object: Exec then returns false and Query returns no rows,
// neither adding a failure of its own.
COdbcConnection::COdbcConnection(const DsnInfo& d) {
    if (!m_dbc.Connect(d.dsn, d.user, d.password))
        ADD_FAILURE() << "cannot connect to " << d.dsn << ": " << m_dbc.Diagnostics();
}

COdbcConnection::~COdbcConnection() = default;

bool COdbcConnection::Exec(const std::string& sql, std::string* error) {
    if (!Connected())
        return false;
    COdbcStmt s(m_dbc.Get());
    // ODBC's error codes are negative. SQL_NO_DATA (100), which an UPDATE or DELETE touching no
    // row can give, therefore counts as success.
    if (s.ExecDirect(sql) < 0) {
        if (error)
            *error = s.Diagnostics();
        return false;
    }
    return true;
}

// A fetch error returns the rows read so far along with the test failure, so a short result alone
// does not mean the table is short.
std::vector<std::vector<std::string>> COdbcConnection::Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (!Connected())
        return rows;
    COdbcStmt s(m_dbc.Get());
    SQLSMALLINT columns = 0;
    if (s.ExecDirect(sql) < 0 || !s.ColumnCount(columns)) {
        ADD_FAILURE() << "query failed: " << sql << ": " << s.Diagnostics();
        return rows;
    }
    for (SQLRETURN rc; (rc = s.Fetch()) != SQL_NO_DATA;) {
        if (!SQL_SUCCEEDED(rc)) {
            ADD_FAILURE() << "fetch failed: " << sql << ": " << s.Diagnostics();
            return rows;
        }
        std::vector<std::string> row;
        // ODBC numbers columns from 1. A column that cannot be read still adds an entry, which
        // keeps later values at their index.
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            std::string value;
            bool isNull = false;
            if (!s.ColumnText(c, value, isNull))
                ADD_FAILURE() << "column " << c << " of " << sql << ": " << s.Diagnostics();
            row.push_back(isNull ? "NULL" : value);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gives an empty string when there is no row or the query failed, and "NULL" for a null value.
std::string COdbcConnection::Scalar(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

bool COdbcConnection::ManualCommit() {
    return m_dbc.SetManualCommit();
}

bool COdbcConnection::Commit() {
    return m_dbc.Commit();
}

CTableLock::CTableLock(const std::string& table, std::chrono::seconds limit)
    : m_db(Dsn(Backend::Postgres)) {
    std::string error;
    // Manual commit has to come first: under autocommit the lock would end with its own statement.
    // m_held is settled before the thread that reads it starts.
    m_held = m_db.ManualCommit() &&
             m_db.Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", &error);
    if (!m_held) {
        ADD_FAILURE() << "cannot lock " << table << ": " << error;
        return;
    }
    m_deadline = std::thread([this, limit] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for returns the predicate's value, so false means `limit` passed with the lock
        // still held. The commit then runs here with m_mutex taken, which keeps Release() off the
        // connection meanwhile.
        if (!m_released.wait_for(lock, limit, [this] { return !m_held; })) {
            EXPECT_TRUE(m_db.Commit()) << "the lock could not be given up at its limit";
            m_held = false;
        }
    });
}

CTableLock::~CTableLock() {
    Release();
}

// Can be called again, as the destructor does: m_held is then false and the thread already joined.
// The mutex is let go before the join because the timer thread needs it to wake up and finish.
void CTableLock::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held) {
            EXPECT_TRUE(m_db.Commit()) << "the lock could not be given up";
            m_held = false;
        }
    }
    m_released.notify_all();
    if (m_deadline.joinable())
        m_deadline.join();
}

// Takes a connection of the caller's, since the lock's own is shared with its timer thread. An
// empty answer from a failed query reads as 0.
int CTableLock::Waiters(COdbcConnection& db, const std::string& table) {
    return std::atoi(db.Scalar("SELECT COUNT(*) FROM pg_locks WHERE relation = '" + table +
                               "'::regclass AND NOT granted")
                         .c_str());
}

void ResetKestoTables(Backend b, const std::string& schema) {
    ResetKestoTablesOn(Dsn(b), b, schema);
}

// Drops the three tables and runs the backend's schema text again, so existing rows are lost.
// Results of the CREATE SCHEMA and DROP statements are ignored; only the schema statements report
// failures.
void ResetKestoTablesOn(const DsnInfo& dsn, Backend b, const std::string& schema) {
    COdbcConnection c(dsn);
    const std::string q = schema.empty() ? "" : schema + ".";
    // On MariaDB a schema is a database, and CREATE SCHEMA makes one.
    if (!schema.empty() && b != Backend::Sqlite)
        c.Exec("CREATE SCHEMA IF NOT EXISTS " + schema);
    for (const char* t : {"RTSQ", "RTUNODE", "CAMIMGS"})
        c.Exec(std::string("DROP TABLE IF EXISTS ") + q + t);
    std::string ddl = b == Backend::Sqlite    ? kKestoSchemaSqlite
                      : b == Backend::MariaDB ? kKestoSchemaMariadb
                                              : kKestoSchemaPg;
    if (!schema.empty()) {
        for (const char* t : {"RTUNODE", "RTSQ", "CAMIMGS"}) {
            const std::string from = std::string("EXISTS ") + t + " ";
            const std::string to = std::string("EXISTS ") + q + t + " ";
            // With schema "s", "EXISTS RTSQ " (12 characters) becomes "EXISTS s.RTSQ " (14), and
            // the search resumes 14 past the match. A table name not written in exactly this form
            // stays unqualified.
            for (auto pos = ddl.find(from); pos != std::string::npos;
                 pos = ddl.find(from, pos + to.size()))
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
        // A semicolon anywhere in a line ends the statement there, so the schema files need each
        // statement to finish on its own line. Text after the last such line is not run.
        if (line.find(';') != std::string::npos) {
            std::string err;
            if (!c.Exec(stmt, &err))
                ADD_FAILURE() << "schema statement failed: " << stmt << err;
            stmt.clear();
        }
    }
}

} // namespace kestotest
