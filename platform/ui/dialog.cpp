/*
 * Dialogs are built from templates as toolkit widgets, and their values are moved between controls
 * and members. CreateFromTemplate makes the window and its controls, then sends WM_INITDIALOG,
 * whose handler reaches OnInitDialog and from there UpdateData(false) and DoDataExchange; OnOK
 * runs the same exchange in the other direction. DoModal adds a nested event loop that EndDialog
 * or the loss of the window ends. Handlers may destroy the window while a message is being sent,
 * so m_native is tested again after such calls.
 */
#include "platform/ui/dialog.h"

#include "platform/core/resource.h"
#include "platform/core/thread.h"
#include "platform/ui/app.h"
#include "platform/ui/native_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStringDecoder>
#include <QVariant>
#include <algorithm>

namespace zur {

using detail::CNativeWidget;
using detail::CNativeWindow;
using detail::NativeKind;

namespace {

// Dialogs from CreateFromTemplate until their window is gone, in order of creation. The pointers
// are not owned.
std::vector<CDialog*>& OpenDialogs() {
    static std::vector<CDialog*> dialogs;
    return dialogs;
}

// Does nothing for a dialog that is not listed, which lets both OnWindowGone and the destructor
// call it.
void Forget(CDialog* dialog) {
    auto& v = OpenDialogs();
    v.erase(std::remove(v.begin(), v.end(), dialog), v.end());
}

// A button's click becomes a command to its dialog.
void ConnectClicks(QAbstractButton* button) {
    // The button is also the context object, so the connection ends with it. Qt emits clicked for
    // a user's click but not for setChecked, so loading a check box through DDX_Check sends no
    // command.
    QObject::connect(button, &QAbstractButton::clicked, button, [button]() {
        CNativeWindow* self = CNativeWindow::FromWidget(button);
        CNativeWindow* parent = CNativeWindow::FromWidget(button->parentWidget());
        if (!self || self->IsDestroyed() || !parent || parent->IsDestroyed())
            return;
        detail::CDispatchScope scope;
        parent->Dispatch(WM_COMMAND,
                         MakeWParam(static_cast<unsigned>(self->ControlId()), BN_CLICKED),
                         static_cast<LPARAM>(self->Handle()));
    });
}

// The clock's parts are labelled UTC without being converted, to match the time spec of the
// picker. No daylight-saving gap can then shift or reject a time, and the seconds are dropped.
QDateTime PickerNow() {
    DateParts p;
    CPlatformClock::Now().GetParts(p);
    return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, 0), Qt::UTC);
}

