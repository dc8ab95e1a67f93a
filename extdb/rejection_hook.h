// Where a record that the database rejected for itself can go besides its
// report: store and forward keeps such records for repair and replay (the
// quarantine of the spool file). The statement paths only call the hooks;
// what they keep and where is the forwarding side's.
#pragma once

#include "host/records.h"
#include "platform/core/datetime.h"

#include <cstdint>
#include <string>

// The first diagnostic record of a reported rejection.
struct ExtDBRejection {
    std::string sqlState;
    std::int32_t native = 0;
    std::string message; // the database's own words
};

// The rejection the calling thread reported last (ReportSQLError keeps it).
const ExtDBRejection& LastReportedRejection();
void KeepReportedRejection(ExtDBRejection rejection);

struct RejectedSample {
    std::int32_t sensorId;
    zur::CDateTime time;
    float value;
    std::int32_t state;
    std::int32_t ts;
};

// Called on the thread whose statement was rejected, after its report; must
// not throw and takes no lock of the plug-in's but its own leaf locks.
using SampleRejectedHook = void (*)(const RejectedSample& sample, const ExtDBRejection& why);
using PhotoRejectedHook = void (*)(const PhotoRecord& photo, const ExtDBRejection& why);
// Null removes them. Set while no statement runs (start-up and shutdown).
void SetRejectionHooks(SampleRejectedHook sample, PhotoRejectedHook photo);
void CallSampleRejected(const RejectedSample& sample, const ExtDBRejection& why);
void CallPhotoRejected(const PhotoRecord& photo, const ExtDBRejection& why);
bool RejectionHooksSet();
