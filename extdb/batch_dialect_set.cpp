// The rows of a chunk and the set statements of the server databases.
#include "extdb/batch_dialect.h"

#include "extdb/extdb.h"

#include <cmath>
#include <unordered_map>

namespace {

// The VALUES rows (SENID,TIME,FACTV,CYCLE,STATE,TS). Each value is written
// as the per-sample statements write it, so the server converts the same
// text into the same stored value.
std::string ValuesList(const std::vector<BatchRow>& rows) {
    std::string out;
    out.reserve(rows.size() * 72);
    for (const BatchRow& r : rows) {
        if (!out.empty())
            out += ',';
        out += '(';
        out += std::to_string(r.sensorId);
        out += ',';
        out += r.timeEscape;
        out += ',';
        out += r.valueText;
        out += ',';
        out += std::to_string(r.cycle);
        out += ',';
        out += std::to_string(r.state);
        out += ',';
        out += std::to_string(r.ts);
        out += ')';
    }
    return out;
}

// The rows as v(SENID,TIME,FACTV,CYCLE,STATE,TS).
std::string ValuesTable(const std::vector<BatchRow>& rows) {
    return "WITH v(SENID,TIME,FACTV,CYCLE,STATE,TS) AS (VALUES " + ValuesList(rows) + ")";
}

constexpr const char* kInsertColumns = " (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) ";
constexpr const char* kInsertValues = "SELECT v.SENID,v.TIME,0,v.FACTV,v.CYCLE,v.STATE,v.TS FROM ";

} // namespace

std::vector<BatchRow> MergeChunk(const BatchSample* samples, std::size_t count) {
    std::vector<BatchRow> rows;
    rows.reserve(count);
    // Keyed by the time's text: two times within one second are one row to
    // the per-sample statements as well.
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const BatchSample& s = samples[i];
        if (!s.time.IsValid() || !std::isfinite(s.value))
            continue;
        std::string escape = TimeText(s.time);
        std::string key = std::to_string(s.sensorId) + ' ' + escape;
        const auto [it, added] = at.try_emplace(std::move(key), rows.size());
        if (!added) {
            BatchRow& row = rows[it->second];
            row.valueText = BatchValueText(s.value);
            row.state = s.state;
            row.ts = s.ts;
            continue;
        }
        rows.push_back(BatchRow{s.sensorId, std::move(escape), BatchValueText(s.value), s.cycle,
                                s.state, s.ts});
    }
    return rows;
}

std::string PostgresChunkText(const std::string& table, const std::vector<BatchRow>& rows) {
    // The UPDATE's RETURNING tells the INSERT which rows existed: both see
    // the table as it was before the statement.
    return ValuesTable(rows) + ", u AS (UPDATE " + table +
           " r SET FACTV=v.FACTV, STATE=v.STATE, TS=v.TS FROM v WHERE r.SENID=v.SENID AND "
           "r.TIME=v.TIME RETURNING r.SENID, r.TIME) INSERT INTO " +
           table + kInsertColumns + kInsertValues +
           "v WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.SENID=v.SENID AND u.TIME=v.TIME)";
}

std::vector<std::string> MariaDBChunkTexts(const std::string& table,
                                           const std::vector<BatchRow>& rows) {
    const std::string derived = "(" + ValuesTable(rows) + " SELECT * FROM v) v";
    // The UPDATE first: the INSERT then finds every row that existed or was
    // just updated, and adds only the others.
    return {"UPDATE " + table + " r JOIN " + derived +
                " ON r.SENID=v.SENID AND r.TIME=v.TIME SET r.FACTV=v.FACTV, r.STATE=v.STATE, "
                "r.TS=v.TS",
            "INSERT INTO " + table + kInsertColumns + kInsertValues + derived +
                " WHERE NOT EXISTS (SELECT 1 FROM " + table +
                " r WHERE r.SENID=v.SENID AND r.TIME=v.TIME)"};
}

std::vector<std::string> SqliteChunkTexts(const std::string& table,
                                          const std::vector<BatchRow>& rows) {
    const std::string values = ValuesTable(rows);
    return {values + " UPDATE " + table +
                " AS r SET FACTV=v.FACTV, STATE=v.STATE, TS=v.TS FROM v WHERE r.SENID=v.SENID AND "
                "r.TIME=v.TIME",
            values + " INSERT INTO " + table + kInsertColumns + kInsertValues +
                "v WHERE NOT EXISTS (SELECT 1 FROM " + table +
                " r WHERE r.SENID=v.SENID AND r.TIME=v.TIME)"};
}