// Makes one control of a template and the object that stands for it until
// a member takes it over.
std::unique_ptr<CWnd> CreateControl(QWidget* parent, const ControlTemplate& c,
                                    const DialogBaseUnits& units) {
    const QString text = QString::fromStdString(c.text);
    const bool border = (c.style & (style::kBorder | style::kThinBorder)) != 0;
    CNativeWindow* native = nullptr;
    QWidget* widget = nullptr;
    std::unique_ptr<CWnd> object;
    // Set for bordered labels and progress bars; edit fields and list boxes draw a frame of their
    // own.
    bool framedByParent = false;
    switch (c.kind) {
    case ControlKind::Static: {
        auto* w = new CNativeWidget<QLabel>(NativeKind::Static, parent);
        // QLabel otherwise guesses the format and would interpret text that looks like markup.
        w->setTextFormat(Qt::PlainText);
        w->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w->setWordWrap(true);
        w->setText(text);
        native = w, widget = w, object = std::make_unique<CStatic>();
        framedByParent = border;
        break;
    }
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto* w = new CNativeWidget<QPushButton>(NativeKind::PushButton, text, parent);
        w->setDefault(c.kind == ControlKind::DefPushButton);
        ConnectClicks(w);
        native = w, widget = w, object = std::make_unique<CButton>();
        break;
    }
    case ControlKind::CheckBox: {
        auto* w = new CNativeWidget<QCheckBox>(NativeKind::CheckBox, text, parent);
        ConnectClicks(w);
        native = w, widget = w, object = std::make_unique<CButton>();
        break;
    }
    case ControlKind::GroupBox: {
        auto* w = new CNativeWidget<QGroupBox>(NativeKind::GroupBox, text, parent);
        native = w, widget = w, object = std::make_unique<CButton>();
        break;
    }
    case ControlKind::Edit: {
        auto* w = new CNativeWidget<QLineEdit>(NativeKind::Edit, parent);
        w->setFrame(border);
        if (c.style & style::kPassword)
            w->setEchoMode(QLineEdit::Password);
        w->setText(text);
        native = w, widget = w, object = std::make_unique<CEdit>();
        break;
    }
    case ControlKind::ListBox: {
        auto* w = new CNativeWidget<QListWidget>(NativeKind::ListBox, parent);
        w->setFrameShape(border ? QFrame::StyledPanel : QFrame::NoFrame);
        w->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        w->setVerticalScrollBarPolicy((c.style & style::kVScroll) ? Qt::ScrollBarAsNeeded
                                                                  : Qt::ScrollBarAlwaysOff);
        w->setSortingEnabled((c.style & style::kSorted) != 0);
        w->setProperty("zurCheckRows", (c.style & style::kCheckRows) != 0);
        native = w, widget = w;
        if (c.style & style::kCheckRows)
            object = std::make_unique<CCheckListBox>();
        else
            object = std::make_unique<CListBox>();
        break;
    }
    case ControlKind::DateTimePicker: {
        auto* w = new CNativeWidget<QDateTimeEdit>(NativeKind::DateTime, parent);
        w->setTimeSpec(Qt::UTC);
        w->setCalendarPopup(false);
        w->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        // The range is set before the value, because the widget keeps its value within it.
        w->setMinimumDateTime(QDateTime(QDate(1601, 1, 1), QTime(0, 0), Qt::UTC));
        w->setMaximumDateTime(QDateTime(QDate(9999, 12, 31), QTime(23, 59), Qt::UTC));
        // Neither form pads with zeros: 5 March 2030 shows as 2030年3月5日 or as 2030/3/5.
        w->setDisplayFormat((c.style & style::kLongDate) ? QStringLiteral("yyyy年M月d日")
                                                         : QStringLiteral("yyyy/M/d"));
        if (c.style & style::kRightAlign)
            w->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        w->setDateTime(PickerNow());
        native = w, widget = w, object = std::make_unique<CDateTimeCtrl>();
        break;
    }
    case ControlKind::ProgressBar: {
        auto* w = new CNativeWidget<QProgressBar>(NativeKind::Progress, parent);
        w->setTextVisible(false);
        w->setRange(0, 100);
        w->setValue(0);
        native = w, widget = w, object = std::make_unique<CProgressCtrl>();
        native->SetText(text);
        framedByParent = border;
        break;
    }
    }
    // A template entry of a kind not handled above makes no control, and CreateFromTemplate skips
    // it.
    if (!native)
        return nullptr;
    QRect geometry(units.ToPixelsX(c.x), units.ToPixelsY(c.y), units.ToPixelsX(c.cx),
                   units.ToPixelsY(c.cy));
    if (framedByParent) {
        // The border is the parent's to draw, outside the control's client
        // area, as a non-client frame would be.
        geometry.adjust(1, 1, -1, -1);
        widget->setProperty("zurFramed", true);
    }
    widget->setGeometry(geometry);
    // The tab-stop style wins over the kind of control. StrongFocus includes the TabFocus bit that
    // HandleInitDialog looks for and ClickFocus does not, so a control without the style is passed
    // over there.
    if (c.style & style::kTabStop)
        widget->setFocusPolicy(Qt::StrongFocus);
    else if (c.kind == ControlKind::Static || c.kind == ControlKind::GroupBox ||
             c.kind == ControlKind::ProgressBar)
        widget->setFocusPolicy(Qt::NoFocus);
    else
        widget->setFocusPolicy(Qt::ClickFocus);
    native->SetControlId(c.id);
    // The returned object is the one attached here, so the caller has to keep it;
    // CreateFromTemplate stores it in m_controls.
    native->Attach(object.get());
    return object;
}

