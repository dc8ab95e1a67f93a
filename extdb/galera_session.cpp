#include "extdb/galera_session.h"

#include "host/odbc_handles.h"

#include <sqlext.h>

std::atomic<bool> g_galeraCausalReads{true};

void WaitForCausalityOnGalera(SQLHDBC hdbc) {
    if (!g_galeraCausalReads.load())
        return;
    char name[128] = {0};
    SQLSMALLINT length = 0;
    if (hdbc == SQL_NULL_HDBC ||
        !SQL_SUCCEEDED(SQLGetInfo(hdbc, SQL_DBMS_NAME, name, sizeof name, &length)))
        return;
    // Only MariaDB's and MySQL's dialect has the variables.
    const std::string dbms(name);
    if (dbms.rfind("MariaDB", 0) != 0 && dbms.rfind("MySQL", 0) != 0)
        return;
    COdbcStmt stmt(hdbc);
    // One statement and no answer to read: the connect costs one round trip
    // more on MariaDB, and nothing elsewhere.
    if (stmt)
        (void)stmt.ExecDirect("SET SESSION wsrep_sync_wait = IF(@@wsrep_on, @@wsrep_sync_wait | 1, "
                              "@@wsrep_sync_wait)");
}
