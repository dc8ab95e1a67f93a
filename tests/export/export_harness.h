// The export worker driven as the export dialog and the progress window drive
// it: members written and the start event set on this thread, the worker's
// posts received in a real window of the platform made on this thread, Stop
// posted to the worker's queue by thread id.
#pragma once

#include "export/outlocal_thread.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestotest {

std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info);
void PrintTo(Backend b, std::ostream* os);

struct SliceCall {
    std::int32_t station;
    std::string start, end;
    bool operator==(const SliceCall&) const = default;
};
void PrintTo(const SliceCall& s, std::ostream* os);

struct Posted {
    std::uint32_t message;
    zur::WPARAM wParam;
    bool operator==(const Posted&) const = default;
};
void PrintTo(const Posted& p, std::ostream* os);
// Progress 1..n, then the end.
std::vector<Posted> ProgressThenDone(int slices);

// The real worker with its slices watched, not replaced: every call is
// recorded and then runs the worker's own ExportSlice. One slice can be held
// at its start until the test lets it go, so that a stop or a shutdown lands
// inside that slice for certain; no real part could time that.
class CWatchedExport : public COutLocalDataThread {
public:
    void ExportSlice(std::int32_t stationId, const zur::CDateTime& sliceStart,
                     const zur::CDateTime& sliceEnd) override;
    // Before the run: hold the slice with this number (from 1).
    void HoldSlice(int number) { m_holdAt = number; }
    bool WaitUntilHeld() { return zur::WaitForSingleObject(m_held, 10000) == zur::kWaitObject0; }
    void Release() { m_release.Set(); }
    std::vector<SliceCall> Slices();
    void ForgetSlices();

private:
    std::mutex m_mutex;
    std::vector<SliceCall> m_slices;
    int m_holdAt = 0;
    zur::CEvent m_held{true, false};
    zur::CEvent m_release{true, false};
};

// One RTSQ row; the time as its first 19 characters, whatever fraction the
// driver adds.
struct RtsqRow {
    std::int32_t senId;
    std::string time;
    double factv;
    std::int32_t cycle, state, ts;
};

class ExportWorkerTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // A record of the host's history: station, sensor definition id, time.
    static void AddHistory(int station, int sensorDef, const std::string& time, double value,
                           int state = 0, int ts = 0);
    // The export dialog's hand-over.
    void BeginRun(const std::vector<std::int32_t>& stations, const zur::CDateTime& start,
                  const zur::CDateTime& end);
    // Everything the worker posts to the progress window up to and with the
    // end of the run.
    std::vector<Posted> ReceiveRun();
    // The end is posted just before the flag is cleared: waits for that.
    bool WaitUntilIdle();
    std::vector<RtsqRow> Rows();
    // The "KESTO Error SQL: " / "SL323 Error SQL: " entries of the error log.
    std::vector<std::string> Reports() const;

    CHostEnvironment m_host;
    std::unique_ptr<COdbcConnection> m_db;
    zur::CWinThread m_ui;
    std::unique_ptr<zur::CQueueWindow> m_window;
    std::unique_ptr<CWatchedExport> m_worker;
};

// 2024-03-01 at that time of day.
zur::CDateTime At(int hour, int minute = 0, int second = 0);

} // namespace kestotest
