// What kind of failure a statement met: the database refused the statement
// itself, or the database could not be reached or talked to at that moment.
// Only the second is worth trying again; the first would fail the same way
// for ever.
#pragma once

#include <cstdint>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <string_view>
#include <vector>

enum class ExtDBFailure {
    kNone,      // the statement ran
    kRejected,  // reported; trying again cannot help
    kTransient, // no connection, a broken one, a time-out or a shutting-down server
};

// One diagnostic record of a failed handle.
struct ExtDBDiag {
    std::string sqlState; // five characters, or empty when the driver gave none
    std::int32_t native = 0;
};

// The database families whose native codes mean something here; a native
// code is only read for the family that defines it.
enum class ExtDBFamily { kOther, kPostgres, kSqlite, kMariaDB };
// From the driver's SQL_DBMS_NAME.
ExtDBFamily ExtDBFamilyOf(std::string_view dbmsName);

// One record on its own: transient when its SQLSTATE (or, for the family, its
// native code) says the connection or the server was the trouble.
ExtDBFailure ClassifySqlState(std::string_view sqlState, std::int32_t native, ExtDBFamily family);
// A failed call's records together: transient when any record is (a server
// that shuts down gives its reason first, the broken link after it);
// rejected otherwise, also when there is no record at all.
ExtDBFailure ClassifyDiags(const std::vector<ExtDBDiag>& diags, ExtDBFamily family);

// The records of a handle, read before the handle is released (they go with
// it). At most `limit` of them.
std::vector<ExtDBDiag> ReadDiags(SQLSMALLINT handleType, SQLHANDLE handle, int limit = 8);
