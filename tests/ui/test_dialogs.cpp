// Dialogs made from the plug-in's templates: layout in dialog units, modal and
// modeless runs, data exchange, the controls the dialogs need, the
// control-colour request and the message box.
#include "platform/ui/app.h"
#include "platform/ui/msgbox.h"
#include "res/dialog_color.h"
#include "res/templates.h"
#include "tests/support/ui_support.h"
#include "zurbase/xpbutton.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QFontInfo>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <map>
#include <set>

using namespace uitest;

namespace {

// The settings dialog's controls bound the way its class binds them.
class CSettingsLikeDlg : public zur::CDialog {
public:
    CSettingsLikeDlg() : CDialog(IDD_DBPARAM) {}
    CXPButton m_ok, m_cancel;
    std::string m_source, m_user, m_password, m_prefix;
    int m_flag = 0;

protected:
    // One routine serves both directions, and pDX says which. Opening the dialog fills the
    // controls from the members; confirming copies the controls back, while cancelling leaves the
    // members as they were.
    void DoDataExchange(zur::CDataExchange* pDX) override {
        zur::DDX_Control(pDX, IDOK, m_ok);
        zur::DDX_Control(pDX, IDCANCEL, m_cancel);
        zur::DDX_Text(pDX, IDC_SOURCE_NAME, m_source);
        zur::DDX_Text(pDX, IDC_USER_NAME, m_user);
        zur::DDX_Text(pDX, IDC_PASSWORD, m_password);
        zur::DDX_Text(pDX, IDC_TABLE_PREFIX, m_prefix);
        zur::DDX_Check(pDX, IDC_SAVE_ABNORMAL, m_flag);
    }
};

// The export dialog's list and pickers; records which control-colour kinds
// were asked for which control.
class CExportLikeDlg : public zur::CDialog {
public:
    CExportLikeDlg() : CDialog(IDD_OUTLOCALDATA) {}
    zur::CCheckListBox m_list;
    zur::CDateTimeCtrl m_start;
    zur::CDateTime m_startTime;
    // Control id (-1 for the labels and the dialog itself) to the kinds asked.
    static inline std::map<int, std::set<unsigned>> s_asked;

protected:
    const zur::CMessageMap* GetMessageMap() const override {
        // Built once, on the first call, and shared by all instances. It is given the base class's
        // map as its parent, so the entry here adds to the inherited ones.
        static const zur::CMessageMap map(CDialog::GetMessageMap(),
                                          {zur::MapCtlColor<&CExportLikeDlg::OnCtlColor>()});
        return &map;
    }
    // The picker is bound to m_start and also exchanges its value with m_startTime, so a test can
    // work on the control directly or through UpdateData.
    void DoDataExchange(zur::CDataExchange* pDX) override {
        zur::DDX_Control(pDX, IDC_START_PICKER, m_start);
        zur::DDX_DateTimeCtrl(pDX, IDC_START_PICKER, m_startTime);
        zur::DDX_Control(pDX, IDC_STATION_LIST, m_list);
    }

private:
    zur::CBrush* OnCtlColor(zur::CDC* dc, zur::CWnd* control, unsigned kind) {
        // A request without a control is filed under -2, apart from the -1 of labels and dialog,
        // so that the test can prove none came. The set keeps each kind once, however often
        // painting repeats the request.
        s_asked[control ? control->GetDlgCtrlID() : -2].insert(kind);
        return OnDialogCtlColor(dc, control, kind);
    }
};

// Any dialog that answers the request the plug-in's way.
class CColouredDlg : public zur::CDialog {
protected:
    const zur::CMessageMap* GetMessageMap() const override {
        // Maps the free function itself, with no recording in between, so the pixels show what
        // that handler alone does.
        static const zur::CMessageMap map(CDialog::GetMessageMap(),
                                          {zur::MapCtlColor<&OnDialogCtlColor>()});
        return &map;
    }
};

// The background expected wherever the request is answered. It differs from the plain dialog's
// 239, 239, 239 only in its blue part, so a comparison has to use the full colour.
const QColor kBlueViolet(239, 239, 255);

class Dialogs : public CUiTest {};

} // namespace

