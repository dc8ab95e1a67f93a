// What kind of failure a statement met: the database refused the statement
// itself, or the database could not be reached or talked to at that moment.
// Only the second is worth trying again; the first would fail the same way
// for ever.
#pragma once

#include "host/odbc_handles.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ExtDBFailure {
    kNone,      // the statement ran
    kRejected,  // reported; trying again cannot help
    kTransient, // no connection, a broken one, a time-out or a shutting-down server
    // Refused, and a statement that writes no row but needs the same table,
    // columns and rights is refused too: the database is set up so that no
    // record can be written (a right revoked, the table renamed, a column
    // changed). Only ever noted under a retry scope, and waited out there
    // like a transient failure; the record itself is not to blame.
    kConfiguration,
};

// One diagnostic record of a failed handle, as the handle layer reads it
// (ReadOdbcDiagnostics): read before the handle is released, which takes
// the records with it.
using ExtDBDiag = OdbcDiagRecord;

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

// Whether a rejection may be the database's set-up rather than the record's:
// anything but the classes that speak of the values themselves (22 data
// exception, 23 integrity constraint, and the engine codes that SQLite and
// MariaDB give for the same under a general SQLSTATE). Only such a rejection
// is worth a probe statement (see CExtDBProbeScope).
bool MayBeConfiguration(const ExtDBDiag& diag, ExtDBFamily family);
// Whether a rejection says that a table, a column or a schema is not there.
// That is never the record's fault, also when the probe run after it passes:
// the set-up was mended in between (a table renamed back), and the record is
// to be tried again, not kept as refused.
bool NamesMissingObject(const ExtDBDiag& diag);

// The first SQLSTATE the records name, `fallback` when none names one: what
// a failure is noted (and an outage reported) as.
std::string NamedSqlState(const std::vector<ExtDBDiag>& diags, std::string_view fallback = "");

// What the calling thread's statements met since it last took the outcome:
// the most serious failure (transient over rejected) and its SQLSTATE. The
// statement paths note every failure here, whether or not they report it;
// the forwarding worker takes it after each sample or chunk.
struct ExtDBOutcome {
    ExtDBFailure failure = ExtDBFailure::kNone;
    std::string sqlState;
    // The database's message of a configuration failure (what an operator
    // has to mend); empty otherwise.
    std::string message;
    // A failure that went to no report: the statement was dropped for want
    // of a connection, or held back by a retry scope.
    bool unreported = false;
};
void NoteExtDBFailure(ExtDBFailure failure, std::string_view sqlState, bool reported,
                      std::string_view message = {});
// Whether a failure worth waiting out was noted since the last take: a
// transient one, or (under a retry scope only) a configuration failure.
bool ExtDBTransientNoted();
ExtDBOutcome TakeExtDBOutcome();
// The SQLSTATE an open failure counts as: the host library reports the
// driver's own diagnostics to the error log and keeps none.
constexpr const char* kOpenFailedState = "08001";

// While one lives on the calling thread (the forwarding worker with store and
// forward on), a transient failure there is noted but not reported: the
// sample stays queued and the outage is reported once, by the worker. Any
// other failure is reported exactly as without it.
class CExtDBRetryScope {
public:
    CExtDBRetryScope();
    ~CExtDBRetryScope();
    CExtDBRetryScope(const CExtDBRetryScope&) = delete;
    CExtDBRetryScope& operator=(const CExtDBRetryScope&) = delete;

private:
    bool m_outer;
};
bool InExtDBRetryScope();

// The probe statements: each writes or reads no row, and needs what every
// record's statement of its kind needs (the table, its columns, the right).
enum class ExtDBProbe {
    kNone,
    kRtsqQuery,
    kRtsqInsert,
    kRtsqUpdate,
    kCamimgsQuery,
    kCamimgsInsert,
    kCamimgsUpdate,
};
// While one lives on the calling thread under a retry scope, a rejection
// that MayBeConfiguration admits runs the probe of its kind before it is
// reported: refused too, the rejection is a configuration failure, noted and
// not reported; answered, it is the record's own and reported as ever,
// unless it named a missing object (NamesMissingObject).
// Outside a retry scope nothing changes.
class CExtDBProbeScope {
public:
    explicit CExtDBProbeScope(ExtDBProbe probe);
    ~CExtDBProbeScope();
    CExtDBProbeScope(const CExtDBProbeScope&) = delete;
    CExtDBProbeScope& operator=(const CExtDBProbeScope&) = delete;

private:
    ExtDBProbe m_outer;
};
ExtDBProbe CurrentExtDBProbe();

// Connections the plug-in has opened since it was loaded.
std::uint64_t ExtDBOpenCount();

// The SQLSTATE of the last failed statement of any thread (empty: none yet).
std::string LastExtDBSqlState();

// What SaveRTSQ did with the samples of the calling thread, counted since
// the thread began: the write ran, the database rejected it (or the sample
// was refused before any statement), or it was dropped for want of a
// connection. A sample held back by a retry scope is in none of them.
struct SampleWriteCounts {
    std::uint64_t written = 0, rejected = 0, unwritten = 0;
};
SampleWriteCounts ThreadSampleWriteCounts();
void CountSampleWrite(int written, int rejected, int unwritten);
