// A numbered sample stream and its check against RTSQ, for the suites that
// push one through faults and failovers: sample n is sensor
// kStreamSensorBase + n at a time n seconds after the stream's epoch, value
// n % 1000 / 2, ts n; a row of RTSQ holds it when its key is there with the
// sample's value.
#pragma once

#include "host/records.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestotest {

constexpr std::int32_t kStreamSensorBase = 1'000'000;
SampleRecord StreamSample(std::int64_t n);
std::string StreamTimeText(std::int64_t n);

// Rows of RTSQ: (SENID, TIME text) -> FACTV text.
using RowKey = std::pair<std::int32_t, std::string>;
using StreamRows = std::map<RowKey, std::string>;

struct CStreamCheck {
    std::size_t handed = 0, held = 0;
    std::vector<std::int64_t> missing; // numbers handed over and not in the rows
    std::vector<std::string> wrong;    // "n holds VALUE": there with another value
    // Rows that no handed-over sample explains (the rows given, less those held).
    std::size_t unexplained = 0;
};

// The query of the rows of sensors fromSensor .. toSensor - 1 on
// PostgreSQL, and its answer as `psql -At` prints it (SENID|TIME|FACTV a
// line) read into rows.
std::string PgStreamRowsQuery(std::int32_t fromSensor, std::int32_t toSensor);
StreamRows ParsePsqlRows(const std::string& text);

// Samples first .. first + count - 1 against the rows, added to `check`.
void CheckStreamPart(std::int64_t first, std::int64_t count, const StreamRows& rows,
                     CStreamCheck& check);

// Every batch (anything with `first` and `count`) handed over.
template <class Batches> CStreamCheck CheckStream(const Batches& batches, const StreamRows& rows) {
    CStreamCheck check;
    for (const auto& b : batches)
        CheckStreamPart(b.first, b.count, rows, check);
    check.unexplained = rows.size() - check.held;
    return check;
}

} // namespace kestotest
