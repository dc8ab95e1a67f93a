// The settings dialog (template 1003): the five settings, edited by the
// operator and put in force on confirm.
#pragma once

#include "platform/ui/dialog.h"
#include "zurbase/xpbutton.h"

#include <string>

class CDBParamDlg : public zur::CDialog {
public:
    CDBParamDlg();
    ~CDBParamDlg() override;

    CXPButton m_okButton;
    CXPButton m_cancelButton;
    std::string m_sourceName;
    std::string m_userName;
    std::string m_password;
    std::string m_tablePrefix;
    int m_saveAbnormal = 0;

protected:
    const zur::CMessageMap* GetMessageMap() const override;
    void DoDataExchange(zur::CDataExchange* pDX) override;
};