// Checks the font first, since the pixel figures below hold only for its metrics. With another
// font installed, the family checks fail and explain the wrong geometry that follows.
TEST_F(Dialogs, LayoutFollowsTheMetricsOfTheTemplateFontWithRealCjkGlyphs) {
    zur::CDialog dlg(IDD_OUTLOCALDATA);
    ASSERT_TRUE(dlg.Create(IDD_OUTLOCALDATA, m_main.GetSafeHwnd()));
    const QFont font = dlg.GetWidget()->font();
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("WenQuanYi Micro Hei"));
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), QStringLiteral("WenQuanYi Micro Hei"));
    // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
    // base height, here 7/4 and 14/8, both 1.75 pixels. A 50 x 14 button is thus 87.5 x 24.5,
    // expected as 88 x 25, and a left edge at 7 units is 12.25, expected as 12.
    const zur::DialogBaseUnits units = zur::GetDialogBaseUnits(font);
    EXPECT_EQ(units.width, 7);
    EXPECT_EQ(units.height, 14);
    zur::CRect client;
    dlg.GetClientRect(&client);
    EXPECT_EQ(client, (zur::CRect{0, 0, 389, 305}));
    // 7, 17, 151 x 103 dialog units.
    EXPECT_EQ(dlg.GetDlgItem(IDC_STATION_LIST)->GetWidget()->geometry(), QRect(12, 30, 264, 180));
    // 167, 61, 50 x 14.
    EXPECT_EQ(dlg.GetDlgItem(IDOK)->GetWidget()->geometry(), QRect(292, 107, 88, 25));
    const QFontMetrics metrics(font);
    // Goes through every character of the template's control texts, because a missing glyph would
    // show as a box without failing any geometry check.
    for (const zur::ControlTemplate& c : OutLocalDataTemplate().controls) {
        for (const QChar ch : QString::fromStdString(c.text))
            EXPECT_TRUE(metrics.inFont(ch))
                << c.text << " has no glyph for U+" << std::hex << static_cast<int>(ch.unicode());
    }
    EXPECT_EQ(dlg.GetDlgItem(IDOK)->GetWindowText(), "导出数据");
    EXPECT_EQ(dlg.GetWindowText(), "导出本地数据");
}

