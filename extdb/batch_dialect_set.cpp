// The rows of a chunk and the set statements of the server databases.
#include "extdb/batch_dialect.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr std::size_t kValuesRowBytes = 72;
// A row's share of the six arrays.
constexpr std::size_t kArrayRowBytes = 56;

void AppendInteger(std::string& out, std::int32_t value) {
    char text[12];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// Two digits of `value` (0 to 99) at `at`.
void PutTwo(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// The escape of a valid time into `escape` (kTimeEscapeLength characters):
// what "{ts '" + Format("%Y-%m-%d %H:%M:%S") + "'}" gives, the year always
// four digits wide since a valid one lies between 100 and 9999.
void FormatTimeEscape(const zur::DateParts& p, char* escape) {
    std::memcpy(escape, "{ts '0000-00-00 00:00:00'}", kTimeEscapeLength);
    PutTwo(escape + 5, p.year / 100);
    PutTwo(escape + 7, p.year % 100);
    PutTwo(escape + 10, p.month);
    PutTwo(escape + 13, p.day);
    PutTwo(escape + 16, p.hour);
    PutTwo(escape + 19, p.minute);
    PutTwo(escape + 22, p.second);
}

// The VALUES rows (SENID,TIME,FACTV,CYCLE,STATE,TS). Each value is written
// as the per-sample statements write it, so the server converts the same
// text into the same stored value.
void AppendValuesList(std::string& out, std::span<const BatchRow> rows) {
    bool first = true;
    for (const BatchRow& r : rows) {
        if (!first)
            out += ',';
        first = false;
        out += '(';
        AppendInteger(out, r.sensorId);
        out += ',';
        out.append(r.timeEscape, kTimeEscapeLength);
        out += ',';
        AppendValueText(out, r.value);
        out += ',';
        AppendInteger(out, r.cycle);
        out += ',';
        AppendInteger(out, r.state);
        out += ',';
        AppendInteger(out, r.ts);
        out += ')';
    }
}

// The rows as v(SENID,TIME,FACTV,CYCLE,STATE,TS), appended to `out`.
void AppendValuesTable(std::string& out, std::span<const BatchRow> rows) {
    out.reserve(out.size() + rows.size() * kValuesRowBytes + 512);
    out += "WITH v(SENID,TIME,FACTV,CYCLE,STATE,TS) AS (VALUES ";
    AppendValuesList(out, rows);
    out += ')';
}

constexpr const char* kInsertColumns = " (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) ";
constexpr const char* kInsertValues = "SELECT v.SENID,v.TIME,0,v.FACTV,v.CYCLE,v.STATE,v.TS FROM ";

std::size_t SlotOf(std::int32_t sensorId, std::int64_t seconds, std::size_t mask) {
    std::uint64_t h = static_cast<std::uint64_t>(seconds) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint32_t>(sensorId) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask;
}

} // namespace

void AppendValueText(std::string& out, float value) {
    // What FormatGeneral gives (the per-sample path's %g in the C locale),
    // straight into the text.
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, static_cast<double>(value),
                                 std::chars_format::general, 6);
    out.append(text, r.ptr);
}

void AppendTimeText(std::string& out, const zur::CDateTime& time) {
    zur::DateParts p;
    if (!time.GetParts(p))
        return;
    char escape[kTimeEscapeLength];
    FormatTimeEscape(p, escape);
    out.append(escape, kTimeEscapeLength);
}

std::string BatchValueText(float value) {
    std::string text;
    AppendValueText(text, value);
    return text;
}

const std::vector<BatchRow>& CChunkRows::Merge(const BatchSample* samples, std::size_t count) {
    m_rows.clear();
    m_seconds.clear();
    m_rows.reserve(count);
    m_seconds.reserve(count);
    std::size_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    m_slots.assign(slots, 0);
    const std::size_t mask = slots - 1;
    // Samples of a chunk mostly share their second: its text is made once.
    std::int64_t escapeSecond = 0;
    bool escapeMade = false;
    char escape[kTimeEscapeLength];
    for (std::size_t i = 0; i < count; ++i) {
        const BatchSample& s = samples[i];
        zur::DateParts p;
        if (!std::isfinite(s.value) || !s.time.GetParts(p))
            continue;
        // Keyed by the second the text shows: two times within one second
        // are one row to the per-sample statements as well.
        const std::int64_t second = s.time.ToSeconds();
        std::size_t slot = SlotOf(s.sensorId, second, mask);
        for (;;) {
            const std::uint32_t at = m_slots[slot];
            if (at == 0)
                break;
            if (m_rows[at - 1].sensorId == s.sensorId && m_seconds[at - 1] == second)
                break;
            slot = (slot + 1) & mask;
        }
        if (m_slots[slot] != 0) {
            BatchRow& row = m_rows[m_slots[slot] - 1];
            row.value = s.value;
            row.state = s.state;
            row.ts = s.ts;
            continue;
        }
        if (!escapeMade || second != escapeSecond) {
            FormatTimeEscape(p, escape);
            escapeSecond = second;
            escapeMade = true;
        }
        BatchRow& row = m_rows.emplace_back();
        row.sensorId = s.sensorId;
        row.cycle = s.cycle;
        row.state = s.state;
        row.ts = s.ts;
        row.value = s.value;
        std::memcpy(row.timeEscape, escape, kTimeEscapeLength);
        m_seconds.push_back(second);
        m_slots[slot] = static_cast<std::uint32_t>(m_rows.size());
    }
    return m_rows;
}

