/*
 * Maps the platform's control calls onto Qt widgets. Apart from the progress step, the state stays
 * in the widget: a call casts the window's widget to the Qt class it needs and reads or changes it
 * there. When the widget is missing or of another class, the call changes nothing in it and
 * returns an error code or a neutral value. Picker times pass through two free functions that take
 * the bare widget, so they also work without a control object.
 */
#include "platform/ui/controls.h"

#include "platform/ui/native_window.h"

#include <QAbstractButton>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

namespace zur {

namespace {

template <class T> T* WidgetAs(const CWnd* wnd) {
    return qobject_cast<T*>(wnd->GetWidget());
}

// A picker's format in the toolkit's notation: the field letters are the
// same; the AM/PM marker differs, and letters that are no field of the
// platform's notation must be quoted for the toolkit.
QString ToolkitDateFormat(const std::string& format) {
    const QString in = QString::fromStdString(format);
    QString out;
    // Works run by run: "yyyy-MM-dd tt" becomes "yyyy-MM-dd AP", and a lone g comes out as 'g'.
    // Signs and non-ASCII characters such as 年 pass through unquoted.
    for (qsizetype i = 0; i < in.size();) {
        const QChar c = in[i];
        if (c == QLatin1Char('\'')) {
            // Quoted text is copied with its quotes and not translated. Without a closing quote
            // the rest of the string counts as quoted, and a quote is added to end it.
            const qsizetype end = in.indexOf(QLatin1Char('\''), i + 1);
            const qsizetype stop = end < 0 ? in.size() : end + 1;
            out += in.mid(i, stop - i);
            if (end < 0)
                out += QLatin1Char('\'');
            i = stop;
            continue;
        }
        qsizetype run = 1;
        while (i + run < in.size() && in[i + run] == c)
            ++run;
        if (QStringLiteral("yMdHhms").contains(c))
            out += QString(run, c);
        else if (c == QLatin1Char('t'))
            out += QStringLiteral("AP");
        else if (c.isLetter() && c.unicode() < 0x80)
            out += QLatin1Char('\'') + QString(run, c) + QLatin1Char('\'');
        else
            out += QString(run, c);
        i += run;
    }
    return out;
}

} // namespace

int CButton::GetCheck() const {
    const auto* b = WidgetAs<QAbstractButton>(this);
    return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int check) {
    // Any value but BST_CHECKED unchecks. A change emits toggled but not clicked.
    if (auto* b = WidgetAs<QAbstractButton>(this); b && b->isCheckable())
        b->setChecked(check == BST_CHECKED);
}

unsigned CButton::GetState() const {
    const auto* b = WidgetAs<QAbstractButton>(this);
    if (!b)
        return 0;
    unsigned state = b->isChecked() ? static_cast<unsigned>(BST_CHECKED) : 0u;
    if (b->isDown())
        state |= BST_PUSHED;
    if (b->hasFocus())
        state |= BST_FOCUS;
    if (b->underMouse())
        state |= BST_HOT;
    return state;
}

bool CButton::IsDefaultButton() const {
    const auto* b = WidgetAs<QPushButton>(this);
    return b && b->isDefault();
}

bool CEdit::IsPassword() const {
    const auto* e = WidgetAs<QLineEdit>(this);
    return e && e->echoMode() == QLineEdit::Password;
}

int CListBox::AddString(const std::string& text) {
    auto* list = WidgetAs<QListWidget>(this);
    if (!list)
        return LB_ERR;
    auto* item = new QListWidgetItem(QString::fromStdString(text));
    // The check box is set up before the item joins the list, so the list reports no item change
    // for it. The state is needed as well as the flag: Qt draws no box for an item without one.
    if (GetWidget()->property("zurCheckRows").toBool() || dynamic_cast<CCheckListBox*>(this)) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    list->addItem(item);
    // The list now owns the item. Its row is asked for because a sorting list may not have put it
    // last.
    return list->row(item);
}

int CListBox::GetCount() const {
    const auto* list = WidgetAs<QListWidget>(this);
    return list ? list->count() : LB_ERR;
}

int CListBox::GetText(int index, std::string& text) const {
    const auto* list = WidgetAs<QListWidget>(this);
    const QListWidgetItem* item = list ? list->item(index) : nullptr;
    if (!item)
        return LB_ERR;
    text = item->text().toStdString();
    // The length counts UTF-8 bytes, not characters: 确定 gives 6. A failed call leaves text as it
    // was.
    return static_cast<int>(text.size());
}

void CListBox::ResetContent() {
    if (auto* list = WidgetAs<QListWidget>(this))
        list->clear();
}

int CCheckListBox::GetCheck(int index) const {
    const auto* list = WidgetAs<QListWidget>(this);
    const QListWidgetItem* item = list ? list->item(index) : nullptr;
    if (!item)
        return LB_ERR;
    return item->checkState() == Qt::Checked ? BST_CHECKED : BST_UNCHECKED;
}

bool CCheckListBox::SetCheck(int index, int check) {
    auto* list = WidgetAs<QListWidget>(this);
    QListWidgetItem* item = list ? list->item(index) : nullptr;
    if (!item)
        return false;
    // Makes the row checkable first, so that a row added without a check box gets one the user can
    // click.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(check == BST_CHECKED ? Qt::Checked : Qt::Unchecked);
    return true;
}

bool CDateTimeCtrl::SetFormat(const std::string& format) {
    auto* edit = WidgetAs<QDateTimeEdit>(this);
    if (!edit)
        return false;
    edit->setDisplayFormat(ToolkitDateFormat(format));
    return true;
}

bool CDateTimeCtrl::SetTime(const CDateTime& time) {
    return detail::SetPickerTime(GetWidget(), time);
}

std::uint32_t CDateTimeCtrl::GetTime(CDateTime& time) const {
    return detail::GetPickerTime(GetWidget(), time);
}

namespace detail {

bool SetPickerTime(QWidget* picker, const CDateTime& time) {
    auto* edit = qobject_cast<QDateTimeEdit*>(picker);
    DateParts p;
    if (!edit || !time.GetParts(p))
        return false;
    // The picker's values are calendar times without a zone, so the toolkit
    // must not move them across daylight-saving changes.
    const QDateTime value(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, 0), Qt::UTC);
    // Both limits are themselves allowed. A time outside them is refused and the picker keeps its
    // old value. Seconds are already gone: 10:15:42 is set as 10:15:00.
    if (value < edit->minimumDateTime() || value > edit->maximumDateTime())
        return false;
    edit->setDateTime(value);
    return true;
}

std::uint32_t GetPickerTime(const QWidget* picker, CDateTime& time) {
    const auto* edit = qobject_cast<const QDateTimeEdit*>(picker);
    if (!edit)
        return GDT_ERROR;
    const QDateTime v = edit->dateTime();
    time = CDateTime::FromParts(v.date().year(), v.date().month(), v.date().day(), v.time().hour(),
                                v.time().minute(), 0);
    return GDT_VALID;
}

} // namespace detail

