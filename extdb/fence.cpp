#include "extdb/fence.h"

#include "host/odbc_handles.h"
#include "host/zurbase.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How long a new connection waits for the server to let the session before
// it go. Ending a backend that waits for a lock takes a few milliseconds; one
// that does not go within this is stuck where a signal does not reach it, and
// the connection is given up for the outage's next attempt.
constexpr auto kGoneWait = 5s;
constexpr auto kGoneLook = 20ms;
// The statements of the fence read catalogues: a server that needs longer
// for them is as good as away.
constexpr int kStatementSeconds = 10;
// MariaDB tells its start time only as its uptime in whole seconds.
constexpr std::int64_t kServerStartSlack = 2;

struct CFenceState {
    // Taken under the database lock; only the keeper's spool lock is taken
    // under it.
    std::mutex lock;
    bool on = false;
    std::uint64_t generation = 0;
    ExtDBSessionText previous;
    std::function<void(const ExtDBSessionText&)> keep;
    // What has been said in the error log since fencing was turned on.
    bool saidImpossible = false, saidRefused = false, saidHidden = false, saidStuck = false;
};

CFenceState& State() {
    static CFenceState state;
    return state;
}

// Says `text` in the error log unless `said` is set already.
void SayOnce(bool CFenceState::*said, const std::string& text) {
    {
        CFenceState& s = State();
        std::lock_guard<std::mutex> lock(s.lock);
        if (s.*said)
            return;
        s.*said = true;
    }
    WriteErrorInfo(text);
}

struct Answer {
    bool ok = false;    // the statement ran and its row, if any, was read
    bool found = false; // a row came back
    std::vector<std::optional<std::string>> row;
    ExtDBDiag diag; // the first record of a failure
};

Answer Ask(SQLHDBC hdbc, const std::string& sql, SQLUSMALLINT columns) {
    Answer a;
    COdbcStmt stmt(hdbc);
    if (!stmt)
        return a;
    static_cast<void>(OdbcSetQueryTimeout(stmt.Get(), kStatementSeconds));
    const SQLRETURN rc = stmt.ExecDirect(sql);
    if (rc < 0) {
        const std::vector<ExtDBDiag> diags = ReadOdbcDiagnostics(SQL_HANDLE_STMT, stmt.Get());
        if (!diags.empty())
            a.diag = diags.front();
        return a;
    }
    if (columns == 0 || rc == SQL_NO_DATA) {
        a.ok = true;
        return a;
    }
    const SQLRETURN fetched = stmt.Fetch();
    if (fetched == SQL_NO_DATA) {
        a.ok = true;
        return a;
    }
    if (!SQL_SUCCEEDED(fetched))
        return a;
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        std::string value;
        bool isNull = false;
        if (!stmt.ColumnText(c, value, isNull))
            return a;
        a.row.push_back(isNull ? std::nullopt : std::optional<std::string>(value));
    }
    a.ok = a.found = true;
    return a;
}

struct Session {
    std::string kind; // "pg" or "mariadb"
    std::int64_t id = 0;
    std::string start; // seconds since 1970, as the server wrote them
    std::string user;  // the login, as the server names it (the rest of the text)
};

std::optional<Session> Parse(const ExtDBSessionText& text) {
    std::istringstream in(text);
    Session s;
    if (!(in >> s.kind >> s.id >> s.start) || s.id <= 0)
        return std::nullopt;
    in.get();
    std::getline(in, s.user);
    return s;
}

// The numbers only come from the server or from our own spool; a start that
// is no plain decimal number is not put into a statement.
bool IsDecimal(const std::string& text) {
    if (text.empty())
        return false;
    bool point = false;
    for (char c : text) {
        if (c == '.' && !point)
            point = true;
        else if (c < '0' || c > '9')
            return false;
    }
    return true;
}

const char* KindOf(ExtDBFamily family) {
    switch (family) {
    case ExtDBFamily::kPostgres:
        return "pg";
    case ExtDBFamily::kMariaDB:
        return "mariadb";
    default:
        return nullptr;
    }
}