// Check boxes, group boxes, labels and progress bars take the default and ask as static controls.
unsigned CtlColorKind(NativeKind kind) {
    switch (kind) {
    case NativeKind::Dialog:
        return CTLCOLOR_DLG;
    case NativeKind::Edit:
    case NativeKind::DateTime:
        return CTLCOLOR_EDIT;
    case NativeKind::ListBox:
        return CTLCOLOR_LISTBOX;
    case NativeKind::PushButton:
        return CTLCOLOR_BTN;
    default:
        return CTLCOLOR_STATIC;
    }
}

// Null for a control that is not a button to Qt. A group box is one of these although its object
// is a CButton, and DDX_Check fails on it.
QAbstractButton* ButtonOf(CWnd* wnd) {
    return qobject_cast<QAbstractButton*>(wnd->GetWidget());
}

// What a control was given by the last exchange into it: the member's bytes
// and the window text that the control then held.
constexpr const char* kExchangedBytes = "zurExchangedBytes";
constexpr const char* kExchangedText = "zurExchangedText";

// The window text is UTF-8. A value that is not was mostly left by an older
// installation that wrote the Chinese code page; GB18030 contains it, so such
// a value shows as what it says when it decodes as that, and anything else
// with replacement characters. Either way the bytes themselves are kept
// apart (DDX_Text), so showing a value never changes it.
std::string DisplayText(const std::string& bytes) {
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString asUtf8 = utf8.decode(view);
    // UTF-8 is tried first, because valid UTF-8 may also decode as GB18030 into wrong characters.
    // The bytes D6 D0 are not valid UTF-8, so they go on to GB18030 and show as 中.
    if (!utf8.hasError())
        return bytes;
    // Stateless: a character cut off at the end counts as an error too.
    QStringDecoder gb18030("GB18030", QStringDecoder::Flag::Stateless);
    // Not valid when this Qt has no converter of that name; the replacement characters are then
    // used.
    if (gb18030.isValid()) {
        const QString asGb18030 = gb18030.decode(view);
        if (!gb18030.hasError())
            return asGb18030.toStdString();
    }
    return asUtf8.toStdString();
}

// Passes the length explicitly, so zero bytes inside a value survive.
QByteArray ToBytes(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// A missing control marks the whole exchange as failed but does not stop it; the DDX calls after
// it still run.
CWnd* CDataExchange::PrepareCtrl(int id) {
    CWnd* control = m_pDlgWnd ? m_pDlgWnd->GetDlgItem(id) : nullptr;
    if (!control)
        Fail();
    return control;
}

// Runs in both directions but takes the control over once: an object that already has a window is
// left alone, so repeated UpdateData calls do no harm.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (control.m_hWnd != kNoWindow)
        return;
    if (!control.SubclassDlgItem(id, pDX->m_pDlgWnd))
        pDX->Fail();
}

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
    CWnd* control = pDX->PrepareCtrl(id);
    if (!control)
        return;
    QWidget* widget = control->GetWidget();
    if (!pDX->m_bSaveAndValidate) {
        control->SetWindowText(DisplayText(value));
        if (widget) {
            // Read back rather than assumed: the control may have changed
            // what it was given (a zero byte ends a window text).
            widget->setProperty(kExchangedBytes, ToBytes(value));
            widget->setProperty(kExchangedText, ToBytes(control->GetWindowText()));
        }
        return;
    }
    // Saving starts here. A value of D6 D0 shows as 中 and, left alone, is saved as D6 D0 again;
    // once edited, the new text is saved as UTF-8.
    const std::string text = control->GetWindowText();
    // A text nobody changed gives back the bytes it came from, even where
    // they are not UTF-8 and showed decoded or replaced; only a changed text
    // is taken as the UTF-8 it now is.
    if (widget) {
        const QVariant shown = widget->property(kExchangedText);
        // An invalid property means the control was never loaded through DDX_Text, and its text is
        // then taken as it stands. Text edited and then restored to what was shown counts as
        // unchanged.
        if (shown.isValid() && shown.toByteArray() == ToBytes(text)) {
            value = widget->property(kExchangedBytes).toByteArray().toStdString();
            return;
        }
    }
    value = text;
}