TEST_F(Dialogs, ModalRunExchangesDataAndEndsAsItsButtonsSay) {
    // One way to end the dialog, the code DoModal must return for it, and whether the edits must
    // reach the members.
    struct Case {
        const char* name;
        std::function<void(zur::CDialog&)> end;
        std::intptr_t result;
        bool saved;
    };
    const std::vector<Case> cases{
        {"confirm",
         [](zur::CDialog& d) {
             QTest::mouseClick(d.GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
         },
         zur::kIdOk, true},
        {"cancel button",
         [](zur::CDialog& d) {
             QTest::mouseClick(d.GetDlgItem(IDCANCEL)->GetWidget(), Qt::LeftButton);
         },
         zur::kIdCancel, false},
        {"escape", [](zur::CDialog& d) { QTest::keyClick(d.GetWidget(), Qt::Key_Escape); },
         zur::kIdCancel, false},
        {"close box", [](zur::CDialog& d) { d.GetWidget()->close(); }, zur::kIdCancel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsLikeDlg dlg;
        dlg.m_source = "kesto";
        dlg.m_password = "secret";
        dlg.m_flag = 1;
        bool drove = false;
        // Queued before DoModal blocks and run by the modal loop itself. Capturing by reference is
        // sound because the locals outlive that loop.
        QTimer::singleShot(0, [&] {
            auto open = zur::FindOpenDialogs(IDD_DBPARAM);
            if (open.size() != 1 || open[0] != &dlg) {
                ADD_FAILURE() << "the modal dialog is not open";
                // Ends the run, which would otherwise block the suite. The code -2 matches none of
                // the expected results, so the comparison after DoModal fails as well.
                dlg.EndDialog(-2);
                return;
            }
            auto* source = Item<QLineEdit>(dlg, IDC_SOURCE_NAME);
            auto* password = Item<QLineEdit>(dlg, IDC_PASSWORD);
            auto* flag = Item<QCheckBox>(dlg, IDC_SAVE_ABNORMAL);
            if (!source || !password || !flag) {
                ADD_FAILURE() << "controls missing";
                dlg.EndDialog(-2);
                return;
            }
            EXPECT_EQ(source->text(), QStringLiteral("kesto"));
            EXPECT_TRUE(flag->isChecked());
            EXPECT_EQ(password->echoMode(), QLineEdit::Password);
            // The box must display something other than the password it holds.
            EXPECT_NE(password->displayText(), QStringLiteral("secret"));
            // Cleared first because the committed text is inserted into what is there, and would
            // otherwise join \"kesto\".
            source->clear();
            Commit(source, QStringLiteral("数据源"));
            QTest::mouseClick(flag, Qt::LeftButton);
            // Set only after all the edits, so that the check after DoModal notices a run that
            // ended before the dialog was driven.
            drove = true;
            c.end(dlg);
        });
        EXPECT_EQ(dlg.DoModal(), c.result);
        EXPECT_TRUE(drove);
        // By the time DoModal returns, the window is gone while the C++ object lives on, so its
        // members can still be read.
        EXPECT_EQ(dlg.m_hWnd, zur::kNoWindow);
        EXPECT_EQ(dlg.m_ok.m_hWnd, zur::kNoWindow) << "buttons are released with their dialog";
        // Every case makes the same edits, and only confirming keeps them: the source becomes the
        // new text and the flag goes from 1 to 0. The other three endings leave \"kesto\" and 1.
        // The password was not edited and stays the same in all four.
        EXPECT_EQ(dlg.m_source, c.saved ? "数据源" : "kesto");
        EXPECT_EQ(dlg.m_flag, c.saved ? 0 : 1);
        EXPECT_EQ(dlg.m_password, "secret");
    }
}

TEST_F(Dialogs, TextExchangeGivesBackUntouchedBytesAndTakesEditsAsUtf8) {
    // What an older installation's settings file can hold besides UTF-8: the
    // Chinese code page, and bytes that are neither.
    const struct {
        const char* name;
        std::string bytes;
        QString shown;
    } cases[] = {
        {"UTF-8", "数据源", QStringLiteral("数据源")},
        {"GBK", "\xB2\xD9\xD7\xF7\xD4\xB1", QStringLiteral("操作员")},
        {"neither", "\x80pw\xFF", QStringLiteral("\uFFFDpw\uFFFD")},
    };
    for (const auto& c : cases) {
        // Each text runs twice. The untouched run confirms without typing and must return the
        // original bytes; the edited run appends one character to each box and must return the
        // whole shown text as UTF-8.
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (edit ? ", edited" : ", untouched"));
            CSettingsLikeDlg dlg;
            dlg.m_user = c.bytes;
            dlg.m_password = c.bytes;
            QTimer::singleShot(0, [&] {
                auto* user = Item<QLineEdit>(dlg, IDC_USER_NAME);
                auto* password = Item<QLineEdit>(dlg, IDC_PASSWORD);
                if (!user || !password) {
                    ADD_FAILURE() << "controls missing";
                    dlg.EndDialog(-2);
                    return;
                }
                EXPECT_EQ(user->text(), c.shown);
                EXPECT_EQ(password->text(), c.shown);
                if (edit) {
                    Commit(user, QStringLiteral("改"));
                    QTest::keyClicks(password, QStringLiteral("x"));
                }
                ClickItem(dlg, IDOK);
            });
            ASSERT_EQ(dlg.DoModal(), zur::kIdOk);
            // For the GBK case, untouched means the same GBK bytes come back, not their UTF-8
            // form. After an edit the original bytes are given up: in the \"neither\" case the
            // replacement characters that were shown are themselves saved, followed by the typed
            // character.
            EXPECT_EQ(dlg.m_user, edit ? (c.shown + QStringLiteral("改")).toStdString() : c.bytes);
            EXPECT_EQ(dlg.m_password,
                      edit ? (c.shown + QStringLiteral("x")).toStdString() : c.bytes);
        }
    }
}

TEST_F(Dialogs, ModalRunOfAMissingTemplateFailsWithoutAWindow) {
    // No template has this id. DoModal must return at once with -1, which differs from the codes
    // of both buttons; nothing here would end a modal loop that did start.
    zur::CDialog dlg(4242);
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(dlg.m_hWnd, zur::kNoWindow);
}

