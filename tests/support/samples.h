// Host-side sample batches for the tests: records owned by the test, as the
// host owns them.
#pragma once

#include "host/records.h"

#include <memory>
#include <vector>

namespace kestotest {

inline SampleRecord MakeSample(std::int32_t sensorId, const zur::CDateTime& time, float value,
                               std::int32_t state = 0, std::int32_t ts = 0) {
    SampleRecord r{};
    r.sensorId = sensorId;
    r.time = time;
    r.value = value;
    r.state = state;
    r.ts = ts;
    return r;
}

class CHostBatch {
public:
    explicit CHostBatch(std::vector<SampleRecord> records) : m_records(std::move(records)) {
        for (auto& r : m_records)
            m_batch.samples.Add(&r);
    }
    SampleBatch* Get() { return &m_batch; }
    std::vector<SampleRecord>& Records() { return m_records; }

private:
    std::vector<SampleRecord> m_records;
    SampleBatch m_batch;
};

} // namespace kestotest
