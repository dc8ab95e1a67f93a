// What the forwarding worker does with one sample, the same on every path
// it takes (the queue's copies one by one or in chunks, a store and forward
// unit): whether it is left out, how it is written on its own, and what it
// becomes for the batched writer.
#pragma once

#include "extdb/batch_writer.h"
#include "extdb/extdb.h"
#include "extdb/truncate.h"
#include "forward/state_class.h"
#include "host/records.h"
#include "settings/settings.h"

// Left out: an abnormal sample while SAVEDATA asks for the normal ones only.
inline bool IsFilteredOut(const SampleRecord& r) {
    return IsAbnormalState(r.state) && g_saveAbnormal.load() == 0;
}

// Writes the sample with the per-sample statements. False when memory ran
// out while they were built: the sample is lost like one the database
// rejects, and the next follows.
inline bool SaveSample(const SampleRecord& r) {
    try {
        SaveRTSQ(r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts);
        return true;
    } catch (...) {
        return false;
    }
}

inline BatchSample ToBatchSample(const SampleRecord& r) {
    return BatchSample{r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state, r.ts};
}
