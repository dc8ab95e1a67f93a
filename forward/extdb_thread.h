// The real-time forwarding worker: batches handed over by the host wait in a
// queue until the worker writes them, once a second.
#pragma once

#include "extdb/batch_writer.h"
#include "forward/queue.h"
#include "forward/status.h"
#include "host/records.h"
#include "platform/core/datetime.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"
#include "settings/settings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CStoreForward;
class CForwardAide;

class CExtDBThread : public zur::CWinThread {
public:
    // `modes` as loaded with the settings; the worker keeps its own copy.
    explicit CExtDBThread(const ModeSettings& modes = ModeSettings{});
    ~CExtDBThread() override;

    bool InitInstance() override;
    int Run() override;

    // On the host's thread: copies the batch whole and queues it.
    void PushBatch(const SampleBatch* batch) noexcept {
        if (batch)
            m_queue.Push(*batch);
    }
    // False when the thread did not end within its wait; the object must then
    // stay alive (and its stop event open) for as long as the thread runs.
    bool StopThread();

    static constexpr std::uint32_t kCycleWaitMs = 1000;
    static constexpr std::uint32_t kStopWaitMs = 10000;
    // Store and forward: the next look while the helper is still spooling
    // what the worker is to read next.
    static constexpr std::uint32_t kBacklogWaitMs = 20;

    // All counters now, for the status file; any thread.
    ForwardStatusSnapshot Snapshot();
    void WriteStatus();

    // How the worker's cycles began: after a wait with nothing to write
    // soon, or at once because enough was waiting. Any thread.
    struct CycleCounts {
        std::uint64_t afterWait = 0, atOnce = 0;
    };
    CycleCounts Cycles() const { return m_cycles.Read(); }

private:
    // One cycle of whichever mode is on: store and forward's, or all that is
    // queued, sample by sample or BATCHWRITE's chunks.
    void Cycle();
    // How long to wait before the next cycle.
    std::uint32_t NextWaitMs() const;
    void ForwardBatch(const QueuedBatch& batch);
    // BATCHWRITE: the cycle's samples that pass the filter, a chunk at a
    // time, through the batched writer; each block is recycled as soon as
    // its samples are taken, so a cycle holds at most one chunk besides.
    void ForwardCycleBatched(CBlockList& taken);
    void FlushChunk();
    bool StopRequested();
    void StartAide();
    void StopAide();

    class CCycleCounter {
    public:
        void Count(std::uint32_t waitedMs) { ++(waitedMs == 0 ? m_atOnce : m_afterWait); }
        CycleCounts Read() const { return {m_afterWait.load(), m_atOnce.load()}; }

    private:
        std::atomic<std::uint64_t> m_afterWait{0}, m_atOnce{0};
    };

    const ModeSettings m_modes;
    CCycleCounter m_cycles;
    bool m_cycled = false; // the worker's own
    std::unique_ptr<zur::CEvent> m_stopEvent;
    CSampleQueue m_queue;
    zur::CDateTime m_startTime;
    // Made before the thread starts when STOREFORWARD is on, else empty.
    std::unique_ptr<CStoreForward> m_storeForward;
    // The helper thread: spool moves and the status file. Started by Run,
    // stopped by StopThread (so that a worker stuck in a statement is the
    // only thread left behind).
    std::mutex m_aideLock;
    bool m_aideStopped = false;
    std::unique_ptr<CForwardAide> m_aide;
    CBatchWriter m_batchWriter;
    std::vector<BatchSample> m_chunk;
};
