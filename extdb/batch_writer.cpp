#include "extdb/batch_writer.h"

#include "extdb/batch_dialect.h"
#include "extdb/extdb.h"
#include "extdb/failure.h"
#include "host/zurbase.h"
#include "settings/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <span>

namespace {

std::atomic<std::uint64_t> g_chunksWritten{0};
std::atomic<std::uint64_t> g_chunksRedone{0};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// What the driver says of the server (SQL_DBMS_NAME, SQL_DBMS_VER), without
// a round trip; empty if it cannot.
std::string DbmsInfo(SQLHDBC hdbc, SQLUSMALLINT what) {
    char text[128] = {0};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(hdbc, what, text, sizeof text, &length)))
        return std::string();
    return text;
}

std::string DbmsName(SQLHDBC hdbc) {
    return DbmsInfo(hdbc, SQL_DBMS_NAME);
}

// Autocommit off for one chunk; rolled back unless committed, and autocommit
// back on whatever happens, since every other statement of the plug-in
// relies on it.
class CChunkTransaction {
public:
    explicit CChunkTransaction(SQLHDBC hdbc) : m_hdbc(hdbc) {
        m_open = SQL_SUCCEEDED(SQLSetConnectAttr(
            hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
    }
    ~CChunkTransaction() {
        if (!m_open)
            return;
        if (!m_committed)
            SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_ROLLBACK);
        SQLSetConnectAttr(m_hdbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    CChunkTransaction(const CChunkTransaction&) = delete;
    CChunkTransaction& operator=(const CChunkTransaction&) = delete;

    bool Open() const { return m_open; }
    bool Commit() {
        m_committed = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_COMMIT));
        return m_committed;
    }

private:
    SQLHDBC m_hdbc;
    bool m_open = false;
    bool m_committed = false;
};

// Texts one after the other on one statement; false at the first that the
// driver rejects (its diagnostics are not wanted: the samples are written
// again one by one, and those statements report what is wrong).
bool ExecTexts(CExtDBStmt& stmt, std::initializer_list<const std::string*> texts)
    ZUR_REQUIRES(g_extDB.lock) {
    for (const std::string* text : texts) {
        if (stmt.ExecDirect(*text) < 0)
            return false;
        SQLFreeStmt(stmt.Get(), SQL_CLOSE);
    }
    return true;
}

} // namespace

BatchDialect BatchDialectOf(const std::string& dbmsName) {
    if (StartsWithNoCase(dbmsName, "PostgreSQL"))
        return BatchDialect::kPostgres;
    if (StartsWithNoCase(dbmsName, "SQLite"))
        return BatchDialect::kSqlite;
    if (StartsWithNoCase(dbmsName, "MariaDB") || StartsWithNoCase(dbmsName, "MySQL"))
        return BatchDialect::kMariaDB;
    return BatchDialect::kNone;
}

BatchWriteCounts GetBatchWriteCounts() {
    return {g_chunksWritten.load(std::memory_order_relaxed),
            g_chunksRedone.load(std::memory_order_relaxed)};
}

CBatchWriter::CBatchWriter() : m_rows(std::make_unique<CChunkRows>()) {}
CBatchWriter::~CBatchWriter() = default;

std::size_t CBatchWriter::Write(const BatchSample* samples, std::size_t count) {
    const bool retrying = InExtDBRetryScope();
    // Samples from `at` on that go a chunk to a transaction: those of a
    // group of chunks that was rejected as a whole.
    std::size_t alone = 0;
    for (std::size_t at = 0; at < count;) {
        const BatchSample* chunk = samples + at;
        const std::size_t available = alone > 0 ? std::min(kChunkSamples, count - at) : count - at;
        std::size_t n = 0;
        const ChunkResult result = WriteChunks(chunk, available, n);
        if (result == ChunkResult::kTransient)
            return at;
        if (result == ChunkResult::kOneByOne && n > kChunkSamples) {
            // Nothing of the group is in the table: its chunks again one by
            // one, so that only the rejected one is written sample by sample.
            alone = n;
            continue;
        }
        const bool written = result == ChunkResult::kWritten;
        (written ? g_chunksWritten : g_chunksRedone)
            .fetch_add((n + kChunkSamples - 1) / kChunkSamples, std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) {
            const BatchSample& s = chunk[i];
            // After a written chunk only the samples it left out remain, and
            // SaveRTSQ refuses them with its own words.
            if (!written || !s.time.IsValid() || !std::isfinite(s.value))
                SaveRTSQ(s.sensorId, s.time, s.value, s.cycle, s.state, s.ts);
            if (retrying && ExtDBTransientNoted())
                return at + i;
        }
        at += n;
        alone = alone > n ? alone - n : 0;
    }
    return count;
}

