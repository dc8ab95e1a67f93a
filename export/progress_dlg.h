// The progress window of an export run: a modeless dialog that shows how far
// the export worker has got, offers Stop, and releases itself when it ends.
#pragma once

#include "export/caption_progress.h"
#include "platform/core/thread.h"
#include "platform/ui/dialog.h"
#include "zurbase/xpbutton.h"

#include <cstdint>
#include <string>

class CProgressShowDlg : public zur::CDialog {
public:
    CProgressShowDlg();
    ~CProgressShowDlg() override;

    CCaptionProgressCtrl m_progress;
    CXPButton m_stopButton;
    // Where Stop sends its request; kNoThreadId (-1) means nowhere.
    std::uint32_t m_exportThreadId = zur::kNoThreadId;

protected:
    const zur::CMessageMap* GetMessageMap() const override;
    void DoDataExchange(zur::CDataExchange* pDX) override;
    // Deletes the object: nobody else holds it once the export has begun.
    void PostNcDestroy() override;
    bool OnInitDialog() override;

private:
    void OnStop();
    zur::LRESULT OnProgress(zur::WPARAM wParam, zur::LPARAM lParam);
    zur::LRESULT OnDone(zur::WPARAM wParam, zur::LPARAM lParam);
    zur::LRESULT OnWaiting(zur::WPARAM wParam, zur::LPARAM lParam);

    // The caption of the last progress, shown again when a wait ends.
    std::string m_progressCaption;
};
