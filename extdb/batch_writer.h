// The batched writer: many samples into RTSQ with a few set statements per
// chunk instead of a query and a write per sample, leaving the table as
// SaveRTSQ would have left it for the same samples in the same order.
#pragma once

#include "platform/core/datetime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What SaveRTSQ takes, for one sample.
struct BatchSample {
    std::int32_t sensorId;
    zur::CDateTime time;
    float value;
    std::int32_t cycle;
    std::int32_t state;
    std::int32_t ts;
};

// The database families that have set statements of their own; any other
// keeps the per-sample statements.
enum class BatchDialect { kNone, kPostgres, kSqlite, kMariaDB };
// From what the driver reports as SQL_DBMS_NAME.
BatchDialect BatchDialectOf(const std::string& dbmsName);

// Chunks since the library was loaded: written with set statements, and
// written again sample by sample (rejected, or no set statements for the
// database, or no connection).
struct BatchWriteCounts {
    std::uint64_t written = 0;
    std::uint64_t redone = 0;
};
BatchWriteCounts GetBatchWriteCounts();

class CChunkRows;

class CBatchWriter {
public:
    CBatchWriter();
    ~CBatchWriter();
    CBatchWriter(const CBatchWriter&) = delete;
    CBatchWriter& operator=(const CBatchWriter&) = delete;

    // Samples per chunk: one transaction, one statement text of about 70
    // bytes a sample. Measured here (samples/s, SQLite / PostgreSQL /
    // MariaDB / PostgreSQL through a 1 ms round trip): 250 gives 73k / 52k /
    // 52k / 55k, 1000 gives 89k / 73k / 74k / 78k, 4000 gives 98k / 86k /
    // 69k; beyond 1000 little is gained while the lock is held four times as
    // long and a rejected chunk costs four times the samples written again.
    static constexpr std::size_t kChunkSamples = 1000;
    // On SQLite the chunks of up to this many samples handed over together
    // share one transaction; a caller that can hands over this many at once.
    // Into SQLite (WAL) with 1,000,000 rows in RTSQ, where each commit costs
    // about one index page per sensor, twenty chunks a commit went some 10 %
    // faster than ten, within the spread of the turns, while the lock is held
    // twice as long: ten it is.
    static constexpr std::size_t kSqliteGroupSamples = 10 * kChunkSamples;
    static constexpr std::size_t kWriteSamples = kSqliteGroupSamples;

    // Writes the samples in order, kChunkSamples at a time, each chunk in one
    // transaction under the database lock, taken per chunk (never hold the
    // forwarding queue's lock while calling this). A chunk that the
    // database rejects is rolled back and written again through SaveRTSQ,
    // one sample after the other, which reports what it rejects exactly as
    // the per-sample path does: a connection lost inside a chunk is reported
    // by the first of those statements, which finds it dropped, and the next
    // one reopens it. The set statements themselves are never reported.
    // Samples whose time is not valid or whose value is not finite are
    // refused as SaveRTSQ refuses them. Throws only std::bad_alloc.
    //
    // Under a retry scope (store and forward, extdb/failure.h) a transient
    // failure ends the writing instead: a chunk whose set statements meet
    // one is neither reported nor written one by one (it is tried again
    // whole, and its transaction left nothing of it behind), and a sample
    // of the one-by-one path that meets one stops it there. The result is
    // the number of samples dealt with (written, rejected or refused) before
    // that; without a transient failure, `count`.
    std::size_t Write(const BatchSample* samples, std::size_t count);
    std::size_t Write(const std::vector<BatchSample>& samples) {
        return Write(samples.data(), samples.size());
    }

private:
    enum class ChunkResult {
        kWritten,   // by set statements
        kOneByOne,  // not written (nothing of it is in the table): sample by sample
        kTransient, // not written, and under a retry scope: try it again later
    };
    // The chunk at `samples`, or on SQLite up to kSqliteGroupSamples of the
    // `available` samples (merged as one chunk), in one transaction;
    // `taken` says how many samples that was.
    ChunkResult WriteChunks(const BatchSample* samples, std::size_t available, std::size_t& taken);

    // Kept from chunk to chunk for their memory: the merged rows and the
    // statement texts (a chunk's texts are a few tens of kilobytes).
    std::unique_ptr<CChunkRows> m_rows;
    std::string m_texts[2];

    // The name of the last DBMS without set statements said in the error
    // log, so that it is said once, not once a chunk.
    std::string m_unsupportedSaid;
};
