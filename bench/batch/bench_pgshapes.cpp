// The chunk's statements on PostgreSQL, shape against shape: the batched
// writer's own text (the rows as array literals read by subscript in one
// MERGE, one text a chunk) beside its text for servers before MERGE (the
// arrays through unnest, an UPDATE that returns what it found and an INSERT
// of the rest) and the driver's parameter arrays (SQL_ATTR_PARAMSET_SIZE with
// column-wise bound arrays) under the driver options that decide how those
// travel: server-side prepare, the driver's batch size, and whether it wraps
// each statement in a savepoint. Each shape writes the same merged chunks
// into an emptied RTSQ, one transaction a chunk, the shapes in rotating order,
// each shape's fastest turn; rates against the writer's text in the same
// turn. After every turn the table must equal the one the writer's text left,
// rewritten rows included.
#include "bench/report/report_support.h"
#include "extdb/batch_dialect.h"
#include "extdb/truncate.h"
#include "host/odbc_handles.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 20000;
// The samples written a second time with other values: their rows are
// updated, which every shape must do as the writer does.
constexpr int kRewritten = 2000;
constexpr int kTurns = 3;

// The driver options of a shape, on top of the DSN's.
struct Shape {
    const char* name;
    const char* options;
    enum Kind { kWriterText, kWriterUpdateInsert, kArrays, kArrayUpsert } kind;
};

// Protocol=7.4-2 is the driver's default (a savepoint before every
// statement), -1 rolls back the transaction instead, with no savepoints.
constexpr Shape kShapes[] = {
    {"the writer's MERGE text", "", Shape::kWriterText},
    {"the writer's unnest text before PostgreSQL 15, UPDATE and INSERT", "",
     Shape::kWriterUpdateInsert},
    {"parameter arrays, UPDATE and INSERT, UseServerSidePrepare=1, BatchSize=1000, Protocol=7.4-1",
     "UseServerSidePrepare=1;BatchSize=1000;Protocol=7.4-1", Shape::kArrays},
    {"parameter arrays, UPDATE and INSERT, UseServerSidePrepare=1, BatchSize=100, Protocol=7.4-1",
     "UseServerSidePrepare=1;BatchSize=100;Protocol=7.4-1", Shape::kArrays},
    {"parameter arrays, UPDATE and INSERT, UseServerSidePrepare=1, BatchSize=1000, Protocol=7.4-2",
     "UseServerSidePrepare=1;BatchSize=1000;Protocol=7.4-2", Shape::kArrays},
    {"parameter arrays, UPDATE and INSERT, UseServerSidePrepare=0, Protocol=7.4-1",
     "UseServerSidePrepare=0;Protocol=7.4-1", Shape::kArrays},
    {"parameter arrays, INSERT ... ON CONFLICT (needs the key), UseServerSidePrepare=1, "
     "BatchSize=1000, Protocol=7.4-1",
     "UseServerSidePrepare=1;BatchSize=1000;Protocol=7.4-1", Shape::kArrayUpsert},
};

// A connection by a connection string, so that the driver's options can be
// added to the DSN's; disconnected before its handle is freed.
class CDriverConnection {
public:
    CDriverConnection(SQLHENV henv, const BenchDsn& dsn, const std::string& options) : m_dbc(henv) {
        std::string text =
            "DSN=" + dsn.dsn + ";UID=" + dsn.user + ";PWD=" + dsn.password + ";" + options;
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        m_connected = m_dbc && SQL_SUCCEEDED(SQLDriverConnect(
                                   m_dbc.Get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                   SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT));
    }
    ~CDriverConnection() {
        if (m_connected)
            SQLDisconnect(m_dbc.Get());
    }
    CDriverConnection(const CDriverConnection&) = delete;
    CDriverConnection& operator=(const CDriverConnection&) = delete;

    bool Connected() const { return m_connected; }
    SQLHDBC Get() const { return m_dbc.Get(); }
    std::string Diagnostics() const { return m_dbc.Diagnostics(); }

private:
    COdbcDbc m_dbc;
    bool m_connected = false;
};

// The rows of a chunk as the arrays the parameters are bound to.
struct ChunkArrays {
    static constexpr std::size_t kMax = CBatchWriter::kChunkSamples;
    SQLINTEGER sensor[kMax], cycle[kMax], state[kMax], ts[kMax];
    char time[kMax][20];
    char value[kMax][32];
    SQLLEN textLength[kMax];
    SQLUSMALLINT status[kMax];

