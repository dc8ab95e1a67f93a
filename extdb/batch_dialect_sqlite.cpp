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
    // An UPDATE of no row is SQL_NO_DATA, no failure.
    bool Execute() { return SQLExecute(m_stmt.Get()) >= 0; }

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

namespace {

// Which rows of the chunk the table holds already, in one query: asking
// with a no-op UPDATE per row would double the statements of new rows.
bool FindExisting(const std::string& table, const std::vector<BatchRow>& rows,
                  std::vector<char>& exists) {
    std::string text = "SELECT v.column1 FROM (VALUES ";
    text.reserve(rows.size() * 48 + 128);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            text += ',';
        text += '(' + std::to_string(i) + ',' + std::to_string(rows[i].sensorId) + ',' +
                rows[i].timeEscape + ')';
    }
    text += ") v WHERE EXISTS (SELECT 1 FROM " + table +
            " r WHERE r.SENID=v.column2 AND r.TIME=v.column3)";
    CExtDBStmt stmt;
    if (!stmt || stmt.ExecDirect(text) < 0)
        return false;
    SQLINTEGER index = 0;
    SQLLEN indicator = 0;
    if (!SQL_SUCCEEDED(SQLBindCol(stmt.Get(), 1, SQL_C_SLONG, &index, 0, &indicator)))
        return false;
    exists.assign(rows.size(), 0);
    SQLRETURN rc;
    while ((rc = SQLFetch(stmt.Get())) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        if (index < 0 || static_cast<std::size_t>(index) >= rows.size())
            return false;
        exists[static_cast<std::size_t>(index)] = 1;
    }
    return rc == SQL_NO_DATA;
}

} // namespace

bool WriteSqliteChunk(const std::string& table, const std::vector<BatchRow>& rows) {
    std::vector<char> exists;
    if (!FindExisting(table, rows, exists))
        return false;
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
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BatchRow& r = rows[i];
        if (exists[i]) {
            update.SetInt(kIntSensor, r.sensorId);
            update.SetInt(kIntState, r.state);
            update.SetInt(kIntTs, r.ts);
            if (!update.SetText(kTextTime, r.timeText) ||
                !update.SetText(kTextValue, r.valueText) || !update.Execute())
                return false;
            continue;
        }
        insert.SetInt(kIntSensor, r.sensorId);
        insert.SetInt(kIntCycle, r.cycle);
        insert.SetInt(kIntState, r.state);
        insert.SetInt(kIntTs, r.ts);
        if (!insert.SetText(kTextTime, r.timeText) || !insert.SetText(kTextValue, r.valueText) ||
            !insert.Execute())
            return false;
    }
    return true;
}