void DDX_Check(CDataExchange* pDX, int id, int& value) {
    CWnd* control = pDX->PrepareCtrl(id);
    QAbstractButton* button = control ? ButtonOf(control) : nullptr;
    if (!button) {
        pDX->Fail();
        return;
    }
    // Two states only: loading treats any value but BST_CHECKED as unchecked, so a 2 in the member
    // comes back as 0.
    if (pDX->m_bSaveAndValidate)
        value = button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    else
        button->setChecked(value == BST_CHECKED);
}

void DDX_DateTimeCtrl(CDataExchange* pDX, int id, CDateTime& value) {
    CWnd* control = pDX->PrepareCtrl(id);
    if (!control)
        return;
    // The two directions report success differently. Reading returns a code in which GDT_VALID is
    // 0, so it has to be compared rather than used as a truth value.
    const bool ok = pDX->m_bSaveAndValidate
                        ? detail::GetPickerTime(control->GetWidget(), value) == GDT_VALID
                        : detail::SetPickerTime(control->GetWidget(), value);
    if (!ok)
        pDX->Fail();
}

CDialog::CDialog(int templateId, WindowHandle owner) : m_templateId(templateId), m_owner(owner) {}

CDialog::~CDialog() {
    // The derived part of the object is already gone here, so messages sent while the window is
    // destroyed no longer reach a derived class's overrides.
    DestroyWindow();
    Forget(this);
}

const CMessageMap* CDialog::GetMessageMap() const {
    static const CMessageMap map(CWnd::GetMessageMap(),
                                 {
                                     MapMessage<&CDialog::HandleInitDialog>(WM_INITDIALOG),
                                     MapCommand<&CDialog::OnOK>(kIdOk),
                                     MapCommand<&CDialog::OnCancel>(kIdCancel),
                                     MapMessage<&CDialog::HandleClose>(WM_CLOSE),
                                 });
    return &map;
}

// The modeless way in. It returns as soon as the window is set up, so the caller has to keep the
// object alive while the window is in use.
bool CDialog::Create(int templateId, WindowHandle owner) {
    if (m_native)
        return false;
    m_templateId = templateId;
    m_owner = owner;
    return CreateFromTemplate(false);
}

