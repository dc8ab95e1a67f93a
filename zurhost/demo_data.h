// The demonstration's installation: stations on a transmission line, their
// sensors and a few days of history in the host's local store, and the
// stations that the KESTO database lists in RTUNODE.
#pragma once

#include "platform/core/datetime.h"
#include "zurhost/kesto_db.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zurhost {

struct CDemoSensor {
    std::int32_t defId;    // SENSORDEF.ID in the local store
    std::int32_t sensorNo; // the number KESTO knows it by (RTSQ.SENID)
    int kind;              // index into the demonstration's measurement kinds
    std::string name;
};

struct CDemoStation {
    std::int32_t id;
    std::string name;
    bool inRtuNode; // listed in the KESTO database's RTUNODE
    std::vector<CDemoSensor> sensors;
};

// Station i (1-based) has id 100 + i; its sensor k has definition id
// id * 100 + k and sensor number i * 1000 + k. Every other station, the
// first included, is listed in RTUNODE.
std::vector<CDemoStation> DemoLayout(int stations, int sensorsPerStation);

// A plausible reading of the kind at the time (seconds since 1899-12-30),
// to one decimal: a daily swing and a little noise.
float DemoValue(int kind, std::int64_t seconds, std::int32_t sensorNo);

struct CSeedReport {
    int stationsAdded = 0, sensorsAdded = 0;
    long long historyAdded = 0;
};

constexpr int kHistoryDays = 3;
constexpr int kHistoryStepSeconds = 600;

// Adds to the local store whatever of the layout it lacks, in one
// transaction: stations, sensor definitions, and for each new sensor the
// history of the last kHistoryDays days up to `now`.
bool SeedLocalStore(const std::string& storePath, const std::vector<CDemoStation>& layout,
                    const zur::CDateTime& now, CSeedReport& report, std::string& error);

// Lists the stations marked for RTUNODE there, where they are missing.
bool SeedRtuNode(CKestoReader& db, const std::vector<CDemoStation>& layout, int& added,
                 std::string& error);

} // namespace zurhost
