// SQLite: the per-sample statements prepared once per chunk.
#include "extdb/batch_dialect.h"

#include "extdb/extdb.h"

#include <cstring>

namespace {

// One prepared statement and the buffers its parameters are bound to; a
// row is written by filling the buffers and executing.
class CPreparedRowStmt {
public:
    explicit CPreparedRowStmt(const std::string& text) : m_text(text) {
        m_ok = m_stmt && SQL_SUCCEEDED(SQLPrepare(m_stmt.Get(), Text(), SQL_NTS));
    }
    bool Ok() const { return m_ok; }

    // Parameter `n` (from 1) reads m_ints[slot].
    bool BindInt(SQLUSMALLINT n, std::size_t slot) {
        return m_ok = m_ok &&
                      SQL_SUCCEEDED(SQLBindParameter(m_stmt.Get(), n, SQL_PARAM_INPUT, SQL_C_SLONG,
                                                     SQL_INTEGER, 0, 0, &m_ints[slot], 0, nullptr));
    }
    // Parameter `n` reads m_texts[slot]. Bound as text: the column's
    // affinity turns it into what the same text as a literal gives.
    bool BindText(SQLUSMALLINT n, std::size_t slot) {
        return m_ok = m_ok && SQL_SUCCEEDED(SQLBindParameter(
                                  m_stmt.Get(), n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                  kTextBytes - 1, 0, m_texts[slot], kTextBytes, &m_lengths[slot]));
    }
    void SetInt(std::size_t slot, std::int32_t v) { m_ints[slot] = v; }
    bool SetText(std::size_t slot, const std::string& v) {
        if (v.size() >= kTextBytes)
            return false;
        std::memcpy(m_texts[slot], v.data(), v.size());
        m_lengths[slot] = static_cast<SQLLEN>(v.size());
        return true;
    }
    // The number of rows changed; -1 when the statement failed.
    SQLLEN Execute() {
        const SQLRETURN rc = SQLExecute(m_stmt.Get());
        if (rc == SQL_NO_DATA)
            return 0;
        SQLLEN rows = 0;
        if (!SQL_SUCCEEDED(rc) || !SQL_SUCCEEDED(SQLRowCount(m_stmt.Get(), &rows)))
            return -1;
        return rows;
    }

private:
    SQLCHAR* Text() { return reinterpret_cast<SQLCHAR*>(m_text.data()); }

    // A time text has 19 bytes, a %g text at most 13.
    static constexpr std::size_t kTextBytes = 32;
    std::string m_text;
    CExtDBStmt m_stmt;
    bool m_ok = false;
    SQLINTEGER m_ints[4] = {};
    char m_texts[2][kTextBytes] = {};
    SQLLEN m_lengths[2] = {};
};

// Slots of the two statements.
enum : std::size_t { kIntSensor, kIntCycle, kIntState, kIntTs };
enum : std::size_t { kTextTime, kTextValue };

} // namespace

bool WriteSqliteChunk(const std::string& table, const std::vector<BatchRow>& rows) {
    CPreparedRowStmt update("UPDATE " + table +
                            " SET FACTV=?, STATE=?, TS=? WHERE SENID=? AND TIME=?");
    update.BindText(1, kTextValue);
    update.BindInt(2, kIntState);
    update.BindInt(3, kIntTs);
    update.BindInt(4, kIntSensor);
    update.BindText(5, kTextTime);
    CPreparedRowStmt insert("INSERT INTO " + table +
                            " (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (?,?,0,?,?,?,?)");
    insert.BindInt(1, kIntSensor);
    insert.BindText(2, kTextTime);
    insert.BindText(3, kTextValue);
    insert.BindInt(4, kIntCycle);
    insert.BindInt(5, kIntState);
    insert.BindInt(6, kIntTs);
    if (!update.Ok() || !insert.Ok())
        return false;
    for (const BatchRow& r : rows) {
        update.SetInt(kIntSensor, r.sensorId);
        update.SetInt(kIntState, r.state);
        update.SetInt(kIntTs, r.ts);
        if (!update.SetText(kTextTime, r.timeText) || !update.SetText(kTextValue, r.valueText))
            return false;
        const SQLLEN updated = update.Execute();
        if (updated < 0)
            return false;
        if (updated > 0)
            continue;
        insert.SetInt(kIntSensor, r.sensorId);
        insert.SetInt(kIntCycle, r.cycle);
        insert.SetInt(kIntState, r.state);
        insert.SetInt(kIntTs, r.ts);
        if (!insert.SetText(kTextTime, r.timeText) || !insert.SetText(kTextValue, r.valueText) ||
            insert.Execute() < 0)
            return false;
    }
    return true;
}