const std::vector<BatchRow>& CChunkRows::MergeSorted(const BatchSample* samples,
                                                     std::size_t count) {
    Merge(samples, count);
    m_order.resize(m_rows.size());
    for (std::size_t i = 0; i < m_order.size(); ++i)
        m_order[i] = static_cast<std::uint32_t>(i);
    std::sort(m_order.begin(), m_order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return m_rows[a].sensorId != m_rows[b].sensorId ? m_rows[a].sensorId < m_rows[b].sensorId
                                                        : m_seconds[a] < m_seconds[b];
    });
    m_sorted.clear();
    m_sorted.reserve(m_rows.size());
    for (std::uint32_t i : m_order)
        m_sorted.push_back(m_rows[i]);
    return m_sorted;
}

PostgresShape PostgresShapeOf(const std::string& dbmsVersion) {
    int major = 0;
    const char* end = dbmsVersion.data() + dbmsVersion.size();
    std::from_chars(dbmsVersion.data(), end, major);
    return major >= 15 ? PostgresShape::kMerge : PostgresShape::kUpdateInsert;
}

namespace {

std::atomic<int> g_forcedShape{-1};

} // namespace

PostgresShape PostgresShapeFor(const std::string& dbmsVersion) {
    const int forced = g_forcedShape.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<PostgresShape>(forced) : PostgresShapeOf(dbmsVersion);
}

void ForcePostgresShape(std::optional<PostgresShape> shape) {
    g_forcedShape.store(shape ? static_cast<int>(*shape) : -1, std::memory_order_relaxed);
}