    void Fill(std::span<const BatchRow> rows) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const BatchRow& r = rows[i];
            sensor[i] = r.sensorId;
            cycle[i] = r.cycle;
            state[i] = r.state;
            ts[i] = r.ts;
            // "YYYY-MM-DD HH:MM:SS" from the escape, the text the writer sends.
            std::memcpy(time[i], r.timeEscape + 5, 19);
            time[i][19] = 0;
            std::string v;
            AppendValueText(v, r.value);
            std::memcpy(value[i], v.c_str(), v.size() + 1);
            textLength[i] = SQL_NTS;
        }
    }
};

// One statement prepared once with its parameters bound to the arrays, in
// the order the text names them.
class CArrayStatement {
public:
    enum Column { kSensor, kTime, kValue, kCycle, kState, kTs };

    CArrayStatement(SQLHDBC hdbc, const std::string& text, std::initializer_list<Column> columns,
                    ChunkArrays& a)
        : m_stmt(hdbc), m_arrays(a) {
        m_ok = m_stmt &&
               SQL_SUCCEEDED(SQLPrepare(m_stmt.Get(),
                                        reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                                        SQL_NTS)) &&
               SQL_SUCCEEDED(SQLSetStmtAttr(m_stmt.Get(), SQL_ATTR_PARAM_BIND_TYPE,
                                            reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN),
                                            0)) &&
               SQL_SUCCEEDED(SQLSetStmtAttr(m_stmt.Get(), SQL_ATTR_PARAM_STATUS_PTR, a.status, 0));
        SQLUSMALLINT n = 0;
        for (Column c : columns)
            m_ok = m_ok && Bind(++n, c);
    }

    bool Ok() const { return m_ok; }
    std::string Diagnostics() const { return m_stmt.Diagnostics(); }

    // Every row of the arrays' first `count`; false when the driver refuses
    // the statement or any row of it.
    bool Execute(std::size_t count) {
        if (!SQL_SUCCEEDED(SQLSetStmtAttr(m_stmt.Get(), SQL_ATTR_PARAMSET_SIZE,
                                          reinterpret_cast<SQLPOINTER>(count), 0)) ||
            !SQL_SUCCEEDED(SQLExecute(m_stmt.Get())))
            return false;
        SQLFreeStmt(m_stmt.Get(), SQL_CLOSE);
        for (std::size_t i = 0; i < count; ++i)
            if (m_arrays.status[i] == SQL_PARAM_ERROR)
                return false;
        return true;
    }

private:
    bool Bind(SQLUSMALLINT n, Column c) {
        const auto integer = [&](SQLINTEGER* values) {
            return SQLBindParameter(m_stmt.Get(), n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                    0, values, 0, nullptr);
        };
        const auto text = [&](char* values, SQLLEN width) {
            return SQLBindParameter(m_stmt.Get(), n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                    static_cast<SQLULEN>(width - 1), 0, values, width,
                                    m_arrays.textLength);
        };
        switch (c) {
        case kSensor:
            return SQL_SUCCEEDED(integer(m_arrays.sensor));
        case kCycle:
            return SQL_SUCCEEDED(integer(m_arrays.cycle));
        case kState:
            return SQL_SUCCEEDED(integer(m_arrays.state));
        case kTs:
            return SQL_SUCCEEDED(integer(m_arrays.ts));
        case kTime:
            return SQL_SUCCEEDED(text(m_arrays.time[0], sizeof m_arrays.time[0]));
        case kValue:
            return SQL_SUCCEEDED(text(m_arrays.value[0], sizeof m_arrays.value[0]));
        }
        return false;
    }

    COdbcStmt m_stmt;
    ChunkArrays& m_arrays;
    bool m_ok = false;
};

// The samples of the turn: all new rows, then some of them again with other
// values, so that rows are updated too.
std::vector<BatchSample> Samples() {
    std::vector<BatchSample> out;
    for (int i = 0; i < kSamples + kRewritten; ++i) {
        SampleRecord r = CBenchBatch::Sample(i % kSamples);
        if (i >= kSamples)
            r.value += 1.25f;
        out.push_back(BatchSample{r.sensorId, r.time, r.value, CycleOfValue(r.value), r.state,
                                  r.ts + (i >= kSamples ? 1 : 0)});
    }
    return out;
}