constexpr const char* kPgSelf =
    "SELECT pg_backend_pid(), extract(epoch FROM backend_start)::text, usename FROM "
    "pg_stat_activity WHERE pid = pg_backend_pid()";
constexpr const char* kMariaServerStart =
    "SELECT CONNECTION_ID(), CAST(UNIX_TIMESTAMP() - VARIABLE_VALUE AS SIGNED), "
    "SUBSTRING_INDEX(CURRENT_USER(), '@', 1) FROM information_schema.GLOBAL_STATUS WHERE "
    "VARIABLE_NAME = 'UPTIME'";

enum class Fenced { kGone, kRefused, kHidden, kStuck, kFailed };

// Waits until `stillThere` answers no row; kFailed when a look fails.
Fenced AwaitGone(SQLHDBC hdbc, const std::string& stillThere) {
    const auto until = std::chrono::steady_clock::now() + kGoneWait;
    for (;;) {
        const Answer a = Ask(hdbc, stillThere, 1);
        if (!a.ok)
            return Fenced::kFailed;
        if (!a.found)
            return Fenced::kGone;
        if (std::chrono::steady_clock::now() >= until)
            return Fenced::kStuck;
        std::this_thread::sleep_for(kGoneLook);
    }
}

Fenced FencePostgres(SQLHDBC hdbc, const Session& old) {
    const std::string pid = std::to_string(old.id);
    // A pid the server gave again to a later backend has another start; a
    // backend of another role may not show its start to us.
    const std::string look = "SELECT CASE WHEN backend_start IS NULL THEN 1 ELSE 0 END FROM "
                             "pg_stat_activity WHERE pid = " +
                             pid +
                             " AND (backend_start IS NULL OR extract(epoch FROM "
                             "backend_start) = " +
                             old.start + ")";
    const Answer seen = Ask(hdbc, look, 1);
    if (!seen.ok)
        return Fenced::kFailed;
    if (!seen.found)
        return Fenced::kGone;
    if (!seen.row[0] || *seen.row[0] != "0")
        return Fenced::kHidden;
    const Answer ended = Ask(hdbc, "SELECT pg_terminate_backend(" + pid + ")", 1);
    if (!ended.ok)
        return ended.diag.sqlState == "42501" ? Fenced::kRefused : Fenced::kFailed;
    return AwaitGone(hdbc, look);
}

Fenced FenceMariaDB(SQLHDBC hdbc, const Session& old) {
    const Answer now = Ask(hdbc, kMariaServerStart, 3);
    if (!now.ok || !now.found || !now.row[1])
        return Fenced::kFailed;
    // Connection ids start again at 1 with the server: a session of an
    // earlier server is gone with it.
    if (std::llabs(std::atoll(now.row[1]->c_str()) - std::atoll(old.start.c_str())) >
        kServerStartSlack)
        return Fenced::kGone;
    const std::string id = std::to_string(old.id);
    // Without the PROCESS right a user sees its own sessions only: those are
    // the ones it can end, too.
    const std::string look = "SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id;
    const Answer seen = Ask(hdbc, look, 1);
    if (!seen.ok)
        return Fenced::kFailed;
    if (!seen.found) {
        if (!now.row[2] || *now.row[2] == old.user)
            return Fenced::kGone;
        // Another login's session shows only to a holder of PROCESS.
        const Answer right = Ask(hdbc,
                                 "SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES WHERE "
                                 "PRIVILEGE_TYPE = 'PROCESS'",
                                 1);
        return right.found && right.row[0] && *right.row[0] != "0" ? Fenced::kGone
                                                                   : Fenced::kHidden;
    }
    const Answer ended = Ask(hdbc, "KILL CONNECTION " + id, 0);
    if (!ended.ok) {
        // ER_NO_SUCH_THREAD: it went meanwhile; ER_KILL_DENIED_ERROR: not ours.
        if (ended.diag.native == 1094)
            return Fenced::kGone;
        return ended.diag.native == 1095 ? Fenced::kRefused : Fenced::kFailed;
    }
    return AwaitGone(hdbc, look);
}

