/*
 * Turns the export worker's messages into what the operator sees, and the Stop button into a
 * message back to that worker. Progress sets the caption and steps the bar, a wait puts a notice
 * before the last caption, and the done message destroys the window, which in turn frees the
 * object. The thread id has to be set before Stop can have an effect.
 */
#include "export/progress_dlg.h"

#include "export/outlocal_thread.h"
#include "platform/core/number_text.h"
#include "res/dialog_color.h"
#include "res/templates.h"

CProgressShowDlg::CProgressShowDlg() : CDialog(IDD_PROGRESSSHOW) {}

CProgressShowDlg::~CProgressShowDlg() = default;

const zur::CMessageMap* CProgressShowDlg::GetMessageMap() const {
    static const zur::CMessageMap map(
        CDialog::GetMessageMap(),
        {
            zur::MapCtlColor<&OnDialogCtlColor>(),
            zur::MapCommand<&CProgressShowDlg::OnStop>(IDC_STOP),
            zur::MapDestroy<&CProgressShowDlg::OnDestroy>(),
            zur::MapMessage<&CProgressShowDlg::OnProgress>(WM_EXPORT_PROGRESS),
            zur::MapMessage<&CProgressShowDlg::OnDone>(WM_EXPORT_DONE),
            zur::MapMessage<&CProgressShowDlg::OnWaiting>(WM_EXPORT_WAITING),
        });
    return &map;
}

void CProgressShowDlg::DoDataExchange(zur::CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    zur::DDX_Control(pDX, IDC_PROGRESS, m_progress);
    zur::DDX_Control(pDX, IDC_STOP, m_stopButton);
}

bool CProgressShowDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    return true;
}

// Because of this delete, the dialog must be created with new, and no member may be touched once
// the window is destroyed.
void CProgressShowDlg::PostNcDestroy() {
    delete this;
}

void CProgressShowDlg::OnStop() {
    // Stop only posts the request; the window stays open until WM_EXPORT_DONE arrives.
    if (m_exportThreadId != zur::kNoThreadId)
        zur::PostThreadMessage(m_exportThreadId, WM_EXPORT_STOP, 0, 0);
}

zur::LRESULT CProgressShowDlg::OnProgress(zur::WPARAM wParam, zur::LPARAM) {
    std::int32_t lower = 0, upper = 0;
    m_progress.GetRange(lower, upper);
    const auto units = static_cast<std::int32_t>(static_cast<std::uint32_t>(upper) -
                                                 static_cast<std::uint32_t>(lower));
    // wParam is the total done so far, not an increment: 12 with a range of 0 to 48 gives 25.0.
    const double percent = static_cast<double>(static_cast<std::uint32_t>(wParam)) /
                           static_cast<double>(units) * 100.0;
    // "已完成 %#.1f%%" as the C locale writes it, whatever the operator's is.
    m_progressCaption = "已完成 " + zur::FormatFixed(percent, 1) + "%";
    m_progress.SetWindowText(m_progressCaption);
    // The bar moves one step per message, independently of wParam.
    m_progress.StepIt();
    return 0;
}

zur::LRESULT CProgressShowDlg::OnDone(zur::WPARAM, zur::LPARAM) {
    DestroyWindow(); // the object is gone after this
    return 0;
}

// Leaves m_progressCaption unchanged, so that wParam 0 can put it back.
zur::LRESULT CProgressShowDlg::OnWaiting(zur::WPARAM wParam, zur::LPARAM) {
    // "Waiting for the database", before what is done so far.
    m_progress.SetWindowText(wParam ? "等待数据库，" + (m_progressCaption.empty()
                                                            ? std::string("已完成 0.0%")
                                                            : m_progressCaption)
                                    : m_progressCaption);
    return 0;
}