std::intptr_t CDialog::DoModal() {
    if (m_native)
        return -1;
    m_endRequested = false;
    // Remains the answer if the window goes away without a call to EndDialog.
    m_modalResult = -1;
    if (!CreateFromTemplate(true))
        return -1;
    // OnInitDialog may already have ended the dialog. It is then never shown, no loop starts, and
    // the result given to EndDialog is returned.
    if (!m_endRequested && m_native) {
        QWidget* w = m_native->Widget();
        // With an owner just that window and its ancestors are blocked, otherwise the whole
        // application.
        w->setWindowModality(w->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
        w->show();
        QEventLoop loop;
        // The loop lives on this stack frame, so the pointer is cleared as soon as exec returns;
        // EndDialog and OnWindowGone use it whenever it is not null.
        m_modalLoop = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_modalLoop = nullptr;
    }
    const std::intptr_t result = m_modalResult;
    // EndDialog merely hides the window, so a handler that calls it can still use the controls
    // until the loop has returned here.
    DestroyWindow();
    return result;
}

bool CDialog::CreateFromTemplate(bool modal) {
    const DialogTemplate* t = FindDialogTemplate(m_templateId);
    if (!t || !QCoreApplication::instance())
        return false;
    // Without an explicit owner, the current thread's main window is used.
    const WindowHandle ownerHandle = m_owner != kNoWindow ? m_owner : GetCurrentThreadMainWindow();
    CWnd* owner = CWnd::FromHandle(ownerHandle);
    QWidget* ownerWidget = owner ? owner->GetWidget() : nullptr;

    auto* dialog = new detail::CNativeDialog(ownerWidget);
    // CustomizeWindowHint switches off Qt's default title-bar hints, leaving those the template's
    // style asks for.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (t->style & style::kCaption)
        flags |= Qt::WindowTitleHint;
    if (t->style & style::kSysMenu)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    dialog->setWindowFlags(flags);
    const QFont font = DialogFont(t->fontName, t->fontPoints);
    dialog->setFont(font);
    // Template sizes are in units derived from the dialog's font, so the font has to be known
    // before anything is measured or placed.
    const DialogBaseUnits units = GetDialogBaseUnits(font);
    dialog->setFixedSize(units.ToPixelsX(t->cx), units.ToPixelsY(t->cy));
    QPoint position(units.ToPixelsX(t->x), units.ToPixelsY(t->y));
    // The template's position is relative to the owner's client area, or to the screen when there
    // is no owner.
    if (ownerWidget)
        position = ownerWidget->mapToGlobal(position);
    dialog->move(position);
    dialog->setWindowTitle(QString::fromStdString(t->caption));

    // Set before WM_INITDIALOG is sent, because EndDialog reads m_modal and may be called from
    // that handler.
    m_modal = modal;
    m_endRequested = false;
    m_controls.clear();
    // Attached and listed before the controls are made, so the dialog is complete for lookups by
    // the time OnInitDialog runs.
    dialog->Attach(this);
    OpenDialogs().push_back(this);
    std::vector<QWidget*> groups;
    for (const ControlTemplate& c : t->controls) {
        if (auto object = CreateControl(dialog, c, units)) {
            if (c.kind == ControlKind::GroupBox)
                groups.push_back(object->GetWidget());
            m_controls.push_back(std::move(object));
        }
    }
    // A group box only frames its neighbours; it must not cover them.
    for (QWidget* g : groups)
        g->lower();

    m_native->Dispatch(WM_INITDIALOG, 0, 0);
    // The handler may have destroyed the window; creation then counts as failed.
    if (!m_native)
        return false;
    // Asked for after OnInitDialog, so colour handlers can rely on what it set up.
    ApplyControlColors();
    if (!modal && (t->style & style::kVisible))
        ShowWindow(SW_SHOW);
    return true;
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
    const bool focusFirst = OnInitDialog();
    // True from OnInitDialog asks for the default focus; an override that sets the focus itself
    // returns false.
    if (focusFirst && m_native) {
        // Children come in creation order, which is the template's order except that lowered group
        // boxes move to the front. Widgets that have no native window object are skipped.
        for (QObject* c : m_native->Widget()->children()) {
            auto* w = qobject_cast<QWidget*>(c);
            if (w && CNativeWindow::FromWidget(w) && (w->focusPolicy() & Qt::TabFocus) &&
                w->isEnabled()) {
                w->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    return focusFirst ? 1 : 0;
}

LRESULT CDialog::HandleClose(WPARAM, LPARAM) {
    // The close box cancels, through whatever handles the cancel command.
    SendMessage(WM_COMMAND, MakeWParam(kIdCancel, BN_CLICKED), 0);
    return 0;
}

// An override has to call this or UpdateData(false) itself; otherwise the DDX_Control members stay
// unattached and the controls are not filled.
bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

// Derived classes list their DDX calls in an override. The same list serves loading and saving,
// with the direction taken from the exchange object.
void CDialog::DoDataExchange(CDataExchange*) {}

// A failure does not undo anything: members exchanged before or after the failing control keep
// their new values.
bool CDialog::UpdateData(bool saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return !dx.Failed();
}

void CDialog::OnOK() {
    // A failed exchange leaves the dialog open.
    if (!UpdateData(true))
        return;
    EndDialog(kIdOk);
}

void CDialog::OnCancel() {
    EndDialog(kIdCancel);
}

void CDialog::EndDialog(int result) {
    // A modeless dialog is hidden and the result dropped; its window and object live on.
    if (!m_modal) {
        ShowWindow(SW_HIDE);
        return;
    }
    m_modalResult = result;
    // Covers a call made before DoModal has started its loop, when m_modalLoop is still null.
    m_endRequested = true;
    if (m_native)
        m_native->Widget()->hide();
    if (m_modalLoop)
        m_modalLoop->exit(0);
}

void CDialog::OnShowing() {
    ApplyControlColors();
}

// Also releases a DoModal whose window was destroyed from elsewhere, which would otherwise wait in
// its loop with nothing left to end it.
void CDialog::OnWindowGone() {
    Forget(this);
    if (m_modalLoop)
        m_modalLoop->exit(0);
}

// Sends a colour request for the dialog and for its controls, then copies the answers into the
// widgets' palettes. The context here is not drawn on; it only carries the colours to the handler
// and back.
void CDialog::ApplyControlColors() {
    if (!m_native)
        return;
    // Collected before any message is sent, so a handler that adds or reorders children does not
    // disturb the walk.
    std::vector<CNativeWindow*> windows{m_native};
    for (QObject* c : m_native->Widget()->children()) {
        if (CNativeWindow* n = CNativeWindow::FromWidget(c); n && !n->IsDestroyed())
            windows.push_back(n);
    }
    for (CNativeWindow* n : windows) {
        QWidget* w = n->Widget();
        QPalette palette = w->palette();
        CDC dc;
        dc.CreateCompatibleDC(nullptr);
        const COLORREF text = detail::FromQColor(palette.color(w->foregroundRole()));
        // Preset with the current colours, so that a change made by the handler can be told apart
        // further down.
        dc.SetTextColor(text);
        dc.SetBkColor(detail::FromQColor(palette.color(w->backgroundRole())));
        CtlColorRequest request{n->Handle(), CtlColorKind(n->Kind())};
        const LRESULT answer = SendMessage(WM_CTLCOLOR, reinterpret_cast<WPARAM>(dc.m_hDC),
                                           reinterpret_cast<LPARAM>(&request));
        // The handler may have destroyed the dialog, and the collected pointers with it.
        if (!m_native)
            return;
        // Push buttons keep the look of their own class.
        if (n->Kind() == NativeKind::PushButton)
            continue;
        // The answer is a pointer to a brush, or 0 to leave the background alone.
        const auto* brush = reinterpret_cast<const CBrush*>(answer);
        if (brush) {
            const QColor fill = detail::ToQColor(brush->Color());
            palette.setColor(w->backgroundRole(), fill);
            // These kinds paint their field with the Base role, so changing just the background
            // role would not show there.
            if (n->Kind() == NativeKind::Edit || n->Kind() == NativeKind::ListBox ||
                n->Kind() == NativeKind::DateTime)
                palette.setColor(QPalette::Base, fill);
        }
        // The text colour is taken over only if the handler changed it; setting the same colour
        // again counts as no change.
        if (dc.GetTextColor() != text) {
            const QColor ink = detail::ToQColor(dc.GetTextColor());
            palette.setColor(w->foregroundRole(), ink);
            palette.setColor(QPalette::Text, ink);
        }
        // Skips needless palette changes, since this runs on every showing as well.
        if (palette != w->palette())
            w->setPalette(palette);
        w->setAutoFillBackground(brush != nullptr);
    }
}

// Returns a copy of the list, so the caller may close dialogs while walking it. Hidden modeless
// dialogs are included as long as they have a window.
std::vector<CDialog*> FindOpenDialogs(int templateId) {
    std::vector<CDialog*> found;
    for (CDialog* d : OpenDialogs()) {
        if (d->GetTemplateId() == templateId && d->m_hWnd != kNoWindow)
            found.push_back(d);
    }
    return found;
}

} // namespace zur