// The table as one text, to compare what two shapes left.
const char* const kDigest =
    "SELECT COUNT(*) || ' ' || md5(string_agg(SENID || ',' || TIME || ',' || IFCH || ',' || "
    "FACTV || ',' || CYCLE || ',' || STATE || ',' || TS, ';' ORDER BY SENID, TIME)) FROM RTSQ";

std::string Digest(SQLHDBC hdbc) {
    COdbcStmt s(hdbc);
    std::string text;
    bool isNull = false;
    if (s.ExecDirect(kDigest) < 0 || !SQL_SUCCEEDED(s.Fetch()) || !s.ColumnText(1, text, isNull))
        return "unreadable: " + s.Diagnostics();
    return text;
}

// One shape's writing of every chunk: false with `why` at the first failure.
using ChunkWrite = std::function<bool(const std::vector<BatchRow>&, std::string& why)>;

ChunkWrite WriterText(SQLHDBC hdbc, PostgresShape shape) {
    return [hdbc, shape, text = std::string()](const std::vector<BatchRow>& rows,
                                               std::string& why) mutable {
        PostgresChunkText("RTSQ", rows, shape, text);
        COdbcStmt s(hdbc);
        if (s.ExecDirect(text) < 0) {
            why = s.Diagnostics();
            return false;
        }
        return true;
    };
}

class CArrayShape {
public:
    CArrayShape(SQLHDBC hdbc, Shape::Kind kind) : m_hdbc(hdbc) {
        using C = CArrayStatement;
        if (kind == Shape::kArrayUpsert) {
            m_first = std::make_unique<C>(
                hdbc,
                "INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (?, CAST(? AS "
                "timestamp), 0, CAST(? AS numeric), ?, ?, ?) ON CONFLICT (SENID, TIME) DO UPDATE "
                "SET FACTV=EXCLUDED.FACTV, STATE=EXCLUDED.STATE, TS=EXCLUDED.TS",
                std::initializer_list<C::Column>{C::kSensor, C::kTime, C::kValue, C::kCycle,
                                                 C::kState, C::kTs},
                m_arrays);
            return;
        }
        // As the writer's text: update what exists, then insert the rest.
        m_first = std::make_unique<C>(
            hdbc,
            "UPDATE RTSQ SET FACTV=CAST(? AS numeric), STATE=?, TS=? WHERE SENID=? AND "
            "TIME=CAST(? AS timestamp)",
            std::initializer_list<C::Column>{C::kValue, C::kState, C::kTs, C::kSensor, C::kTime},
            m_arrays);
        m_second = std::make_unique<C>(
            hdbc,
            "INSERT INTO RTSQ (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) SELECT ?, CAST(? AS "
            "timestamp), 0, CAST(? AS numeric), ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM RTSQ r "
            "WHERE r.SENID=? AND r.TIME=CAST(? AS timestamp))",
            std::initializer_list<C::Column>{C::kSensor, C::kTime, C::kValue, C::kCycle, C::kState,
                                             C::kTs, C::kSensor, C::kTime},
            m_arrays);
    }

    bool Ok(std::string& why) const {
        for (const auto* s : {m_first.get(), m_second.get()})
            if (s && !s->Ok()) {
                why = "prepare: " + s->Diagnostics();
                return false;
            }
        return true;
    }

    bool Write(std::span<const BatchRow> rows, std::string& why) {
        m_arrays.Fill(rows);
        for (auto* s : {m_first.get(), m_second.get()})
            if (s && !s->Execute(rows.size())) {
                why = s->Diagnostics();
                SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_ROLLBACK);
                return false;
            }
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_COMMIT))) {
            why = OdbcDiagnosticsText(SQL_HANDLE_DBC, m_hdbc);
            return false;
        }
        return true;
    }

private:
    SQLHDBC m_hdbc;
    ChunkArrays m_arrays{};
    std::unique_ptr<CArrayStatement> m_first, m_second;
};

std::string Label(const Shape& shape) {
    return std::string("PostgreSQL chunk statements: ") + shape.name + " / the writer's text";
}