TEST_F(Dialogs, ModelessCancelHidesWithoutDestroying) {
    zur::CDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_DBPARAM, m_main.GetSafeHwnd()));
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have two
    // distinct types, and the braced list needs a single one.
    for (auto cancel : {+[](zur::CDialog& d) { QTest::keyClick(d.GetWidget(), Qt::Key_Escape); },
                        +[](zur::CDialog& d) { d.GetWidget()->close(); }}) {
        // The second round shows the same dialog again, which also proves that the first cancel
        // left it usable.
        dlg.ShowWindow(zur::SW_SHOW);
        ASSERT_TRUE(dlg.IsWindowVisible());
        cancel(dlg);
        Pump();
        EXPECT_FALSE(dlg.IsWindowVisible());
        // Hidden is not closed: the handle stays valid and the dialog is still found by its
        // template id.
        EXPECT_NE(dlg.m_hWnd, zur::kNoWindow);
        EXPECT_EQ(zur::FindOpenDialogs(IDD_DBPARAM).size(), 1u);
    }
}

TEST_F(Dialogs, CheckListBoxRowsCarryTheirChecks) {
    CExportLikeDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_OUTLOCALDATA, m_main.GetSafeHwnd()));
    EXPECT_EQ(dlg.m_list.GetCount(), 0);
    EXPECT_EQ(dlg.m_list.AddString("North(12)"), 0);
    EXPECT_EQ(dlg.m_list.AddString("East(3)"), 1);
    EXPECT_EQ(dlg.m_list.AddString("西站(40)"), 2);
    std::string text;
    // GetText returns the length of the row's text, 7 for \"East(3)\", and fills the string.
    EXPECT_EQ(dlg.m_list.GetText(1, text), 7);
    EXPECT_EQ(text, "East(3)");
    // Rows count from 0, so with three rows index 3 is the first one out of range. Reading it
    // gives LB_ERR, and setting its check below is refused.
    EXPECT_EQ(dlg.m_list.GetText(3, text), zur::LB_ERR);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dlg.m_list.GetCheck(i), zur::BST_UNCHECKED);
    EXPECT_TRUE(dlg.m_list.SetCheck(2, zur::BST_CHECKED));
    EXPECT_FALSE(dlg.m_list.SetCheck(3, zur::BST_CHECKED));
    EXPECT_EQ(dlg.m_list.GetCheck(2), zur::BST_CHECKED);
    // The operator ticks a row with the space key.
    auto* list = Item<QListWidget>(dlg, IDC_STATION_LIST);
    ASSERT_NE(list, nullptr);
    dlg.ShowWindow(zur::SW_SHOW);
    // The space key acts on the current row of the focused list, so both are set before the key is
    // sent. The tick must then be readable through the wrapper, which did not make the change.
    list->setCurrentRow(0);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(dlg.m_list.GetCheck(0), zur::BST_CHECKED);
    dlg.m_list.ResetContent();
    EXPECT_EQ(dlg.m_list.GetCount(), 0);
}

TEST_F(Dialogs, DateTimePickerShowsTheCustomFormatAndEditsMinutesWithUpDown) {
    CExportLikeDlg dlg;
    // Set before Create, whose data exchange carries it into the picker. The 42 seconds are there
    // to show that they get lost.
    dlg.m_startTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 35, 42);
    ASSERT_TRUE(dlg.Create(IDD_OUTLOCALDATA, m_main.GetSafeHwnd()));
    auto* edit = Item<QDateTimeEdit>(dlg, IDC_START_PICKER);
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->calendarPopup());
    EXPECT_EQ(edit->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
    EXPECT_TRUE(edit->alignment() & Qt::AlignRight);
    ASSERT_TRUE(dlg.m_start.SetFormat("yyyy年MM月dd日 HH:mm"));
    EXPECT_EQ(edit->text(), QStringLiteral("2024年03月01日 10:35"));
    zur::CDateTime read;
    // The format shows no seconds, and the value read back has them as 0: 10:35:42 comes back as
    // 10:35:00.
    ASSERT_EQ(dlg.m_start.GetTime(read), zur::GDT_VALID);
    EXPECT_EQ(read, zur::CDateTime::FromParts(2024, 3, 1, 10, 35, 0)) << "minute resolution";
    dlg.ShowWindow(zur::SW_SHOW);
    edit->setFocus();
    // The up key steps the current section only. With the minutes chosen, 10:35 becomes 10:36 and
    // the hour stays.
    edit->setCurrentSection(QDateTimeEdit::MinuteSection);
    QTest::keyClick(edit, Qt::Key_Up);
    // Passing true copies from the controls to the members; until then m_startTime still holds the
    // value given before Create.
    ASSERT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.m_startTime, zur::CDateTime::FromParts(2024, 3, 1, 10, 36, 0));
    EXPECT_FALSE(dlg.m_start.SetTime(zur::CDateTime::Invalid()));
}

