#include "export/outlocal_dlg.h"

#include "export/outlocal_thread.h"
#include "export/progress_dlg.h"
#include "extdb/extdb.h"
#include "host/zurbase.h"
#include "platform/ui/msgbox.h"
#include "res/dialog_color.h"
#include "res/templates.h"

#include <cmath>
#include <cstdio>
#include <limits>

std::int32_t SlicesPerStation(const zur::CDateTime& start, const zur::CDateTime& end) {
    const zur::CDateTimeSpan span = end - start;
    // Half a second, in days: keeps a whole number of hours from counting
    // one short through rounding of the day count.
    const double hours = span.GetTotalDays() * 24 + 5.787037037037037e-6;
    auto slices = static_cast<std::int32_t>(std::trunc(hours));
    if (span.GetMinutes() != 0 || span.GetSeconds() != 0)
        ++slices;
    return slices;
}

COutLocalDataDlg::COutLocalDataDlg(COutLocalDataThread* worker)
    : zur::CDialog(IDD_OUTLOCALDATA), m_worker(worker) {}

COutLocalDataDlg::~COutLocalDataDlg() = default;

const zur::CMessageMap* COutLocalDataDlg::GetMessageMap() const {
    static const zur::CMessageMap map(zur::CDialog::GetMessageMap(),
                                      {
                                          zur::MapCommand<&COutLocalDataDlg::OnSelectAll>(IDC_SELECT_ALL),
                                          zur::MapCommand<&COutLocalDataDlg::OnClearAll>(IDC_CLEAR_ALL),
                                          zur::MapCtlColor<&OnDialogCtlColor>(),
                                      });
    return &map;
}

void COutLocalDataDlg::DoDataExchange(zur::CDataExchange* pDX) {
    zur::CDialog::DoDataExchange(pDX);
    zur::DDX_Control(pDX, IDC_START_PICKER, m_startPicker);
    zur::DDX_Control(pDX, IDC_END_PICKER, m_endPicker);
    zur::DDX_DateTimeCtrl(pDX, IDC_START_PICKER, m_startTime);
    zur::DDX_DateTimeCtrl(pDX, IDC_END_PICKER, m_endTime);
    zur::DDX_Control(pDX, IDOK, m_exportButton);
    zur::DDX_Control(pDX, IDCANCEL, m_exitButton);
    zur::DDX_Control(pDX, IDC_SELECT_ALL, m_selectAllButton);
    zur::DDX_Control(pDX, IDC_CLEAR_ALL, m_clearAllButton);
    zur::DDX_Control(pDX, IDC_STATION_LIST, m_stationList);
}

bool COutLocalDataDlg::OnInitDialog() {
    zur::CDialog::OnInitDialog();
    m_startPicker.SetFormat(kPickerFormat);
    m_endPicker.SetFormat(kPickerFormat);

    zur::DateParts now;
    zur::CPlatformClock::Now().GetParts(now);
    m_endTime = zur::CDateTime::FromParts(now.year, now.month, now.day, now.hour,
                                          now.minute - now.minute % 5, 0);
    m_startTime = m_endTime - zur::CDateTimeSpan::FromParts(365, 0, 0, 0);

    CObArray stations;
    OutDBObj(kObjKindStation, "ORDER BY ID ASC", stations);
    for (std::int32_t i = 0; i < stations.GetSize(); ++i) {
        const auto* s = reinterpret_cast<const StationRecord*>(stations.GetAt(i));
        const ExtDBRow row = QueryRTUNode(s->id);
        // Each further attempt would cost the operator up to a login time-out
        // on this thread for the same answer: the rest answer 0 as well.
        if (row == ExtDBRow::kNoConnection)
            break;
        if (row != ExtDBRow::kFound)
            continue;
        char id[16];
        std::snprintf(id, sizeof id, "(%d)", static_cast<int>(s->id));
        m_stationList.AddString(s->name + id);
    }
    DestroyObA(stations);

    UpdateData(false);
    return true;
}

void COutLocalDataDlg::OnSelectAll() {
    for (int i = 0; i < m_stationList.GetCount(); ++i)
        m_stationList.SetCheck(i, zur::BST_CHECKED);
}

void COutLocalDataDlg::OnClearAll() {
    for (int i = 0; i < m_stationList.GetCount(); ++i)
        m_stationList.SetCheck(i, zur::BST_UNCHECKED);
}

void COutLocalDataDlg::OnOK() {
    UpdateData(true);
    if (g_exportBusy.load()) {
        MessageBox(kExportBusyMessage);
        return;
    }
    if (!(m_startTime < m_endTime)) {
        MessageBox(kSpanOrderMessage);
        return;
    }
    if (!m_worker) {
        zur::CDialog::OnOK();
        return;
    }
    // The worker is idle while g_exportBusy is false: its members are ours
    // to write until the start event is signalled.
    std::vector<std::int32_t>& ids = m_worker->m_stationIds;
    for (int i = 0; i < m_stationList.GetCount(); ++i) {
        if (m_stationList.GetCheck(i) != zur::BST_CHECKED)
            continue;
        std::string text;
        m_stationList.GetText(i, text);
        const int id = GetIDFromNameID(text);
        if (id > 0)
            ids.push_back(id);
    }
    if (ids.empty()) {
        zur::CDialog::OnOK();
        return;
    }
    // A worker whose thread has ended (its wait failed) never clears
    // g_exportBusy: a run handed to it would leave every later OK refused.
    if (!m_worker->HasThread() || m_worker->WaitForEnd(0) != zur::kWaitTimeout) {
        ids.clear();
        MessageBox(kWorkerEndedMessage);
        return;
    }
    // The bar's range is 32 bits; the worker's counter would run past it.
    const std::int64_t total = std::int64_t{SlicesPerStation(m_startTime, m_endTime)} *
                               static_cast<std::int64_t>(ids.size());
    if (total > std::numeric_limits<std::int32_t>::max()) {
        ids.clear();
        MessageBox(kTooManySlicesMessage);
        return;
    }
    m_worker->m_startTime = m_startTime;
    m_worker->m_endTime = m_endTime;

    auto* progress = new CProgressShowDlg();
    if (!progress->Create(IDD_PROGRESSSHOW, zur::GetCurrentThreadMainWindow())) {
        // A run nobody could watch or stop is not what the operator asked
        // for: nothing starts, and the dialog stays open with its choices.
        delete progress;
        ids.clear();
        MessageBox(kNoProgressWindowMessage);
        return;
    }
    progress->m_exportThreadId = m_worker->m_nThreadID;
    progress->SetWindowText(kProgressCaption);
    progress->ShowWindow(zur::SW_SHOW);
    progress->m_progress.SetShowCaption(true);
    progress->m_progress.SetPos(0);
    progress->m_progress.SetStep(1);
    progress->m_progress.SetRange(0, static_cast<std::int32_t>(total));
    progress->m_progress.SetBarColor(0x00000000);
    progress->m_progress.SetCaptionColorOnBackground(0x00FF0000);
    progress->m_progress.SetCaptionColorOnBar(0x0000FF00);
    m_worker->StartRun(progress->GetSafeHwnd());
    zur::CDialog::OnOK();
}

void RunOutLocalDataDialog(COutLocalDataThread* worker) {
    COutLocalDataDlg dialog(worker);
    dialog.DoModal();
}
