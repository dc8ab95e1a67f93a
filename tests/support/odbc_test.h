// Test-side access to the KESTO databases, through the same unixODBC and
// drivers as the plug-in but on a connection of its own.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <string>
#include <vector>

namespace kestotest {

// The value of an environment variable the test command sets; the test fails
// (not skips) when it is missing, so that an unconfigured run cannot pass.
std::string RequireEnv(const char* name);

enum class Backend { Sqlite, Postgres, MariaDB };
const char* BackendName(Backend b);
// The DSN, user and password of the test command's database of that kind.
struct DsnInfo {
    std::string dsn, user, password;
};
DsnInfo Dsn(Backend b);
// A DSN where nothing listens.
DsnInfo UnreachableDsn();

class COdbcConnection {
public:
    explicit COdbcConnection(const DsnInfo& dsn);
    ~COdbcConnection();
    COdbcConnection(const COdbcConnection&) = delete;
    COdbcConnection& operator=(const COdbcConnection&) = delete;
    bool Connected() const { return m_dbc != SQL_NULL_HDBC; }
    // False with the driver's message in `error`.
    bool Exec(const std::string& sql, std::string* error = nullptr);
    // Every row, every column as text ("NULL" for null).
    std::vector<std::vector<std::string>> Query(const std::string& sql);
    std::string Scalar(const std::string& sql);

private:
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
};

// Drops and creates the KESTO tables of the schema files.
void ResetKestoTables(Backend b, const std::string& schema = "");

} // namespace kestotest
