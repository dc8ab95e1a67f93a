/*
 * Ties the settings dialog's members to the controls of template IDD_DBPARAM and gives it the
 * shared dialog colours.
 */
#include "settings/dbparam_dlg.h"

#include "res/dialog_color.h"
#include "res/templates.h"

CDBParamDlg::CDBParamDlg() : zur::CDialog(IDD_DBPARAM) {}

CDBParamDlg::~CDBParamDlg() = default;

const zur::CMessageMap* CDBParamDlg::GetMessageMap() const {
    // Static, so the returned pointer stays valid; the base class's map is passed in to keep its
    // handlers reachable.
    static const zur::CMessageMap map(zur::CDialog::GetMessageMap(),
                                      {zur::MapCtlColor<&OnDialogCtlColor>()});
    return &map;
}

void CDBParamDlg::DoDataExchange(zur::CDataExchange* pDX) {
    zur::CDialog::DoDataExchange(pDX);
    zur::DDX_Control(pDX, IDOK, m_okButton);
    zur::DDX_Control(pDX, IDCANCEL, m_cancelButton);
    zur::DDX_Text(pDX, IDC_SOURCE_NAME, m_sourceName);
    zur::DDX_Text(pDX, IDC_USER_NAME, m_userName);
    zur::DDX_Text(pDX, IDC_PASSWORD, m_password);
    zur::DDX_Text(pDX, IDC_TABLE_PREFIX, m_tablePrefix);
    // An int rather than a bool, because the check box exchanges a number.
    zur::DDX_Check(pDX, IDC_SAVE_ABNORMAL, m_saveAbnormal);
}
