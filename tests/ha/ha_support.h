// What the HA suites share: the test command's PostgreSQL primary and
// standby (tools/lib/pg-ha.sh) driven from outside as a failover manager
// drives them, statements on whichever node is primary now, and the reading
// back of RTSQ and of the audit of every write.
#pragma once

#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hatest {

using faulttest::Clock;
using faulttest::RowKey;
using faulttest::WallNow;

// The two-host data source and its login.
kestotest::DsnInfo HaDsn();
// The settings file for it, `extra` lines added to [DATABASE].
std::string HaSettingsFile(const std::string& extra = "");

// The figures a step of pg-ha.sh prints as "name=ms".
struct CStepResult {
    std::string output;
    std::map<std::string, long> ms;
};

class CHaPair {
public:
    // failover, rejoin, heal, "standby stop", "standby start", primary.
    // Fails the test when the step does.
    static CStepResult Step(const std::string& step);
    // One statement on the primary (or the standby) as superuser; rows as
    // "a|b" lines. Fails the test on an error.
    static std::string Psql(const std::string& sql, bool standby = false);
    static std::string PrimaryAddress();
};

// Whatever a test did to the pair, once the guard is gone both nodes run
// and the primary has its synchronous standby.
class CHaGuard {
public:
    CHaGuard() = default;
    ~CHaGuard();
    CHaGuard(const CHaGuard&) = delete;
    CHaGuard& operator=(const CHaGuard&) = delete;
};

// Drops and creates the KESTO tables through the two-host data source, and
// the audit: every write of a row of RTSQ leaves a line in RTSQ_WRITES with
// the address of the server that took it and when.
void ResetTablesWithAudit();

std::map<RowKey, std::string> RtsqRows(std::int32_t fromSensor, std::int32_t toSensor);
// (SENID TIME operations) of every row written more than once.
std::vector<std::string> RepeatedWrites();
// When the first write of a row of [fromSensor, toSensor) that the server at
// `address` took was committed, in seconds of the wall clock; 0 when it took
// none.
double FirstWriteOn(const std::string& address, std::int32_t fromSensor, std::int32_t toSensor);
// SENID -> when it was first written (seconds of the wall clock).
std::map<std::int32_t, double> WriteTimes(std::int32_t fromSensor, std::int32_t toSensor);

} // namespace hatest