std::string Grant(const Session& old) {
    return old.kind == "pg" ? "grant the plug-in's role the role pg_signal_backend, or let every "
                              "connection use the same role"
                            : "grant the plug-in's user CONNECTION ADMIN and PROCESS, or let "
                              "every connection use the same user";
}

} // namespace

ExtDBFamily ExtDBFamilyOfConnection(SQLHDBC hdbc) {
    char name[128] = {0};
    SQLSMALLINT length = 0;
    if (hdbc == SQL_NULL_HDBC ||
        !SQL_SUCCEEDED(SQLGetInfo(hdbc, SQL_DBMS_NAME, name, sizeof name, &length)))
        return ExtDBFamily::kOther;
    return ExtDBFamilyOf(name);
}

std::uint64_t EnableExtDBFencing(const ExtDBSessionText& previous,
                                 std::function<void(const ExtDBSessionText&)> keep) {
    CFenceState& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    s.on = true;
    ++s.generation;
    s.previous = previous;
    s.keep = std::move(keep);
    s.saidImpossible = s.saidRefused = s.saidHidden = s.saidStuck = false;
    return s.generation;
}

void DisableExtDBFencing(std::uint64_t enabled) {
    CFenceState& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    if (enabled != s.generation)
        return;
    s.on = false;
    s.previous.clear();
    s.keep = nullptr;
}

ExtDBSessionText ReadExtDBSession(SQLHDBC hdbc) {
    const ExtDBFamily family = ExtDBFamilyOfConnection(hdbc);
    const char* kind = KindOf(family);
    if (!kind)
        return {};
    const Answer a = Ask(hdbc, family == ExtDBFamily::kPostgres ? kPgSelf : kMariaServerStart, 3);
    if (!a.ok || !a.found || !a.row[0] || !a.row[1] || !IsDecimal(*a.row[1]))
        return {};
    return std::string(kind) + " " + *a.row[0] + " " + *a.row[1] + " " + a.row[2].value_or("");
}

bool FenceExtDBSession(SQLHDBC hdbc) {
    ExtDBSessionText previous;
    {
        CFenceState& s = State();
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.on)
            return true;
        previous = s.previous;
    }
    const ExtDBFamily family = ExtDBFamilyOfConnection(hdbc);
    if (family == ExtDBFamily::kSqlite)
        return true;
    const char* kind = KindOf(family);
    if (!kind) {
        SayOnce(&CFenceState::saidImpossible,
                "KESTO: the KESTO database's server gives no way to end an earlier session of "
                "the plug-in: a statement whose connection broke may still commit after its "
                "samples were written again, and write them twice where RTSQ has no unique "
                "key\n");
        return true;
    }
    const std::optional<Session> old = Parse(previous);
    if (old && old->kind == kind && IsDecimal(old->start)) {
        const Fenced fenced =
            old->kind == "pg" ? FencePostgres(hdbc, *old) : FenceMariaDB(hdbc, *old);
        const std::string who = "the earlier session " + std::to_string(old->id);
        switch (fenced) {
        case Fenced::kGone:
            break;
        case Fenced::kRefused:
            SayOnce(&CFenceState::saidRefused,
                    "KESTO: " + who +
                        " of the KESTO database may not be ended by the plug-in's login: a "
                        "statement of it that still runs may write its samples a second time; " +
                        Grant(*old) + "\n");
            break;
        case Fenced::kHidden:
            SayOnce(&CFenceState::saidHidden,
                    "KESTO: " + who +
                        " of the KESTO database belongs to another login and cannot be told "
                        "from a later one: it is not ended; " +
                        Grant(*old) + "\n");
            break;
        case Fenced::kStuck:
            SayOnce(&CFenceState::saidStuck,
                    "KESTO: " + who +
                        " of the KESTO database was told to end and is still there; nothing is "
                        "written until it has gone\n");
            return false;
        case Fenced::kFailed:
            return false;
        }
    }
    const ExtDBSessionText current = ReadExtDBSession(hdbc);
    if (current.empty())
        return false;
    CFenceState& s = State();
    // The keeper is called under the lock, so that turning fencing off waits
    // for it: its spool goes with the run that turned it on.
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.on)
        return true;
    s.previous = current;
    if (s.keep)
        s.keep(current);
    return true;
}