TEST_F(Dialogs, ControlColourRequestIsAskedForEveryControlAndPaintsThem) {
    // The record is static and outlives each dialog, so entries from an earlier test would be
    // counted here.
    CExportLikeDlg::s_asked.clear();
    CExportLikeDlg exportDlg;
    ASSERT_TRUE(exportDlg.Create(IDD_OUTLOCALDATA, m_main.GetSafeHwnd()));
    exportDlg.ShowWindow(zur::SW_SHOW);
    using Kinds = std::set<unsigned>;
    auto& asked = CExportLikeDlg::s_asked;
    // Labels and the dialog share one id, so their two kinds land in the same set.
    EXPECT_EQ(asked[zur::kNoControlId], (Kinds{zur::CTLCOLOR_STATIC, zur::CTLCOLOR_DLG}));
    EXPECT_EQ(asked[IDC_STATION_LIST], Kinds{zur::CTLCOLOR_LISTBOX});
    EXPECT_EQ(asked[IDC_START_PICKER], Kinds{zur::CTLCOLOR_EDIT});
    EXPECT_EQ(asked[IDC_END_PICKER], Kinds{zur::CTLCOLOR_EDIT});
    for (int id : {IDOK, IDCANCEL, IDC_SELECT_ALL, IDC_CLEAR_ALL})
        EXPECT_EQ(asked[id], Kinds{zur::CTLCOLOR_BTN});
    // Uses count because indexing the map would insert an empty set under -2.
    EXPECT_EQ(asked.count(-2), 0u) << "every request named its control";
    const QImage exportPicture = Grab(exportDlg);
    EXPECT_EQ(Pixel(exportPicture, 2, 2), kBlueViolet) << "dialog background";
    const QRect list = exportDlg.GetDlgItem(IDC_STATION_LIST)->GetWidget()->geometry();
    EXPECT_EQ(Pixel(exportPicture, list.center().x(), list.center().y()), kBlueViolet)
        << "inside of the list box";

    CColouredDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_DBPARAM, m_main.GetSafeHwnd()));
    dlg.ShowWindow(zur::SW_SHOW);
    Pump();
    const QImage picture = Grab(dlg);
    // Reads a pixel relative to a control. A negative dx counts from the right edge: -4 is four
    // columns left of the last one, clear of text that starts at the left.
    const auto inside = [&](int id, int dx, int dy) {
        const QRect r = dlg.GetDlgItem(id)->GetWidget()->geometry();
        return Pixel(picture, dx >= 0 ? r.left() + dx : r.right() + dx, r.top() + dy);
    };
    EXPECT_EQ(Pixel(picture, picture.width() - 3, picture.height() - 3), kBlueViolet) << "dialog";
    EXPECT_EQ(inside(IDC_SOURCE_NAME, -4, 7), kBlueViolet) << "inside of an edit box";
    EXPECT_EQ(inside(IDC_PASSWORD, -4, 7), kBlueViolet) << "inside of the password box";
    EXPECT_EQ(inside(IDC_SAVE_ABNORMAL, -2, 2), kBlueViolet) << "check box";
    // The group box frames 2, 2 .. 260, 53: a spot inside it between controls.
    const zur::DialogBaseUnits units = zur::GetDialogBaseUnits(dlg.GetWidget()->font());
    EXPECT_EQ(Pixel(picture, units.ToPixelsX(130), units.ToPixelsY(48)), kBlueViolet)
        << "group box";
    // A label's own background: its top-left corner holds no glyph.
    QWidget* label = nullptr;
    // The labels share one id, so GetDlgItem cannot single one out; this one is found by its text.
    for (QObject* c : dlg.GetWidget()->children())
        if (auto* w = qobject_cast<QLabel*>(c); w && w->text() == QStringLiteral("数据库源"))
            label = w;
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->autoFillBackground());
    EXPECT_EQ(Pixel(picture, label->geometry().right(), label->geometry().bottom()), kBlueViolet);
    // Push buttons keep their own look: not one pixel of the face is tinted.
    const QRect cancel = dlg.GetDlgItem(IDCANCEL)->GetWidget()->geometry();
    // The same template in a plain CDialog is the reference: nobody answers its colour requests.
    // Equal layout lets the Cancel rectangle of the coloured dialog serve for both pictures.
    zur::CDialog plain(IDD_DBPARAM);
    ASSERT_TRUE(plain.Create(IDD_DBPARAM, m_main.GetSafeHwnd()));
    plain.ShowWindow(zur::SW_SHOW);
    Pump();
    const QImage plainPicture = Grab(plain);
    EXPECT_EQ(Pixel(plainPicture, 2, 2), QColor(239, 239, 239)) << "no request answered";
    // Samples the middle column three rows below the top edge, inside the face and above the
    // caption.
    EXPECT_EQ(Pixel(picture, cancel.center().x(), cancel.top() + 3),
              Pixel(plainPicture, cancel.center().x(), cancel.top() + 3));
}

