/*
 * Wraps a toolkit frame widget as a window object and, on request, publishes its handle as a
 * thread's main window, withdrawing it when the window goes.
 */
#include "platform/ui/main_window.h"

#include "platform/ui/native_window.h"

#include <QMainWindow>

namespace zur {

CMainWindow::CMainWindow() = default;

CMainWindow::~CMainWindow() {
    // Here, not in ~CWnd, so that the thread's main window is cleared.
    DestroyWindow();
}

bool CMainWindow::Create(const std::string& title, int width, int height) {
    if (m_native)
        return false;
    auto* w = new detail::CNativeWidget<QMainWindow>(detail::NativeKind::Frame);
    w->Attach(this);
    w->setWindowTitle(QString::fromStdString(title));
    w->resize(width, height);
    return true;
}

void CMainWindow::SetAsMainWindow(CWinThread& thread) {
    // The handle is copied at this moment, so Create comes first.
    m_thread = &thread;
    thread.m_hMainWnd = m_hWnd;
}

QMainWindow* CMainWindow::GetMainWindow() const {
    return m_native ? static_cast<QMainWindow*>(m_native->Widget()) : nullptr;
}

void CMainWindow::OnWindowGone() {
    // Another window may have become the main one since, and its handle stays. m_hWnd is still
    // valid here because Detach follows this hook.
    if (m_thread && m_thread->m_hMainWnd == m_hWnd)
        m_thread->m_hMainWnd = kNoWindow;
    m_thread = nullptr;
}

} // namespace zur
