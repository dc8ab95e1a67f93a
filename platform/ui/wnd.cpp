/*
 * Carries out window operations on the toolkit widget behind a CWnd, reached through m_native.
 * Nothing here writes m_native or m_hWnd; taking over and giving back a window go through
 * CNativeWindow's Attach and Detach. Window text travels as messages through the virtual
 * WindowProc, so a derived class can answer for it, while visibility, geometry and focus go
 * straight to the widget. Methods that need a window test m_native first and otherwise do nothing
 * or return zero, false or null.
 */
#include "platform/ui/wnd.h"

#include "platform/ui/msgbox.h"
#include "platform/ui/native_window.h"

#include <QWidget>
#include <algorithm>

namespace zur {

using detail::CNativeWindow;

CWnd::CWnd() = default;

// Derived parts are already gone here, so virtual calls made during Destroy reach CWnd's own
// versions. A class that needs its own destroy handling must destroy the window earlier.
CWnd::~CWnd() {
    if (m_native)
        m_native->Destroy();
}

CWnd* CWnd::FromHandle(WindowHandle window) {
    CNativeWindow* n = CNativeWindow::FromHandle(window);
    return n ? n->Attached() : nullptr;
}

bool CWnd::SubclassWindow(WindowHandle window) {
    CNativeWindow* n = CNativeWindow::FromHandle(window);
    if (!n || m_native || n->IsDestroyed())
        return false;
    n->Attach(this);
    return true;
}

// Goes through the control's current object, so a control with none attached gives false.
bool CWnd::SubclassDlgItem(int id, CWnd* parent) {
    CWnd* item = parent ? parent->GetDlgItem(id) : nullptr;
    return item && SubclassWindow(item->m_hWnd);
}

WindowHandle CWnd::UnsubclassWindow() {
    CNativeWindow* n = m_native;
    if (!n)
        return kNoWindow;
    // Handle and previous object are read before Detach, while the links are still intact.
    const WindowHandle h = m_hWnd;
    CWnd* previous = n->Previous();
    n->Detach();
    if (previous)
        n->Attach(previous);
    n->ForgetPrevious(previous);
    return h;
}

bool CWnd::DestroyWindow() {
    if (!m_native)
        return false;
    m_native->Destroy(); // `this` may be gone now
    return true;
}

LRESULT CWnd::SendMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (!m_native)
        return 0;
    // Calls the procedure directly, without the message queue or CNativeWindow::Dispatch.
    return WindowProc(message, wParam, lParam);
}

bool CWnd::PostMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) const {
    // The zur:: is needed: inside the class the plain name finds this member instead.
    return zur::PostMessage(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    return m_native ? m_native->DefaultProc(message, wParam, lParam) : 0;
}

void CWnd::OnDestroy() {
    Default();
}

void CWnd::SetWindowText(const std::string& text) {
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

int CWnd::GetWindowTextLength() const {
    return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(WM_GETTEXTLENGTH));
}

int CWnd::GetWindowText(char* buffer, int maxCount) const {
    // A negative count would turn into a huge unsigned WPARAM below.
    if (!buffer || maxCount <= 0)
        return 0;
    return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(
        WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(buffer)));
}

std::string CWnd::GetWindowText() const {
    const int length = GetWindowTextLength();
    // One extra byte holds the terminating zero: length 5 gives a 6-byte buffer, 5 bytes are
    // copied and the string is cut back to 5.
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    const int n = GetWindowText(text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(n, 0)));
    return text;
}

bool CWnd::ShowWindow(int command) {
    if (!m_native)
        return false;
    QWidget* w = m_native->Widget();
    const bool wasVisible = w->isVisible();
    // Every command other than SW_HIDE shows the widget.
    if (command == SW_HIDE)
        w->hide();
    else
        w->show();
    return wasVisible;
}

bool CWnd::IsWindowVisible() const {
    return m_native && m_native->Widget()->isVisible();
}

bool CWnd::EnableWindow(bool enable) {
    if (!m_native)
        return false;
    QWidget* w = m_native->Widget();
    // Qt also reports a widget as disabled while its parent is, so this can be true without an
    // earlier call here.
    const bool wasDisabled = !w->isEnabled();
    w->setEnabled(enable);
    return wasDisabled;
}

bool CWnd::IsWindowEnabled() const {
    return m_native && m_native->Widget()->isEnabled();
}

void CWnd::SetFocus() {
    if (m_native)
        m_native->Widget()->setFocus(Qt::OtherFocusReason);
}

void CWnd::Invalidate(bool erase) {
    if (!m_native)
        return;
    // An erase request sticks: Invalidate(true) followed by Invalidate(false) still erases.
    m_native->m_erasePending = m_native->m_erasePending || erase;
    m_native->m_updatePending = true;
    m_native->Widget()->update();
}

void CWnd::UpdateWindow() {
    // A hidden window keeps its pending mark.
    if (m_native && m_native->m_updatePending && m_native->Widget()->isVisible())
        m_native->Widget()->repaint();
}

void CWnd::GetClientRect(CRect* rect) const {
    if (!rect)
        return;
    *rect =
        m_native ? CRect{0, 0, m_native->Widget()->width(), m_native->Widget()->height()} : CRect{};
}

void CWnd::GetWindowRect(CRect* rect) const {
    if (!rect)
        return;
    if (!m_native) {
        *rect = CRect{};
        return;
    }
    const QWidget* w = m_native->Widget();
    // Excludes the title bar and frame of a top-level window. A 200 by 100 widget at (30, 40)
    // gives {30, 40, 230, 140}.
    const QPoint topLeft = w->mapToGlobal(QPoint(0, 0));
    *rect = CRect{topLeft.x(), topLeft.y(), topLeft.x() + w->width(), topLeft.y() + w->height()};
}

void CWnd::MoveWindow(int x, int y, int width, int height, bool repaint) {
    if (!m_native)
        return;
    QWidget* w = m_native->Widget();
    w->setGeometry(x, y, width, height);
    if (repaint)
        Invalidate(true);
}

int CWnd::GetDlgCtrlID() const {
    return m_native ? m_native->ControlId() : kNoControlId;
}

CWnd* CWnd::GetDlgItem(int id) const {
    if (!m_native)
        return nullptr;
    // Searches direct children only; the first live match ends the search, even with no object
    // attached.
    for (QObject* c : m_native->Widget()->children()) {
        CNativeWindow* n = CNativeWindow::FromWidget(c);
        if (n && !n->IsDestroyed() && n->ControlId() == id)
            return n->Attached();
    }
    return nullptr;
}

CWnd* CWnd::GetParent() const {
    if (!m_native)
        return nullptr;
    CNativeWindow* n = CNativeWindow::FromWidget(m_native->Widget()->parentWidget());
    return n && !n->IsDestroyed() ? n->Attached() : nullptr;
}

CFont* CWnd::GetFont() const {
    return m_native ? m_native->Font() : nullptr;
}

HDC CWnd::BeginPaint(PAINTSTRUCT* ps) {
    if (!ps)
        return nullptr;
    if (!m_native) {
        *ps = PAINTSTRUCT{};
        return nullptr;
    }
    return detail::BeginWindowPaint(m_native, ps);
}

void CWnd::EndPaint(const PAINTSTRUCT* ps) {
    detail::EndWindowPaint(ps);
}

int CWnd::MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    return zur::MessageBox(m_hWnd, text, caption, type);
}

QWidget* CWnd::GetWidget() const {
    return m_native ? m_native->Widget() : nullptr;
}

} // namespace zur