void CProgressCtrl::SetRange32(int lower, int upper) {
    if (auto* bar = WidgetAs<QProgressBar>(this))
        bar->setRange(lower, upper);
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    const auto* bar = WidgetAs<QProgressBar>(this);
    lower = bar ? bar->minimum() : 0;
    upper = bar ? bar->maximum() : 0;
}

int CProgressCtrl::SetPos(int pos) {
    auto* bar = WidgetAs<QProgressBar>(this);
    if (!bar)
        return 0;
    const int old = bar->value();
    // QProgressBar ignores a value outside its range, so the old position then stays.
    bar->setValue(pos);
    return old;
}

int CProgressCtrl::GetPos() const {
    const auto* bar = WidgetAs<QProgressBar>(this);
    return bar ? bar->value() : 0;
}

int CProgressCtrl::SetStep(int step) {
    const int old = m_step;
    // Kept in this object and not in the widget, so it can be set before there is a bar.
    m_step = step;
    return old;
}

int CProgressCtrl::StepIt() {
    auto* bar = WidgetAs<QProgressBar>(this);
    if (!bar)
        return 0;
    // Added in 64 bits, so a position near the int limit cannot overflow. In a range of 0 to 100,
    // 95 plus a step of 10 is 105 and wraps to 5, while 90 plus 10 stays at 100.
    const long long next = static_cast<long long>(bar->value()) + m_step;
    // Past the end the bar starts over, as the platform's progress bar does.
    const long long wrapped =
        next > bar->maximum() ? bar->minimum() + (next - bar->maximum()) : next;
    return SetPos(static_cast<int>(wrapped));
}

} // namespace zur
