#include "export/outlocal_thread.h"

#include "extdb/extdb.h"
#include "host/zurbase.h"
#include "platform/core/number_text.h"

#include <new>

std::atomic<bool> g_exportBusy{false};

COutLocalDataThread::COutLocalDataThread(bool batched)
    : m_hStopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_hStartEvent(std::make_unique<zur::CEvent>(false, false)), m_batched(batched) {}

int COutLocalDataThread::Run() {
    for (;;) {
        const std::uint32_t w =
            zur::WaitForTwoObjects(*m_hStopEvent, *m_hStartEvent, zur::kInfinite);
        if (w == zur::kWaitObject0)
            return 0;
        // A wait that fails (an event the system could not make) fails again
        // at once: going round would spin for ever, and no stop could reach
        // the thread. Ending it lets StopThread find it ended.
        if (w == zur::kWaitFailed)
            return -1;
        if (w != zur::kWaitObject0 + 1)
            continue;
        try {
            ExportStations();
        } catch (...) {
            // Whatever went wrong, the dialog must not see the export busy
            // for ever: the run ends as a stopped one.
        }
        EndRun();
    }
}

void COutLocalDataThread::ExportStations() {
    // Both ends come from date pickers; one that is not a date gives no slice
    // rather than hours counted from the calendar's origin.
    if (!m_startTime.IsValid() || !m_endTime.IsValid())
        return;
    const zur::CDateTimeSpan oneHour = zur::CDateTimeSpan::FromParts(0, 1, 0, 0);
    std::uintptr_t counter = 1;
    for (std::size_t i = 0; i < m_stationIds.size(); ++i) {
        const std::int32_t station = m_stationIds[i];
        // Past the calendar's last hour the next start is no date (and would
        // compare as its origin): the span's end has been reached by then.
        for (zur::CDateTime sliceStart = m_startTime;
             sliceStart.IsValid() && sliceStart < m_endTime; sliceStart = sliceStart + oneHour) {
            zur::CDateTime sliceEnd = sliceStart + oneHour;
            if (!sliceEnd.IsValid() || sliceEnd > m_endTime)
                sliceEnd = m_endTime;
            try {
                ExportSlice(station, sliceStart, sliceEnd);
            } catch (const std::bad_alloc&) {
                // The slice is lost; progress and the run go on.
            }
            zur::PostMessage(m_hProgressWnd, WM_EXPORT_PROGRESS, counter, 0);
            ++counter;
            if (zur::WaitForSingleObject(*m_hStopEvent, kSlicePauseMs) == zur::kWaitObject0)
                return;
            zur::Message stop;
            if (zur::PeekThreadMessage(stop, WM_EXPORT_STOP, WM_EXPORT_STOP, true))
                return;
        }
    }
}

void COutLocalDataThread::EndRun() noexcept {
    try {
        zur::PostMessage(m_hProgressWnd, WM_EXPORT_DONE, 0, 0);
    } catch (...) {
        // The progress window misses its end; the export is over all the same.
    }
    std::vector<std::int32_t>().swap(m_stationIds);
    // Last: the dialog may write the members again as soon as it sees this.
    g_exportBusy.store(false);
}

void COutLocalDataThread::ExportSlice(std::int32_t stationId, const zur::CDateTime& sliceStart,
                                      const zur::CDateTime& sliceEnd) {
    // The half-open hour, start included: the same time text as the
    // statements on RTSQ.
    const std::string clause = " WHERE RTUID=" + zur::FormatInteger(stationId) + " AND TIME<" +
                               TimeText(sliceEnd) + " AND TIME>=" + TimeText(sliceStart);
    CObArray records;
    OutDBObj(kObjKindHistorySample, clause, records);
    if (m_batched) {
        WriteSliceBatched(records);
        DestroyObA(records);
        return;
    }
    for (std::int32_t i = 0; i < records.GetSize(); ++i) {
        const auto* r = reinterpret_cast<const HistorySampleRecord*>(records.GetAt(i));
        const CSensorDef* def = CSensorDefRT::GetSensorDefRTByID(r->sensorDefId);
        if (!def)
            continue;
        SaveRTSQ(def->sensorNo, r->time, r->value, CycleOfValue(r->value), r->state, r->ts);
    }
    DestroyObA(records);
}

void COutLocalDataThread::WriteSliceBatched(const CObArray& records) noexcept {
    try {
        std::vector<BatchSample> samples;
        samples.reserve(static_cast<std::size_t>(records.GetSize()));
        for (std::int32_t i = 0; i < records.GetSize(); ++i) {
            const auto* r = reinterpret_cast<const HistorySampleRecord*>(records.GetAt(i));
            if (const CSensorDef* def = CSensorDefRT::GetSensorDefRTByID(r->sensorDefId))
                samples.push_back(BatchSample{def->sensorNo, r->time, r->value,
                                              CycleOfValue(r->value), r->state, r->ts});
        }
        m_batchWriter.Write(samples);
    } catch (...) {
        // Memory ran out: what was not written of the slice is lost, as the
        // slice is when its records cannot be had; the run goes on.
    }
}

void COutLocalDataThread::StartRun(zur::WindowHandle progressWindow) {
    zur::RemoveThreadMessages(m_nThreadID, WM_EXPORT_STOP, WM_EXPORT_STOP);
    m_hProgressWnd = progressWindow;
    g_exportBusy.store(true);
    m_hStartEvent->Set();
}

bool COutLocalDataThread::StopThread() {
    if (!m_hStopEvent)
        return true;
    m_hStopEvent->Set();
    if (HasThread() && WaitForEnd(kStopWaitMs) == zur::kWaitTimeout)
        return false;
    m_hStopEvent.reset();
    m_hStartEvent.reset();
    return true;
}
