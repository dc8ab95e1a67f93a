// Inside the windowing layer: the toolkit widgets that stand behind window
// handles. Not for use outside platform/ui.
#pragma once

#include "platform/core/datetime.h"
#include "platform/ui/wnd.h"

#include <QDialog>
#include <QEvent>
#include <QString>
#include <QWidget>
#include <memory>

class QPaintEvent;

namespace zur::detail {

enum class NativeKind {
    Frame,
    Dialog,
    Static,
    PushButton,
    CheckBox,
    GroupBox,
    Edit,
    ListBox,
    DateTime,
    Progress
};

QEvent::Type PostedMessageEventType();

// Counts the calls from the toolkit into window procedures that are still
// running on this thread; a window destroyed meanwhile leaves its widget to
// the event loop instead of deleting it under a caller.
class CDispatchScope {
public:
    CDispatchScope();
    ~CDispatchScope();
    CDispatchScope(const CDispatchScope&) = delete;
    CDispatchScope& operator=(const CDispatchScope&) = delete;
    static bool Active();
};

class CNativeWindow : public IWindowMessageTarget {
public:
    CNativeWindow(QWidget* widget, NativeKind kind);
    virtual ~CNativeWindow();
    CNativeWindow(const CNativeWindow&) = delete;
    CNativeWindow& operator=(const CNativeWindow&) = delete;

    static CNativeWindow* FromHandle(WindowHandle window);
    static CNativeWindow* FromWidget(QObject* widget);

    QWidget* Widget() const { return m_widget; }
    NativeKind Kind() const { return m_kind; }
    WindowHandle Handle() const { return m_handle; }
    int ControlId() const { return m_controlId; }
    void SetControlId(int id) { m_controlId = id; }
    bool IsDestroyed() const { return m_destroyed; }

    CWnd* Attached() const { return m_attached; }
    // Makes `wnd` the window's object; the one it replaces is remembered for
    // UnsubclassWindow.
    void Attach(CWnd* wnd);
    CWnd* Detach();
    CWnd* Previous() const { return m_previous; }
    void ForgetPrevious(const CWnd* wnd);

    // Runs the attached object's window procedure; nothing escapes it.
    LRESULT Dispatch(std::uint32_t message, WPARAM wParam, LPARAM lParam);
    LRESULT DefaultProc(std::uint32_t message, WPARAM wParam, LPARAM lParam);

    QString Text() const;
    void SetText(const QString& text);

    // DestroyWindow: destroy processing, then the widget goes.
    void Destroy();
    // WM_DESTROY, the children, then the object's final hooks.
    void DestroyProcessing();

    CFont* Font();

    // Paint state: set while the toolkit's paint event is being handled.
    QPaintEvent* m_paintEvent = nullptr;
    bool m_validated = false;
    bool m_erasePending = true;
    bool m_updatePending = false;

protected:
    bool HandleEvent(QEvent* event);
    virtual bool BaseEvent(QEvent* event) = 0;

private:
    void Deliver(const Message& message) override;
    // Thin borders of children that have no frame of their own.
    void PaintChildFrames();
    void PaintGroupBox();

    QWidget* m_widget;
    NativeKind m_kind;
    WindowHandle m_handle = kNoWindow;
    int m_controlId = kNoControlId;
    bool m_destroyed = false;
    CWnd* m_attached = nullptr;
    CWnd* m_previous = nullptr;
    QString m_text; // window text of the kinds that show none
    std::unique_ptr<CFont> m_font;
};

template <class QtBase> class CNativeWidget final : public QtBase, public CNativeWindow {
public:
    template <class... A>
    explicit CNativeWidget(NativeKind kind, A&&... args)
        : QtBase(std::forward<A>(args)...), CNativeWindow(this, kind) {}
    ~CNativeWidget() override { DestroyProcessing(); }

protected:
    bool event(QEvent* e) override { return HandleEvent(e); }
    bool BaseEvent(QEvent* e) override { return QtBase::event(e); }
};

// Escape and the default buttons of a dialog end up in reject() and in button
// commands; both go to the dialog object instead of QDialog's own handling.
class CNativeDialog final : public QDialog, public CNativeWindow {
public:
    explicit CNativeDialog(QWidget* owner);
    ~CNativeDialog() override { DestroyProcessing(); }
    void reject() override;

protected:
    bool event(QEvent* e) override { return HandleEvent(e); }
    bool BaseEvent(QEvent* e) override { return QDialog::event(e); }
};

QColor ToQColor(COLORREF color);
COLORREF FromQColor(const QColor& color);

// A date-time picker's value, whichever object stands for the picker.
bool SetPickerTime(QWidget* picker, const CDateTime& time);
std::uint32_t GetPickerTime(const QWidget* picker, CDateTime& time);

// The paint context of the native window's current paint event.
HDC BeginWindowPaint(CNativeWindow* native, PAINTSTRUCT* ps);
void EndWindowPaint(const PAINTSTRUCT* ps);

} // namespace zur::detail
