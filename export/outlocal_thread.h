// The historical export worker: walks the chosen stations hour by hour and
// writes the host's stored samples into RTSQ.
#pragma once

#include "extdb/batch_writer.h"
#include "host/records.h"
#include "platform/core/datetime.h"
#include "platform/core/message.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr std::uint32_t WM_EXPORT_PROGRESS = 3024;
constexpr std::uint32_t WM_EXPORT_STOP = 3025;
constexpr std::uint32_t WM_EXPORT_DONE = 3026;
// With store and forward: wParam 1 when the run begins to wait for the
// database, 0 when it goes on.
constexpr std::uint32_t WM_EXPORT_WAITING = 3027;

// True from the export dialog's hand-over until the worker has finished the
// run.
extern std::atomic<bool> g_exportBusy;

class COutLocalDataThread : public zur::CWinThread {
public:
    // `batched`: BATCHWRITE, `storeForward`: STOREFORWARD, as loaded with
    // the settings.
    explicit COutLocalDataThread(bool batched = false, bool storeForward = false);
    bool InitInstance() override { return true; }
    int Run() override;
    // Virtual so that a run's slices can be watched one by one (the tests do).
    virtual void ExportSlice(std::int32_t stationId, const zur::CDateTime& sliceStart,
                             const zur::CDateTime& sliceEnd);
    // False when the thread did not end within its wait (see CExtDBThread).
    bool StopThread();
    // The last steps of the hand-over of a prepared run (station ids and span
    // already set), on the handing thread while g_exportBusy is false: the
    // progress window, then the flag, then the start signal. Stop requests
    // still queued from an earlier run's window are dropped first, so that
    // only this run's own Stop can end it.
    void StartRun(zur::WindowHandle progressWindow);

    static constexpr std::uint32_t kStopWaitMs = 5000;
    static constexpr std::uint32_t kSlicePauseMs = 50;
    // With store and forward, the waits between the tries of a slice that
    // met an unreachable or misconfigured database: doubling from the first
    // to the longest. An operator watches the window, so the longest is
    // shorter than the forwarding worker's: a database that is back is
    // noticed within 10 s, at the cost of one connection attempt per 10 s.
    static constexpr std::chrono::milliseconds kFirstWait{500};
    static constexpr std::chrono::milliseconds kLongestWait{10000};

    std::unique_ptr<zur::CEvent> m_hStopEvent;
    std::unique_ptr<zur::CEvent> m_hStartEvent;
    std::vector<std::int32_t> m_stationIds;
    zur::CDateTime m_startTime;
    zur::CDateTime m_endTime;
    zur::WindowHandle m_hProgressWnd = zur::kNoWindow;
    // Each slice through the batched writer; like the members above, set
    // only while no run is under way.
    bool m_batched = false;
    // A slice that meets an unreachable or misconfigured database waits for
    // it (WriteSliceKept); set like the one above.
    bool m_storeForward = false;

private:
    // Returns when every slice is done or a stop was seen.
    void ExportStations();
    void EndRun() noexcept;
    // BATCHWRITE: a slice's records of known sensors, written as one batch.
    void WriteSliceBatched(const CObArray& records) noexcept;
    // Store and forward: the slice's samples written, and written again from
    // the first one not dealt with after each wait for the database, until
    // all are dealt with or a stop ends the wait (m_stopped then).
    void WriteSliceKept(const std::vector<BatchSample>& samples, std::int32_t stationId,
                        const zur::CDateTime& sliceStart);
    // From `from` on, as far as the database lets: the first sample not
    // dealt with.
    std::size_t WriteFrom(const std::vector<BatchSample>& samples, std::size_t from);
    // False when a stop came during the wait.
    bool WaitForDatabase(std::chrono::milliseconds wait);
    // The final words of a stopped run with store and forward: what it did
    // not write, from the slice at `stoppedAt` of the station at `index`.
    void ReportUnwritten(std::size_t index, const zur::CDateTime& stoppedAt) const;
    void Report(const std::string& text) const;

    CBatchWriter m_batchWriter;
    bool m_stopped = false; // the worker's: a stop ended a wait of the slice
};
