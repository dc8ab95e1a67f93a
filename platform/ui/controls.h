// Control classes. A dialog's template makes the controls; an object of one of
// these classes takes a control over by id (SubclassDlgItem, DDX_Control) or
// is what GetDlgItem returns for a control nobody took over.
#pragma once

#include "platform/core/datetime.h"
#include "platform/ui/wnd.h"

#include <cstdint>
#include <string>

namespace zur {

constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr unsigned BST_PUSHED = 0x0004;
constexpr unsigned BST_FOCUS = 0x0008;
constexpr unsigned BST_HOT = 0x0200;

constexpr int LB_ERR = -1;

constexpr std::uint32_t GDT_VALID = 0;
constexpr std::uint32_t GDT_NONE = 1;
constexpr std::uint32_t GDT_ERROR = 0xFFFFFFFFu;

class CStatic : public CWnd {};

// Push buttons, check boxes and group boxes.
class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
    // BST_CHECKED, BST_PUSHED, BST_FOCUS and BST_HOT bits.
    unsigned GetState() const;
    // The dialog's default push button.
    bool IsDefaultButton() const;
};

class CEdit : public CWnd {
public:
    // Whether typed and loaded characters show as mask characters.
    bool IsPassword() const;
};

class CListBox : public CWnd {
public:
    // Appends a row (or inserts it in order in a sorted list box); the index
    // of the new row, or LB_ERR.
    int AddString(const std::string& text);
    int GetCount() const;
    // The length of the row's text, or LB_ERR for a row that does not exist.
    int GetText(int index, std::string& text) const;
    void ResetContent();
};

// A list box with a check box in front of each row.
class CCheckListBox : public CListBox {
public:
    // BST_CHECKED or BST_UNCHECKED; LB_ERR for a row that does not exist.
    int GetCheck(int index) const;
    // False for a row that does not exist.
    bool SetCheck(int index, int check);
};

// Date and time with minute resolution: the seconds of a value given to the
// control are dropped, those read from it are 0.
class CDateTimeCtrl : public CWnd {
public:
    // A custom display format: yyyy, yy, MM, M, dd, d, HH, H, hh, h, mm, m,
    // tt and text in single quotes; other characters stand for themselves.
    bool SetFormat(const std::string& format);
    bool SetTime(const CDateTime& time);
    // GDT_VALID with the value, or GDT_ERROR without a control.
    std::uint32_t GetTime(CDateTime& time) const;
};

// The progress bar's own position and range (a class derived from it may
// keep its own instead).
class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);
    int GetPos() const;
    int SetStep(int step);
    int StepIt();

private:
    int m_step = 10;
};

} // namespace zur
