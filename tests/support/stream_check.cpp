/*
 * Makes a reproducible run of samples and compares it with rows read back from PostgreSQL. The
 * caller runs the query text, gives the psql output to the parser and gets a map keyed by sensor
 * and time text. The check rebuilds each sample from its number alone and looks it up, so query
 * and sample must spell a time the same way.
 */
#include "tests/support/stream_check.h"

#include "tests/support/samples.h"

#include <cstdlib>
#include <sstream>

namespace kestotest {

namespace {
const zur::CDateTime kStreamEpoch = zur::CDateTime::FromParts(2024, 1, 1, 0, 0, 0);
}

SampleRecord StreamSample(std::int64_t n) {
    // The value repeats every 1000 samples: n = 1003 gives 3 * 0.5 = 1.5. Halves are exact in
    // binary, which lets the check compare with !=.
    return MakeSample(kStreamSensorBase + static_cast<std::int32_t>(n),
                      zur::CDateTime::FromSeconds(kStreamEpoch.ToSeconds() + n),
                      static_cast<float>(n % 1000) * 0.5f, 0, static_cast<std::int32_t>(n));
}

std::string StreamTimeText(std::int64_t n) {
    return zur::CDateTime::FromSeconds(kStreamEpoch.ToSeconds() + n).Format("%Y-%m-%d %H:%M:%S");
}

std::string PgStreamRowsQuery(std::int32_t fromSensor, std::int32_t toSensor) {
    return "SELECT senid, to_char(time, 'YYYY-MM-DD HH24:MI:SS'), factv FROM rtsq WHERE senid >= " +
           std::to_string(fromSensor) + " AND senid < " + std::to_string(toSensor);
}

StreamRows ParsePsqlRows(const std::string& text) {
    StreamRows rows;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find('|'), b = line.rfind('|');
        // Both searches meet when a line has a single separator; such a line is no row.
        if (a == std::string::npos || a == b)
            continue;
        rows[{std::atoi(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1)}] =
            line.substr(b + 1);
    }
    return rows;
}

void CheckStreamPart(std::int64_t first, std::int64_t count, const StreamRows& rows,
                     CStreamCheck& check) {
    for (std::int64_t n = first; n < first + count; ++n) {
        const SampleRecord s = StreamSample(n);
        ++check.handed;
        const auto it = rows.find({s.sensorId, StreamTimeText(n)});
        if (it == rows.end()) {
            check.missing.push_back(n);
            continue;
        }
        // A key that is present counts as held even when its value turns out wrong.
        ++check.held;
        if (std::strtod(it->second.c_str(), nullptr) != static_cast<double>(s.value))
            check.wrong.push_back(std::to_string(n) + " holds " + it->second);
    }
}

} // namespace kestotest
