// The host's own SQLite files (the embedded KESTO database when it is made,
// the local store when the demonstration fills it), opened directly.
#pragma once

#include <memory>
#include <sqlite3.h>
#include <string>

namespace zurhost {

struct CSqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using CSqliteFile = std::unique_ptr<sqlite3, CSqliteCloser>;

struct CSqliteFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using CSqliteStatement = std::unique_ptr<sqlite3_stmt, CSqliteFinalizer>;

// Null with `error` when the file cannot be opened (or made, with `create`).
CSqliteFile OpenSqliteFile(const std::string& path, bool create, std::string& error);
bool ExecSqlite(sqlite3* db, const std::string& sql, std::string& error);
CSqliteStatement PrepareSqlite(sqlite3* db, const std::string& sql, std::string& error);

} // namespace zurhost
