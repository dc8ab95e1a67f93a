// Inside the batched writer: the rows of one chunk and each database
// family's statement texts for them. Not for use outside extdb/. Nothing here
// calls back into the writer: the writer calls this, and this calls only the
// platform's date arithmetic.
#pragma once

#include "extdb/batch_writer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// "{ts 'YYYY-MM-DD HH:MM:SS'}": the ODBC timestamp escape the per-sample
// statements use (extdb/time_text.h), always this long.
constexpr std::size_t kTimeEscapeLength = 26;

// One row of a chunk: the samples of one sensor and time merged the way
// the per-sample path leaves them, the first one inserting the row (so its
// cycle) and every later one updating it (so the last one's value, state and
// ts).
struct BatchRow {
    std::int32_t sensorId;
    std::int32_t cycle;
    std::int32_t state;
    std::int32_t ts;
    float value;
    // The time's escape, not terminated.
    char timeEscape[kTimeEscapeLength];
};

// Appends what the per-sample statements write for a finite value (%g) and
// for a valid time, without allocating beyond `out`'s own growth.
void AppendValueText(std::string& out, float value);
void AppendTimeText(std::string& out, const zur::CDateTime& time);
// The same as a text of its own.
std::string BatchValueText(float value);

// The merged rows of one chunk at a time. Kept by a writer from chunk to
// chunk, so that after the first one no chunk allocates.
class CChunkRows {
public:
    // The chunk's rows in the order of their first samples; samples that
    // SaveRTSQ would refuse are left out.
    const std::vector<BatchRow>& Merge(const BatchSample* samples, std::size_t count);
    // The same rows ordered by sensor and time: the table ends the same,
    // since no two rows share both.
    const std::vector<BatchRow>& MergeSorted(const BatchSample* samples, std::size_t count);

private:
    std::vector<BatchRow> m_rows;
    // Open addressing on (sensor, second): the row's index + 1, 0 for none.
    std::vector<std::uint32_t> m_slots;
    std::vector<std::int64_t> m_seconds; // of each row, for the comparisons
    std::vector<std::uint32_t> m_order;
    std::vector<BatchRow> m_sorted;
};

// The texts are built into strings given by the caller, which keeps them
// from chunk to chunk for their capacity.

// PostgreSQL's statement for a chunk: MERGE where the server has it (15
// and later), else an UPDATE ... FROM the rows that returns what it found
// and an INSERT of the rest.
enum class PostgresShape { kMerge, kUpdateInsert };
// From the server's version as SQL_DBMS_VER gives it ("15.0.18").
PostgresShape PostgresShapeOf(const std::string& dbmsVersion);
// The same, unless a shape is forced: the suites write through each shape
// on the one server they have. Null ends the forcing.
PostgresShape PostgresShapeFor(const std::string& dbmsVersion);
void ForcePostgresShape(std::optional<PostgresShape> shape);

// PostgreSQL: one text, so one transaction without switching autocommit: a
// planner setting for that transaction, then the statement of the rows as
// column arrays. Needs no key on RTSQ (with one, its index is used).
void PostgresChunkText(const std::string& table, std::span<const BatchRow> rows,
                       PostgresShape shape, std::string& out);

// MariaDB and MySQL: a multi-table UPDATE joined to a derived table of the
// rows, then an INSERT ... SELECT of those that have no row; run in one
// transaction.
void MariaDBChunkTexts(const std::string& table, const std::vector<BatchRow>& rows,
                       std::string& update, std::string& insert);

// SQLite (3.33 and later, for UPDATE ... FROM): the VALUES list as a common
// table expression of an UPDATE ... FROM and of an INSERT ... SELECT of the
// rows without one; run in one transaction. Measured against the per-sample
// UPDATE and INSERT prepared once per chunk (and the chunk's existing rows
// found in one query), in one transaction each: 93,600 against 74,600
// samples/s, chunks of 1000.
void SqliteChunkTexts(const std::string& table, std::span<const BatchRow> rows, std::string& update,
                      std::string& insert);
