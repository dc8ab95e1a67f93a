// Dialogs made from templates of the current resource module, modal or
// modeless, with data exchange between their controls and members.
#pragma once

#include "platform/core/datetime.h"
#include "platform/ui/controls.h"
#include "platform/ui/wnd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QEventLoop;

namespace zur {

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, bool saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    // True: controls to members; false: members to controls.
    bool m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    // The dialog's control with that id; a missing one fails the exchange.
    CWnd* PrepareCtrl(int id);
    void Fail() { m_failed = true; }
    bool Failed() const { return m_failed; }

private:
    bool m_failed = false;
};

// Attaches `control` to the dialog's control `id` (only when it has no window
// yet, so that later exchanges leave it alone).
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
// The whole window text, which is UTF-8. A value that is not shows decoded
// as GB18030 when it decodes as that, else with replacement characters. A
// text that is as the exchange into the control left it goes back as the
// bytes it came from; one that changed goes back as its UTF-8.
void DDX_Text(CDataExchange* pDX, int id, std::string& value);
// A check box: 1 ticked, 0 empty.
void DDX_Check(CDataExchange* pDX, int id, int& value);
// A date-time picker's value.
void DDX_DateTimeCtrl(CDataExchange* pDX, int id, CDateTime& value);

class CDialog : public CWnd {
public:
    // `owner` kNoWindow: the main window of the thread that makes the window.
    explicit CDialog(int templateId = 0, WindowHandle owner = kNoWindow);
    ~CDialog() override;

    // Runs the dialog until EndDialog; its result, or -1 when the dialog
    // could not be made (no such template, or it already has a window).
    virtual std::intptr_t DoModal();
    // A modeless dialog from template `templateId`, shown when the template
    // says it is visible. False when it could not be made.
    bool Create(int templateId, WindowHandle owner = kNoWindow);

    // Default: loads the members into the controls. True puts the focus on
    // the first control that takes it.
    virtual bool OnInitDialog();
    // Default confirm: members from the controls, then EndDialog(kIdOk).
    virtual void OnOK();
    // Default cancel: EndDialog(kIdCancel).
    virtual void OnCancel();
    // Ends a modal run with `result`; a modeless dialog is only hidden.
    void EndDialog(int result);
    // False when a control of the exchange is missing.
    bool UpdateData(bool saveAndValidate = true);

    int GetTemplateId() const { return m_templateId; }
    bool IsModal() const { return m_modal; }

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    const CMessageMap* GetMessageMap() const override;

private:
    void OnShowing() override;
    void OnWindowGone() override;
    bool CreateFromTemplate(bool modal);
    void ApplyControlColors();
    LRESULT HandleInitDialog(WPARAM, LPARAM);
    LRESULT HandleClose(WPARAM, LPARAM);

    int m_templateId;
    WindowHandle m_owner;
    bool m_modal = false;
    bool m_endRequested = false;
    std::intptr_t m_modalResult = -1;
    QEventLoop* m_modalLoop = nullptr;
    // Objects of the template's controls that no member has taken over.
    std::vector<std::unique_ptr<CWnd>> m_controls;
};

// Dialogs with a window, made from template `templateId`, oldest first.
std::vector<CDialog*> FindOpenDialogs(int templateId);

} // namespace zur
