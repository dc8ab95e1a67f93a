#include "extdb/failure.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <mutex>

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// SQLSTATEs that say nothing about the statement: retried on a new connection
// it may well succeed.
constexpr std::string_view kTransientStates[] = {
    "HYT00", // time-out expired: the statement time-out, a server that hangs
    "HYT01", // connection time-out expired
    "57P01", // admin_shutdown: the server stops (fast shutdown, a killed backend)
    "57P02", // crash_shutdown: another backend crashed and the server restarts
    "57P03", // cannot_connect_now: the server is starting or shutting down
    "57P05", // idle_session_timeout: the server closed an idle connection
    "57014", // query_canceled: what the driver's statement time-out ends in
    "40001", // serialization_failure: the transaction is to be tried again
    "40P01", // deadlock_detected: likewise
    "25006", // read_only_sql_transaction: a standby after a failover
    "HY117", // connection suspended by an unknown transaction state
};

// Classes of SQLSTATE that are all transient.
constexpr std::string_view kTransientClasses[] = {
    "08", // connection exception, 08S01 communication link failure among them
    "53", // insufficient resources: disk full, out of memory, too many connections
};

} // namespace

ExtDBFamily ExtDBFamilyOf(std::string_view dbmsName) {
    if (StartsWithNoCase(dbmsName, "PostgreSQL"))
        return ExtDBFamily::kPostgres;
    if (StartsWithNoCase(dbmsName, "SQLite"))
        return ExtDBFamily::kSqlite;
    if (StartsWithNoCase(dbmsName, "MariaDB") || StartsWithNoCase(dbmsName, "MySQL"))
        return ExtDBFamily::kMariaDB;
    return ExtDBFamily::kOther;
}

ExtDBFailure ClassifySqlState(std::string_view sqlState, std::int32_t native, ExtDBFamily family) {
    std::string state(sqlState);
    for (char& c : state)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (state.size() == 5) {
        for (std::string_view t : kTransientStates)
            if (state == t)
                return ExtDBFailure::kTransient;
        for (std::string_view c : kTransientClasses)
            if (state.compare(0, 2, c) == 0)
                return ExtDBFailure::kTransient;
    }
    switch (family) {
    case ExtDBFamily::kSqlite:
        // The driver gives the engine's result code: SQLITE_BUSY and
        // SQLITE_LOCKED, another connection holding the file.
        if (native == 5 || native == 6)
            return ExtDBFailure::kTransient;
        break;
    case ExtDBFamily::kMariaDB:
        // Lock wait time-out, deadlock, server gone away, connection lost,
        // server shutting down.
        if (native == 1205 || native == 1213 || native == 2006 || native == 2013 || native == 1053)
            return ExtDBFailure::kTransient;
        break;
    case ExtDBFamily::kPostgres:
    case ExtDBFamily::kOther:
        break;
    }
    return ExtDBFailure::kRejected;
}

ExtDBFailure ClassifyDiags(const std::vector<ExtDBDiag>& diags, ExtDBFamily family) {
    for (const ExtDBDiag& d : diags)
        if (ClassifySqlState(d.sqlState, d.native, family) == ExtDBFailure::kTransient)
            return ExtDBFailure::kTransient;
    return ExtDBFailure::kRejected;
}

bool MayBeConfiguration(const ExtDBDiag& diag, ExtDBFamily family) {
    const std::string_view state = diag.sqlState;
    if (state.size() == 5 && (state.compare(0, 2, "22") == 0 || state.compare(0, 2, "23") == 0))
        return false;
    switch (family) {
    case ExtDBFamily::kSqlite:
        // SQLITE_TOOBIG, SQLITE_CONSTRAINT, SQLITE_MISMATCH, SQLITE_RANGE.
        return diag.native != 18 && diag.native != 19 && diag.native != 20 && diag.native != 25;
    case ExtDBFamily::kMariaDB:
        // A CHECK constraint, a value out of range or too long, a bad date,
        // given under HY000 by some server versions.
        return diag.native != 4025 && diag.native != 3819 && diag.native != 1264 &&
               diag.native != 1406 && diag.native != 1292 && diag.native != 1048;
    case ExtDBFamily::kPostgres:
    case ExtDBFamily::kOther:
        break;
    }
    return true;
}

