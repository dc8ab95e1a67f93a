/*
 * Shows a modal box with one OK button and lets other code on the user-interface thread read or
 * answer it while it is open. MessageBox blocks in a nested event loop, so the lookup and the
 * answer have to run from events handled inside that loop. No record of open boxes is kept; they
 * are found among the toolkit's widgets.
 */
#include "platform/ui/msgbox.h"

#include "platform/core/thread.h"
#include "platform/ui/native_window.h"
#include "platform/ui/wnd.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

namespace zur {

namespace {

QWidget* OwnerWidget(WindowHandle owner) {
    // A handle that names no window gives a box without an owner; the fallbacks below serve only
    // kNoWindow.
    if (owner != kNoWindow) {
        CWnd* w = CWnd::FromHandle(owner);
        return w ? w->GetWidget() : nullptr;
    }
    if (QWidget* active = QApplication::activeWindow())
        return active;
    CWnd* main = CWnd::FromHandle(GetCurrentThreadMainWindow());
    return main ? main->GetWidget() : nullptr;
}

QMessageBox* OpenMessageBox() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        return box;
    QMessageBox* last = nullptr;
    // Reached when the active modal widget is missing or is no message box; the last visible box
    // in the toolkit's list is taken.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible())
            last = box;
    }
    return last;
}

} // namespace

int MessageBox(WindowHandle owner, const std::string& text, const std::string& caption,
               unsigned /*type: only MB_OK is offered*/) {
    if (!QCoreApplication::instance())
        return 0;
    QMessageBox box(OwnerWidget(owner));
    box.setWindowTitle(caption.empty() ? QGuiApplication::applicationDisplayName()
                                       : QString::fromStdString(caption));
    // Otherwise the toolkit may take text containing tags for rich text and not show it as
    // written.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // While the nested loop runs, a window that gets destroyed is deleted later instead of at
    // once, since callers further up the stack may still use it.
    detail::CDispatchScope scope;
    box.exec();
    return kIdOk;
}

int ShowMessageBox(const std::string& text, unsigned type) {
    return MessageBox(kNoWindow, text, std::string(), type);
}

bool FindOpenMessageBox(std::string* text) {
    QMessageBox* box = OpenMessageBox();
    if (box && text)
        *text = box->text().toStdString();
    return box != nullptr;
}

bool EndOpenMessageBox() {
    QMessageBox* box = OpenMessageBox();
    QAbstractButton* ok = box ? box->button(QMessageBox::Ok) : nullptr;
    if (!ok)
        return false;
    ok->click();
    return true;
}

} // namespace zur
