// The export dialog (template 1001): the operator picks stations known to the
// KESTO database and a span, and hands the run to the export worker.
#pragma once

#include "platform/core/datetime.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "zurbase/xpbutton.h"

#include <cstdint>

class COutLocalDataThread;

constexpr const char* kPickerFormat = "yyyy年MM月dd日 HH:mm";
constexpr const char* kExportBusyMessage = "正在进行本地数据输出，请稍候再试";
constexpr const char* kSpanOrderMessage = "开始时间不能大于结束时间";
constexpr const char* kProgressCaption = "导出遥测站站本地数据";
constexpr const char* kNoProgressWindowMessage = "无法打开进度显示窗口，导出没有开始";
constexpr const char* kWorkerEndedMessage = "本地数据输出线程已经停止，导出没有开始";
constexpr const char* kTooManySlicesMessage = "时间段太长或站点太多，导出没有开始";

class COutLocalDataDlg : public zur::CDialog {
public:
    // `worker` is the plug-in's export worker; none means no export can start.
    explicit COutLocalDataDlg(COutLocalDataThread* worker);
    ~COutLocalDataDlg() override;

    zur::CDateTimeCtrl m_startPicker;
    zur::CDateTimeCtrl m_endPicker;
    zur::CDateTime m_startTime{0.0, zur::kDateTimeValid};
    zur::CDateTime m_endTime{0.0, zur::kDateTimeValid};
    CXPButton m_exportButton;
    CXPButton m_exitButton;
    CXPButton m_selectAllButton;
    CXPButton m_clearAllButton;
    zur::CCheckListBox m_stationList;

    void OnSelectAll();
    void OnClearAll();

protected:
    const zur::CMessageMap* GetMessageMap() const override;
    void DoDataExchange(zur::CDataExchange* pDX) override;
    bool OnInitDialog() override;
    void OnOK() override;

private:
    COutLocalDataThread* m_worker;
};

// Slices of one station for a span: whole hours, plus one for a rest of
// minutes or seconds. The pickers' widest span (1601 to 9999) is about 73.6
// million, well inside 32 bits; only the product with the station count is
// not.
std::int32_t SlicesPerStation(const zur::CDateTime& start, const zur::CDateTime& end);

// Runs the dialog modally for the given worker.
void RunOutLocalDataDialog(COutLocalDataThread* worker);
