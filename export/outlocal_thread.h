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
#include <cstdint>
#include <memory>
#include <vector>

constexpr std::uint32_t WM_EXPORT_PROGRESS = 3024;
constexpr std::uint32_t WM_EXPORT_STOP = 3025;
constexpr std::uint32_t WM_EXPORT_DONE = 3026;

// True from the export dialog's hand-over until the worker has finished the
// run.
extern std::atomic<bool> g_exportBusy;

class COutLocalDataThread : public zur::CWinThread {
public:
    // `batched`: BATCHWRITE as loaded with the settings.
    explicit COutLocalDataThread(bool batched = false);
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

    std::unique_ptr<zur::CEvent> m_hStopEvent;
    std::unique_ptr<zur::CEvent> m_hStartEvent;
    std::vector<std::int32_t> m_stationIds;
    zur::CDateTime m_startTime;
    zur::CDateTime m_endTime;
    zur::WindowHandle m_hProgressWnd = zur::kNoWindow;
    // Each slice through the batched writer; like the members above, set
    // only while no run is under way.
    bool m_batched = false;

private:
    // Returns when every slice is done or a stop was seen.
    void ExportStations();
    void EndRun() noexcept;
    // BATCHWRITE: a slice's records of known sensors, written as one batch.
    void WriteSliceBatched(const CObArray& records) noexcept;

    CBatchWriter m_batchWriter;
};