TEST_F(Dialogs, HostButtonHasItsOwnLookAndIsReleasedWithItsDialog) {
    CSettingsLikeDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_DBPARAM, m_main.GetSafeHwnd()));
    dlg.ShowWindow(zur::SW_SHOW);
    Pump();
    ASSERT_NE(dlg.m_ok.m_hWnd, zur::kNoWindow);
    // The handle must lead back to the very member that DDX_Control bound, not to some other
    // wrapper of the same window.
    EXPECT_EQ(zur::CWnd::FromHandle(dlg.m_ok.m_hWnd), &dlg.m_ok);
    const QImage host = Grab(dlg.m_ok);
    zur::CDialog plain(IDD_DBPARAM);
    ASSERT_TRUE(plain.Create(IDD_DBPARAM, m_main.GetSafeHwnd()));
    plain.ShowWindow(zur::SW_SHOW);
    Pump();
    const QImage stock = Grab(*plain.GetDlgItem(IDOK));
    // Equal sizes are required first, because the checks below use the same positions in both
    // pictures.
    ASSERT_EQ(host.size(), stock.size());
    const QColor frame(0, 60, 116);
    // The middle of the top and left edges lies on the frame whatever the shape of the corners.
    EXPECT_EQ(Pixel(host, host.width() / 2, 0), frame);
    EXPECT_EQ(Pixel(host, 0, host.height() / 2), frame);
    EXPECT_NE(Pixel(stock, stock.width() / 2, 0), frame);
    EXPECT_NE(host, stock);
    // Pressed, the face darkens at the top.
    auto* button = qobject_cast<QPushButton*>(dlg.m_ok.GetWidget());
    // Row 3 lies below the frame, in the face. It is read from the picture taken before the press,
    // so only the pressed state can account for a difference.
    const QColor idleTop = Pixel(host, host.width() / 2, 3);
    button->setDown(true);
    EXPECT_NE(Pixel(Grab(dlg.m_ok), host.width() / 2, 3), idleTop);
    button->setDown(false);
    // Only the dialog is destroyed here; both buttons must lose their handles with it.
    dlg.DestroyWindow();
    EXPECT_EQ(dlg.m_ok.m_hWnd, zur::kNoWindow);
    EXPECT_EQ(dlg.m_cancel.m_hWnd, zur::kNoWindow);
}

TEST_F(Dialogs, MessageBoxHasOneButtonReadingQueDing) {
    QStringList buttons;
    std::string text;
    // ShowMessageBox blocks until the box is closed, so the reading and closing are queued
    // beforehand and run inside its loop.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            ADD_FAILURE() << "no message box is open";
            return;
        }
        // The captions are collected while the box exists and compared after it has gone. The
        // comparison with a one-element list checks the number of buttons together with the
        // wording.
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        zur::FindOpenMessageBox(&text);
        // Ends the blocked call, which then reports kIdOk as if the button had been pressed.
        zur::EndOpenMessageBox();
    });
    EXPECT_EQ(zur::ShowMessageBox("开始时间不能大于结束时间"), zur::kIdOk);
    EXPECT_EQ(buttons, QStringList{QStringLiteral("确定")});
    EXPECT_EQ(text, "开始时间不能大于结束时间");
    // No box may remain open. The null argument asks only whether there is one, without its text.
    EXPECT_FALSE(zur::FindOpenMessageBox(nullptr));
}
