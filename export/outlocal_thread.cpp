#include "export/outlocal_thread.h"

#include "extdb/extdb.h"
#include "host/zurbase.h"
#include "platform/core/number_text.h"

#include <algorithm>
#include <new>

std::atomic<bool> g_exportBusy{false};

namespace {

// A slice's history records as samples, those of sensors the host does not
// know left out. Throws std::bad_alloc.
std::vector<BatchSample> SamplesOfKnownSensors(const CObArray& records) {
    std::vector<BatchSample> samples;
    samples.reserve(static_cast<std::size_t>(records.GetSize()));
    for (std::int32_t i = 0; i < records.GetSize(); ++i) {
        const auto* r = reinterpret_cast<const HistorySampleRecord*>(records.GetAt(i));
        if (const CSensorDef* def = CSensorDefRT::GetSensorDefRTByID(r->sensorDefId))
            samples.push_back(BatchSample{def->sensorNo, r->time, r->value, CycleOfValue(r->value),
                                          r->state, r->ts});
    }
    return samples;
}

} // namespace

COutLocalDataThread::COutLocalDataThread(bool batched, bool storeForward)
    : m_hStopEvent(std::make_unique<zur::CEvent>(true, false)),
      m_hStartEvent(std::make_unique<zur::CEvent>(false, false)), m_batched(batched),
      m_storeForward(storeForward) {}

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
    m_stopped = false;
    // Without store and forward a stopped run ends without a word, as it
    // always has.
    const bool tell = m_storeForward;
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
            if (m_stopped) {
                ReportUnwritten(i, sliceStart);
                return;
            }
            zur::PostMessage(m_hProgressWnd, WM_EXPORT_PROGRESS, counter, 0);
            ++counter;
            zur::Message stop;
            if (zur::WaitForSingleObject(*m_hStopEvent, kSlicePauseMs) == zur::kWaitObject0 ||
                zur::PeekThreadMessage(stop, WM_EXPORT_STOP, WM_EXPORT_STOP, true)) {
                if (tell)
                    ReportUnwritten(i, sliceEnd);
                return;
            }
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
    if (m_storeForward) {
        std::vector<BatchSample> samples;
        try {
            samples = SamplesOfKnownSensors(records);
        } catch (...) {
            DestroyObA(records);
            throw;
        }
        DestroyObA(records);
        WriteSliceKept(samples, stationId, sliceStart);
        return;
    }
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
        m_batchWriter.Write(SamplesOfKnownSensors(records));
    } catch (...) {
        // Memory ran out: what was not written of the slice is lost, as the
        // slice is when its records cannot be had; the run goes on.
    }
}

std::size_t COutLocalDataThread::WriteFrom(const std::vector<BatchSample>& samples,
                                           std::size_t from) {
    if (m_batched)
        return from + m_batchWriter.Write(samples.data() + from, samples.size() - from);
    for (std::size_t i = from; i < samples.size(); ++i) {
        const BatchSample& s = samples[i];
        SaveRTSQ(s.sensorId, s.time, s.value, s.cycle, s.state, s.ts);
        if (ExtDBTransientNoted())
            return i;
        TakeExtDBOutcome();
    }
    return samples.size();
}

void COutLocalDataThread::WriteSliceKept(const std::vector<BatchSample>& samples,
                                         std::int32_t stationId, const zur::CDateTime& sliceStart) {
    // A sample that meets an unreachable or misconfigured database is held
    // back unreported and written again whole (its query too): the table
    // ends as if the database had answered all along.
    CExtDBRetryScope retrying;
    std::chrono::milliseconds wait = kFirstWait;
    const auto began = std::chrono::steady_clock::now();
    bool waited = false;
    TakeExtDBOutcome();
    for (std::size_t done = 0;;) {
        done = WriteFrom(samples, done);
        if (done >= samples.size())
            break;
        const ExtDBOutcome outcome = TakeExtDBOutcome();
        CloseExtDB();
        if (!waited) {
            waited = true;
            zur::PostMessage(m_hProgressWnd, WM_EXPORT_WAITING, 1, 0);
            const std::string state = outcome.sqlState.empty() ? "none" : outcome.sqlState;
            Report("KESTO: the export waits for the KESTO database (SQLSTATE " + state +
                   (outcome.message.empty() ? std::string() : ": " + outcome.message) +
                   "); the slice of station " + zur::FormatInteger(stationId) + " from " +
                   sliceStart.Format("%Y-%m-%d %H:%M:%S") + " is written when it answers\n");
        }
        if (!WaitForDatabase(wait)) {
            m_stopped = true;
            return;
        }
        wait = std::min(wait * 2, kLongestWait);
    }
    if (!waited)
        return;
    zur::PostMessage(m_hProgressWnd, WM_EXPORT_WAITING, 0, 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    Report("KESTO: the KESTO database answers again after " + zur::FormatInteger(seconds) +
           " s; the export goes on\n");
}

bool COutLocalDataThread::WaitForDatabase(std::chrono::milliseconds wait) {
    // In steps of the slice pause, so that Stop ends the wait as soon as it
    // ends a run between slices.
    for (auto left = wait; left.count() > 0; left -= std::chrono::milliseconds(kSlicePauseMs)) {
        if (zur::WaitForSingleObject(*m_hStopEvent, kSlicePauseMs) == zur::kWaitObject0)
            return false;
        zur::Message stop;
        if (zur::PeekThreadMessage(stop, WM_EXPORT_STOP, WM_EXPORT_STOP, true))
            return false;
    }
    return true;
}

void COutLocalDataThread::ReportUnwritten(std::size_t index,
                                          const zur::CDateTime& stoppedAt) const {
    constexpr const char* kTime = "%Y-%m-%d %H:%M:%S";
    std::string text = "KESTO: the export was stopped; not written of " +
                       m_startTime.Format(kTime) + " to " + m_endTime.Format(kTime) + ":";
    std::string rest;
    if (stoppedAt < m_endTime)
        rest += " station " + zur::FormatInteger(m_stationIds[index]) + " from " +
                stoppedAt.Format(kTime);
    if (index + 1 < m_stationIds.size()) {
        rest += rest.empty() ? " stations" : "; the whole span of stations";
        for (std::size_t i = index + 1; i < m_stationIds.size(); ++i)
            rest += (i == index + 1 ? " " : ", ") + zur::FormatInteger(m_stationIds[i]);
    }
    Report(text + (rest.empty() ? std::string(" nothing") : rest) + "\n");
}

void COutLocalDataThread::Report(const std::string& text) const {
    WriteErrorInfo(text);
    CZURAcqThread::ReportMsg(2, 0, std::string(), 0, 1, text, m_hMainWnd);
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
