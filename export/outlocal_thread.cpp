#include "export/outlocal_thread.h"

#include "extdb/extdb.h"
#include "host/zurbase.h"

#include <cstdio>

std::atomic<bool> g_exportBusy{false};

COutLocalDataThread::COutLocalDataThread()
    : m_hStopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_hStartEvent(std::make_unique<zur::CEvent>(false, false)) {}

int COutLocalDataThread::Run() {
    for (;;) {
        const std::uint32_t w = zur::WaitForTwoObjects(*m_hStopEvent, *m_hStartEvent, zur::kInfinite);
        if (w == zur::kWaitObject0)
            return 0;
        if (w != zur::kWaitObject0 + 1)
            continue;
        ExportRun();
    }
}

void COutLocalDataThread::ExportRun() {
    // A Stop pressed twice, or in the moment the last run ended, must not end
    // this run after its first slice.
    zur::Message stale;
    while (zur::PeekThreadMessage(stale, WM_EXPORT_STOP, WM_EXPORT_STOP, true)) {
    }
    const zur::CDateTimeSpan oneHour = zur::CDateTimeSpan::FromParts(0, 1, 0, 0);
    std::uintptr_t counter = 1;
    bool stopped = false;
    for (std::size_t i = 0; !stopped && i < m_stationIds.size(); ++i) {
        const std::int32_t station = m_stationIds[i];
        for (zur::CDateTime sliceStart = m_startTime; sliceStart < m_endTime;) {
            zur::CDateTime sliceEnd = sliceStart + oneHour;
            if (sliceEnd > m_endTime)
                sliceEnd = m_endTime;
            try {
                ExportSlice(station, sliceStart, sliceEnd);
            } catch (const std::bad_alloc&) {
                // The slice is lost; progress and the run go on.
            }
            zur::PostMessage(m_hProgressWnd, WM_EXPORT_PROGRESS, counter, 0);
            ++counter;
            if (zur::WaitForSingleObject(*m_hStopEvent, kSlicePauseMs) == zur::kWaitObject0) {
                stopped = true;
                break;
            }
            sliceStart = sliceStart + oneHour;
            zur::Message stop;
            if (zur::PeekThreadMessage(stop, WM_EXPORT_STOP, WM_EXPORT_STOP, true)) {
                stopped = true;
                break;
            }
        }
    }
    zur::PostMessage(m_hProgressWnd, WM_EXPORT_DONE, 0, 0);
    std::vector<std::int32_t>().swap(m_stationIds);
    g_exportBusy.store(false);
}

void COutLocalDataThread::ExportSlice(std::int32_t stationId, const zur::CDateTime& sliceStart,
                                      const zur::CDateTime& sliceEnd) {
    const std::string startText = sliceStart.Format("%Y-%m-%d %H:%M:%S");
    const std::string endText = sliceEnd.Format("%Y-%m-%d %H:%M:%S");
    char clause[160];
    std::snprintf(clause, sizeof clause, " WHERE RTUID=%d AND TIME<{ts '%s'} AND TIME>={ts '%s'}",
                  static_cast<int>(stationId), endText.c_str(), startText.c_str());
    CObArray records;
    OutDBObj(kObjKindHistorySample, clause, records);
    for (std::int32_t i = 0; i < records.GetSize(); ++i) {
        const auto* r = reinterpret_cast<const HistorySampleRecord*>(records.GetAt(i));
        const CSensorDef* def = CSensorDefRT::GetSensorDefRTByID(r->sensorDefId);
        if (!def)
            continue;
        SaveRTSQ(def->sensorNo, r->time, r->value, CycleOfValue(r->value), r->state, r->ts);
    }
    DestroyObA(records);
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
