// Records that cross between the host and its plug-ins.
//
// Offsets follow the host's 32-bit layout wherever the field types allow it on
// 64-bit Linux, and are asserted below. Where a pointer or a string of the
// platform is involved the 32-bit offset cannot hold (a pointer is 8 bytes and
// 8-aligned here), so the fields keep their order and the rest shifts:
// SampleBatch (pointer array and string), StationRecord (name), PhotoRecord.
#pragma once

#include "platform/core/collections.h"
#include "platform/core/datetime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Object kinds of the host's local object store.
constexpr std::int32_t kObjKindStation = 4;
constexpr std::int32_t kObjKindRTUType = 9;
constexpr std::int32_t kObjKindHistorySample = 11;
constexpr std::int32_t kObjKindSensorDef = 12;

// Every object of the store starts with this 4-byte header.
struct CDBObj {
    std::int32_t m_objKind;
};

// One real-time sample: 48 bytes, copied whole by whoever keeps it.
struct SampleRecord {
    std::uint8_t header[20];
    zur::CDateTime time;
    std::int32_t ts;
    float value;
    std::int32_t state;
    std::int32_t sensorId;
};
static_assert(sizeof(SampleRecord) == 48);
static_assert(offsetof(SampleRecord, time) == 20);
static_assert(offsetof(SampleRecord, ts) == 32);
static_assert(offsetof(SampleRecord, value) == 36);
static_assert(offsetof(SampleRecord, state) == 40);
static_assert(offsetof(SampleRecord, sensorId) == 44);

// A batch of real-time samples as the host hands it over; `samples` holds
// SampleRecord addresses that the host owns.
struct SampleBatch {
    zur::CPtrArray samples;
    std::int32_t value20 = 0;
    std::int32_t value24 = 0;
    zur::CDateTime batchTime;
    std::int32_t unused40 = 0;
    std::string text44;
};

// One camera photograph, handed over by value.
struct PhotoRecord {
    std::string imgUrl;
    std::int32_t camId = 0;
    zur::CDateTime imgTime;
};

// Object kind 4.
struct StationRecord {
    CDBObj header;
    std::int32_t id;
    std::int32_t reserved8;
    std::string name;
};
static_assert(offsetof(StationRecord, id) == 4);

// Object kind 11.
struct HistorySampleRecord {
    CDBObj header;
    std::int32_t sensorDefId;
    zur::CDateTime time;
    std::int32_t ts;
    std::uint8_t reserved24[20];
    float value;
    std::int32_t state;
};
static_assert(offsetof(HistorySampleRecord, sensorDefId) == 4);
static_assert(offsetof(HistorySampleRecord, time) == 8);
static_assert(offsetof(HistorySampleRecord, ts) == 20);
static_assert(offsetof(HistorySampleRecord, value) == 44);
static_assert(offsetof(HistorySampleRecord, state) == 48);

// A sensor definition; plug-ins read the sensor number.
struct CSensorDef {
    CDBObj header;
    std::int32_t id;
    std::int32_t rtuId;
    std::uint8_t reserved12[52];
    std::int32_t sensorNo;
    std::string name;
};
static_assert(offsetof(CSensorDef, sensorNo) == 64);

// A station type (object kind 9).
struct CRTUType {
    CRTUType() : header{kObjKindRTUType} {}
    CDBObj header;
    std::int32_t m_typeNo = 0;
    std::string m_typeName;
};

// An array of store objects; DestroyObA releases what it holds.
class CObArray {
public:
    CObArray() = default;
    CObArray(const CObArray&) = delete;
    CObArray& operator=(const CObArray&) = delete;
    ~CObArray();
    std::int32_t GetSize() const { return static_cast<std::int32_t>(m_objects.size()); }
    CDBObj* GetAt(std::int32_t i) const { return m_objects[static_cast<std::size_t>(i)]; }
    void Add(CDBObj* obj) { m_objects.push_back(obj); }
    // Releases every object and empties the array.
    void DestroyAll();

private:
    std::vector<CDBObj*> m_objects;
};
