/*
 * Opens SQLite databases, runs SQL and compiles statements, turning a failed SQLite call into text
 * in `error`. The returned smart pointers own their handles, while ExecSqlite and PrepareSqlite
 * borrow the raw `db`.
 */
#include "zurhost/sqlite_file.h"

namespace zurhost {

CSqliteFile OpenSqliteFile(const std::string& path, bool create, std::string& error) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Owned before `rc` is checked: SQLite usually hands out a handle even when opening fails, and
    // that one must be closed too.
    CSqliteFile file(db);
    if (rc != SQLITE_OK) {
        error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return nullptr;
    }
    // The plug-in's driver and the host base library may hold the same file.
    sqlite3_busy_timeout(db, 10000);
    return file;
}

bool ExecSqlite(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK)
        error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

CSqliteStatement PrepareSqlite(sqlite3* db, const std::string& sql, std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return nullptr;
    }
    // SQL that is empty or only a comment yields null here with `error` untouched.
    return CSqliteStatement(s);
}

} // namespace zurhost