void PostgresChunkText(const std::string& table, std::span<const BatchRow> rows,
                       PostgresShape shape, std::string& out) {
    // The rows as six arrays, one a column, each a single string literal:
    // the server reads them with the arrays' own input functions instead of
    // parsing and planning a thousand VALUES rows, and the driver's scan of
    // the text for escapes has none to convert. Measured here against the
    // VALUES list, chunks of 1,000 new rows: 1.7 times the rate on loopback,
    // a fifth of the client's CPU per sample (see docs/PERFORMANCE.md). The
    // driver's parameter arrays (bench_pgshapes) went at 0.08 to 0.10 of this
    // text's rate whatever its prepare, batch size and savepoint options, and
    // at 0.18 as one INSERT ... ON CONFLICT, which needs the key. A time is
    // the escape's text; a value is stored as the per-sample literal's
    // numeric makes it.
    //
    // MERGE looks each row up once and inserts or updates it in the same
    // pass. Before it (PostgreSQL 14 and earlier) an UPDATE ... FROM the
    // rows returns what it found and an INSERT takes the rest; both see the
    // table as it was before the statement. Measured on a durable server,
    // 50 chunks of 1,000 new rows into an emptied RTSQ, the two alternating:
    // 380 to 435 ms against 468 to 553 ms.
    //
    // Sent as one text, the statements run in one transaction, which the
    // setting ends with. It keeps the planner from joining the chunk to a
    // sequential scan of RTSQ: on a table too young for statistics (below
    // some 50,000 rows) it does so for every chunk, while the key's index
    // finds each row directly. Measured on a fresh RTSQ, 100 chunks of 1,000
    // new rows: 1.9 s with 52 such scans, 0.9 to 1.1 s with none.
    out.clear();
    out.reserve(rows.size() * kArrayRowBytes + 768);
    out += "SET LOCAL enable_seqscan = off; ";
    const auto array = [&](const char* type, auto append) {
        out += "'{";
        bool first = true;
        for (const BatchRow& r : rows) {
            if (!first)
                out += ',';
            first = false;
            append(r);
        }
        out += "}'::";
        out += type;
    };
    const auto sensors = [&](const BatchRow& r) { AppendInteger(out, r.sensorId); };
    // "YYYY-MM-DD HH:MM:SS" from the escape, quoted for the space in it.
    const auto times = [&](const BatchRow& r) {
        out += '"';
        out.append(r.timeEscape + 5, kTimeEscapeLength - 7);
        out += '"';
    };
    const auto cycles = [&](const BatchRow& r) { AppendInteger(out, r.cycle); };
    const auto states = [&](const BatchRow& r) { AppendInteger(out, r.state); };
    const auto tss = [&](const BatchRow& r) { AppendInteger(out, r.ts); };
    if (shape == PostgresShape::kMerge) {
        // The rows read by subscript from arrays of fixed-width elements:
        // unnest of the six arrays, numeric among them, took 17 ms for
        // 10,000 rows, this 10. float8 reads the %g text to the double that
        // numeric gives for it (numeric's own conversion to float8 goes
        // through that text), but keeps -0, which numeric makes 0: so 0.
        out += "MERGE INTO ";
        out += table;
        out += " r USING (SELECT a.s[i],a.t[i],a.f[i],a.c[i],a.st[i],a.ts[i] FROM (SELECT ";
        array("int[],", sensors);
        array("timestamp[],", times);
        array("float8[],", [&](const BatchRow& r) {
            if (r.value == 0.0f)
                out += '0';
            else
                AppendValueText(out, r.value);
        });
        array("int[],", cycles);
        array("int[],", states);
        array("int[]) AS a(s,t,f,c,st,ts), generate_series(1,", tss);
        AppendInteger(out, static_cast<std::int32_t>(rows.size()));
        out += ") AS i) AS v(SENID,TIME,FACTV,CYCLE,STATE,TS) ON r.SENID=v.SENID AND "
               "r.TIME=v.TIME WHEN MATCHED THEN UPDATE SET FACTV=v.FACTV, STATE=v.STATE, "
               "TS=v.TS WHEN NOT MATCHED THEN INSERT";
        out += kInsertColumns;
        out += "VALUES (v.SENID,v.TIME,0,v.FACTV,v.CYCLE,v.STATE,v.TS)";
        return;
    }
    out += "WITH v(SENID,TIME,FACTV,CYCLE,STATE,TS) AS (SELECT * FROM unnest(";
    array("int[], ", sensors);
    array("timestamp[], ", times);
    array("numeric[], ", [&](const BatchRow& r) { AppendValueText(out, r.value); });
    array("int[], ", cycles);
    array("int[], ", states);
    array("int[])), u AS (UPDATE ", tss);
    out += table;
    out += " r SET FACTV=v.FACTV, STATE=v.STATE, TS=v.TS FROM v WHERE r.SENID=v.SENID AND "
           "r.TIME=v.TIME RETURNING r.SENID, r.TIME) INSERT INTO ";
    out += table;
    out += kInsertColumns;
    out += kInsertValues;
    out += "v WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.SENID=v.SENID AND u.TIME=v.TIME)";
}

void MariaDBChunkTexts(const std::string& table, const std::vector<BatchRow>& rows,
                       std::string& update, std::string& insert) {
    // The UPDATE first: the INSERT then finds every row that existed or was
    // just updated, and adds only the others. Both join the same derived
    // table, made once and copied.
    update.clear();
    update += "UPDATE ";
    update += table;
    update += " r JOIN (";
    const std::size_t derived = update.size();
    AppendValuesTable(update, rows);
    update += " SELECT * FROM v) v";
    const std::size_t derivedLength = update.size() - derived;
    insert.clear();
    insert.reserve(derivedLength + 512);
    insert += "INSERT INTO ";
    insert += table;
    insert += kInsertColumns;
    insert += kInsertValues;
    insert += '(';
    insert.append(update, derived, derivedLength);
    insert += " WHERE NOT EXISTS (SELECT 1 FROM ";
    insert += table;
    insert += " r WHERE r.SENID=v.SENID AND r.TIME=v.TIME)";
    update += " ON r.SENID=v.SENID AND r.TIME=v.TIME SET r.FACTV=v.FACTV, r.STATE=v.STATE, "
              "r.TS=v.TS";
}

void SqliteChunkTexts(const std::string& table, std::span<const BatchRow> rows, std::string& update,
                      std::string& insert) {
    update.clear();
    AppendValuesTable(update, rows);
    insert = update;
    update += " UPDATE ";
    update += table;
    update += " AS r SET FACTV=v.FACTV, STATE=v.STATE, TS=v.TS FROM v WHERE r.SENID=v.SENID AND "
              "r.TIME=v.TIME";
    insert += " INSERT INTO ";
    insert += table;
    insert += kInsertColumns;
    insert += kInsertValues;
    insert += "v WHERE NOT EXISTS (SELECT 1 FROM ";
    insert += table;
    insert += " r WHERE r.SENID=v.SENID AND r.TIME=v.TIME)";
}
