/*
 * Drives a PostgreSQL primary and standby through a shell script and reads RTSQ and its write
 * audit back with psql. Commands are built by Script(); the row and audit readers go through Psql,
 * which asks the primary unless told otherwise. ResetTablesWithAudit comes before any reading of
 * the audit, and a CHaGuard restores the pair at the end of a test.
 */
#include "tests/ha/ha_support.h"

#include "tests/support/shell_text.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>

namespace hatest {

using kestotest::ShellQuote;
using kestotest::Trim;

namespace {

// The directory is put after the first word, so "standby stop" runs as the script with standby,
// the directory, then stop.
std::string Script(const std::string& step) {
    return kestotest::RequireEnv("KESTO_TEST_HA_SCRIPT") + " " + step.substr(0, step.find(' ')) +
           " " + kestotest::RequireEnv("KESTO_TEST_HA_DIR") +
           (step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ')));
}

} // namespace

kestotest::DsnInfo HaDsn() {
    return {kestotest::RequireEnv("KESTO_TEST_HA_DSN"), kestotest::RequireEnv("KESTO_TEST_HA_USER"),
            kestotest::RequireEnv("KESTO_TEST_HA_PASSWORD")};
}

std::string HaSettingsFile(const std::string& extra) {
    const kestotest::DsnInfo ha = HaDsn();
    return "[DATABASE]\nSOURCENAME=" + ha.dsn + "\nUSER=" + ha.user + "\nPASSWORD=" + ha.password +
           "\n" + extra;
}

// A non-zero exit is recorded as a failure, yet the output is still parsed and printed. Only names
// ending in _ms are kept, suffix included.
CStepResult CHaPair::Step(const std::string& step) {
    const faulttest::CommandResult r = faulttest::RunCommand(Script(step));
    EXPECT_EQ(r.status, 0) << "pg-ha.sh " << step << ": " << r.output;
    CStepResult result{r.output, {}};
    static const std::regex figure(R"(([a-z_]+_ms)=(\d+))");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), figure);
         it != std::sregex_iterator(); ++it)
        result.ms[(*it)[1].str()] = std::atol((*it)[2].str().c_str());
    std::printf("[ha] %s", r.output.c_str());
    std::fflush(stdout);
    return result;
}

std::string CHaPair::Psql(const std::string& sql, bool standby) {
    const faulttest::CommandResult r =
        faulttest::RunCommand(Script(std::string("psql ") + (standby ? "standby" : "primary")) +
                              " -Atc " + ShellQuote(sql));
    EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
    return Trim(r.output);
}

std::string CHaPair::PrimaryAddress() {
    return Trim(faulttest::RunCommand(Script("primary")).output);
}

// Healing in the destructor covers tests that a failed ASSERT ends early.
CHaGuard::~CHaGuard() {
    CHaPair::Step("heal");
}

// The tables come first, because the audit watches the RTSQ that the reset has just created.
void ResetTablesWithAudit() {
    kestotest::ResetKestoTablesOn(HaDsn(), kestotest::Backend::Postgres);
    faulttest::InstallWriteAudit(HaDsn());
}

std::map<RowKey, std::string> RtsqRows(std::int32_t fromSensor, std::int32_t toSensor) {
    return kestotest::ParsePsqlRows(
        CHaPair::Psql(kestotest::PgStreamRowsQuery(fromSensor, toSensor)));
}

// A row is reported for two or more writes, or for a lone one that is not an INSERT. An insert on
// one node and an update on another give one line with both as op@node, joined by a comma.
std::vector<std::string> RepeatedWrites() {
    return kestotest::PsqlLines(CHaPair::Psql(
        "SELECT senid || ' ' || time || ' ' || string_agg(op || '@' || node, ',') FROM "
        "rtsq_writes GROUP BY senid, time HAVING count(*) > 1 OR bool_or(op <> 'INSERT') ORDER "
        "BY senid"));
}

// The time is that of the commit, taken from the transaction that made the audit line, so the
// server must have track_commit_timestamp on. With no matching line min() is null, and coalesce
// turns that into 0.
double FirstWriteOn(const std::string& address, std::int32_t fromSensor, std::int32_t toSensor) {
    return std::atof(CHaPair::Psql("SELECT coalesce(extract(epoch FROM "
                                   "min(pg_xact_commit_timestamp(xmin))), 0) FROM "
                                   "rtsq_writes WHERE node = '" +
                                   address + "' AND senid >= " + std::to_string(fromSensor) +
                                   " AND senid < " + std::to_string(toSensor))
                         .c_str());
}

std::map<std::int32_t, double> WriteTimes(std::int32_t fromSensor, std::int32_t toSensor) {
    return kestotest::PsqlFigures(CHaPair::Psql(faulttest::WriteTimesQuery(fromSensor, toSensor)));
}

} // namespace hatest