bool NamesMissingObject(const ExtDBDiag& diag) {
    // PostgreSQL's undefined table, column and schema; the ODBC states that
    // MariaDB's driver gives for a missing table and column. SQLite's driver
    // says it under HY000 only, with nothing that tells it apart.
    static constexpr std::string_view kMissing[] = {"42P01", "42703", "3F000", "42S02", "42S22"};
    return std::find(std::begin(kMissing), std::end(kMissing), diag.sqlState) != std::end(kMissing);
}

std::string NamedSqlState(const std::vector<ExtDBDiag>& diags, std::string_view fallback) {
    for (const ExtDBDiag& d : diags)
        if (!d.sqlState.empty())
            return d.sqlState;
    return std::string(fallback);
}

namespace {
thread_local ExtDBOutcome t_outcome;
thread_local bool t_retryScope = false;
thread_local ExtDBProbe t_probe = ExtDBProbe::kNone;
thread_local SampleWriteCounts t_sampleCounts;
std::mutex g_lastStateLock; // a leaf: nothing is taken under it
std::string g_lastState;
} // namespace

void NoteExtDBFailure(ExtDBFailure failure, std::string_view sqlState, bool reported,
                      std::string_view message) {
    if (failure == ExtDBFailure::kNone)
        return;
    // Transient over configuration over rejected: the most serious stays.
    const auto rank = [](ExtDBFailure f) {
        switch (f) {
        case ExtDBFailure::kTransient:
            return 3;
        case ExtDBFailure::kConfiguration:
            return 2;
        case ExtDBFailure::kRejected:
            return 1;
        case ExtDBFailure::kNone:
            break;
        }
        return 0;
    };
    if (rank(failure) >= rank(t_outcome.failure)) {
        t_outcome.failure = failure;
        t_outcome.message.assign(failure == ExtDBFailure::kConfiguration ? message
                                                                         : std::string_view());
    }
    t_outcome.unreported = t_outcome.unreported || !reported;
    // The latest SQLSTATE: what an operator looks for is what happens now.
    if (!sqlState.empty()) {
        t_outcome.sqlState.assign(sqlState);
        std::lock_guard<std::mutex> lock(g_lastStateLock);
        g_lastState.assign(sqlState);
    }
}

std::string LastExtDBSqlState() {
    std::lock_guard<std::mutex> lock(g_lastStateLock);
    return g_lastState;
}

SampleWriteCounts ThreadSampleWriteCounts() {
    return t_sampleCounts;
}

void CountSampleWrite(int written, int rejected, int unwritten) {
    t_sampleCounts.written += static_cast<std::uint64_t>(written);
    t_sampleCounts.rejected += static_cast<std::uint64_t>(rejected);
    t_sampleCounts.unwritten += static_cast<std::uint64_t>(unwritten);
}

bool ExtDBTransientNoted() {
    return t_outcome.failure == ExtDBFailure::kTransient ||
           t_outcome.failure == ExtDBFailure::kConfiguration;
}

ExtDBOutcome TakeExtDBOutcome() {
    ExtDBOutcome out = std::move(t_outcome);
    t_outcome = ExtDBOutcome();
    return out;
}

CExtDBRetryScope::CExtDBRetryScope() : m_outer(!t_retryScope) {
    t_retryScope = true;
}

CExtDBRetryScope::~CExtDBRetryScope() {
    if (m_outer)
        t_retryScope = false;
}

bool InExtDBRetryScope() {
    return t_retryScope;
}

CExtDBProbeScope::CExtDBProbeScope(ExtDBProbe probe) : m_outer(t_probe) {
    t_probe = probe;
}

CExtDBProbeScope::~CExtDBProbeScope() {
    t_probe = m_outer;
}

ExtDBProbe CurrentExtDBProbe() {
    return t_probe;
}