CBatchWriter::ChunkResult CBatchWriter::WriteChunks(const BatchSample* samples,
                                                    std::size_t available, std::size_t& taken) {
    taken = std::min(kChunkSamples, available);
    const bool retrying = InExtDBRetryScope();
    CExtDBLock lock;
    // Had before the transaction begins: failing to get one closes the
    // connection, which must not happen under an open transaction.
    CExtDBStmt stmt;
    if (!stmt)
        return retrying && ExtDBTransientNoted() ? ChunkResult::kTransient : ChunkResult::kOneByOne;
    // Whether a failure of the set statements (read from `type`'s handle
    // before anything else runs on it) is one to try again.
    const auto failed = [&](SQLSMALLINT type, SQLHANDLE handle) {
        if (!retrying)
            return ChunkResult::kOneByOne;
        const std::vector<ExtDBDiag> diags = ReadOdbcDiagnostics(type, handle);
        if (ClassifyDiags(diags, ExtDBFamilyOf(DbmsName(g_extDB.hdbc))) != ExtDBFailure::kTransient)
            return ChunkResult::kOneByOne;
        NoteExtDBFailure(ExtDBFailure::kTransient, NamedSqlState(diags), false);
        return ChunkResult::kTransient;
    };
    const std::string dbms = DbmsName(g_extDB.hdbc);
    const BatchDialect dialect = BatchDialectOf(dbms);
    if (dialect == BatchDialect::kNone) {
        if (dbms != m_unsupportedSaid) {
            m_unsupportedSaid = dbms;
            WriteErrorInfo("KESTO: BATCHWRITE has no set statements for the database \"" + dbms +
                           "\"; its samples are written one by one");
        }
        return ChunkResult::kOneByOne;
    }
    // Under the lock, like every reader of the prefix.
    const std::string table = QualifiedTableName(g_tablePrefix, "RTSQ");
    if (dialect == BatchDialect::kPostgres) {
        const std::vector<BatchRow>& rows = m_rows->Merge(samples, taken);
        if (rows.empty())
            return ChunkResult::kWritten;
        PostgresChunkText(table, rows, PostgresShapeFor(DbmsInfo(g_extDB.hdbc, SQL_DBMS_VER)),
                          m_texts[0]);
        return ExecTexts(stmt, {&m_texts[0]}) ? ChunkResult::kWritten
                                              : failed(SQL_HANDLE_STMT, stmt.Get());
    }
    // SQLite commits without a round trip, but every commit writes each page
    // its transaction touched to the log: a chunk of a thousand sensors
    // touches about as many index pages, so chunks that wait together share
    // one transaction and their pages. The group's rows are merged and sorted
    // by key as one, so that its statements go through the index once, in
    // order, each leaf written once per commit rather than once per chunk (a
    // group's rows have distinct keys, so the statements' order does not
    // matter). Measured into an RTSQ of 1,000,000 rows, ten chunks a
    // transaction: 96,000 against 51,000 rows/s with each chunk sorted on its
    // own (the writer alone), 74,000 to 83,000 against 49,000 to 57,000
    // forwarding.
    if (dialect == BatchDialect::kSqlite) {
        taken = std::min(kSqliteGroupSamples, available);
        CChunkTransaction transaction(g_extDB.hdbc);
        if (!transaction.Open())
            return failed(SQL_HANDLE_DBC, g_extDB.hdbc);
        const std::vector<BatchRow>& rows = m_rows->MergeSorted(samples, taken);
        for (std::size_t at = 0; at < rows.size(); at += kChunkSamples) {
            SqliteChunkTexts(table,
                             std::span(rows).subspan(at, std::min(kChunkSamples, rows.size() - at)),
                             m_texts[0], m_texts[1]);
            if (!ExecTexts(stmt, {&m_texts[0], &m_texts[1]}))
                return failed(SQL_HANDLE_STMT, stmt.Get());
        }
        return transaction.Commit() ? ChunkResult::kWritten : failed(SQL_HANDLE_DBC, g_extDB.hdbc);
    }
    CChunkTransaction transaction(g_extDB.hdbc);
    if (!transaction.Open())
        return failed(SQL_HANDLE_DBC, g_extDB.hdbc);
    const std::vector<BatchRow>& rows = m_rows->Merge(samples, taken);
    if (!rows.empty()) {
        MariaDBChunkTexts(table, rows, m_texts[0], m_texts[1]);
        if (!ExecTexts(stmt, {&m_texts[0], &m_texts[1]}))
            return failed(SQL_HANDLE_STMT, stmt.Get());
    }
    return transaction.Commit() ? ChunkResult::kWritten : failed(SQL_HANDLE_DBC, g_extDB.hdbc);
}