void BM_PostgresShapes(benchmark::State& state) {
    for (std::size_t s = 1; s < std::size(kShapes); ++s)
        ExpectFigure(Label(kShapes[s]));
    BenchDsn dsn;
    const auto db = OpenPlainDatabase(state, kPostgres, dsn);
    if (!db)
        return;
    // The merged chunks, as the writer makes them: the same rows for every shape.
    const std::vector<BatchSample> samples = Samples();
    std::vector<std::vector<BatchRow>> chunks;
    CChunkRows merge;
    for (std::size_t at = 0; at < samples.size(); at += CBatchWriter::kChunkSamples) {
        const std::vector<BatchRow>& rows = merge.Merge(
            samples.data() + at, std::min(CBatchWriter::kChunkSamples, samples.size() - at));
        chunks.emplace_back(rows.begin(), rows.end());
    }
    COdbcEnv env;
    std::vector<std::unique_ptr<CDriverConnection>> connections;
    std::vector<std::unique_ptr<CArrayShape>> arrayShapes(std::size(kShapes));
    std::vector<ChunkWrite> writes;
    for (std::size_t s = 0; s < std::size(kShapes); ++s) {
        auto c = std::make_unique<CDriverConnection>(env.Get(), dsn, kShapes[s].options);
        if (!c->Connected()) {
            state.SkipWithError(
                ("cannot connect with " + std::string(kShapes[s].options) + ": " + c->Diagnostics())
                    .c_str());
            return;
        }
        std::string why;
        if (kShapes[s].kind == Shape::kWriterText ||
            kShapes[s].kind == Shape::kWriterUpdateInsert) {
            writes.push_back(WriterText(c->Get(), kShapes[s].kind == Shape::kWriterText
                                                      ? PostgresShape::kMerge
                                                      : PostgresShape::kUpdateInsert));
        } else {
            // The planner kept from scanning a young RTSQ whole, as the
            // writer's text keeps it; then one transaction a chunk, committed
            // by the shape.
            COdbcStmt(c->Get()).ExecDirect("SET enable_seqscan = off");
            SQLSetConnectAttr(c->Get(), SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
            arrayShapes[s] = std::make_unique<CArrayShape>(c->Get(), kShapes[s].kind);
            if (!arrayShapes[s]->Ok(why)) {
                state.SkipWithError((std::string(kShapes[s].name) + ": " + why).c_str());
                return;
            }
            writes.push_back(
                [shape = arrayShapes[s].get()](const std::vector<BatchRow>& rows, std::string& w) {
                    return shape->Write(rows, w);
                });
        }
        connections.push_back(std::move(c));
    }

    std::vector<double> best(std::size(kShapes), 1e30);
    std::string expected;
    for (auto _ : state) {
        const std::size_t turn = state.iterations();
        for (std::size_t k = 0; k < std::size(kShapes); ++k) {
            const std::size_t s = (k + turn) % std::size(kShapes);
            if (!EmptyRtsq(*db, kPostgres)) {
                state.SkipWithError(db->Error().c_str());
                return;
            }
            std::string why;
            const Clock::time_point t0 = Clock::now();
            for (const auto& rows : chunks)
                if (!writes[s](rows, why)) {
                    state.SkipWithError((std::string(kShapes[s].name) + ": " + why).c_str());
                    return;
                }
            best[s] = std::min(best[s], std::chrono::duration<double>(Clock::now() - t0).count());
            // Every shape leaves the table the writer's text leaves.
            const std::string digest = Digest(connections[s]->Get());
            if (kShapes[s].kind == Shape::kArrays || kShapes[s].kind == Shape::kArrayUpsert)
                SQLEndTran(SQL_HANDLE_DBC, connections[s]->Get(), SQL_COMMIT);
            // The first turn begins with the writer's text.
            if (expected.empty())
                expected = digest;
            if (digest != expected) {
                state.SkipWithError(
                    (std::string(kShapes[s].name) + " left another table: " + digest).c_str());
                return;
            }
        }
        state.SetIterationTime(best[0]);
    }
    // Rows written per second, the merged rows of every chunk.
    double rows = 0;
    for (const auto& c : chunks)
        rows += static_cast<double>(c.size());
    state.counters["writer_text_rows_per_s"] = rows / best[0];
    for (std::size_t s = 1; s < std::size(kShapes); ++s) {
        const std::string key = "shape" + std::to_string(s);
        state.counters[key + "_rows_per_s"] = rows / best[s];
        state.counters[key + "_ratio"] = best[0] / best[s];
        SetFigure(Label(kShapes[s]), best[0] / best[s]);
    }
}

} // namespace

BENCHMARK(BM_PostgresShapes)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return RunReportBenchmarks(argc, argv,
                               "PostgreSQL chunk statement shapes (fastest of 3 turns)");
}
