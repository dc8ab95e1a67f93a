#include "platform/ui/wnd.h"

#include "platform/ui/msgbox.h"
#include "platform/ui/native_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zur {

namespace detail {
namespace {

class CPostedMessageEvent : public QEvent {
public:
    explicit CPostedMessageEvent(const Message& m)
        : QEvent(PostedMessageEventType()), m_message(m) {}
    Message m_message;
};

// Which native window each handle names, for lookups by handle on the
// user-interface thread; the core table only knows how to deliver.
struct NativeTable {
    std::mutex mutex;
    std::unordered_map<WindowHandle, CNativeWindow*> windows;
};
NativeTable& Natives() {
    static NativeTable* table = new NativeTable; // outlives static windows
    return *table;
}

thread_local int t_dispatchDepth = 0;

// The message being handled by a window procedure on this thread, for
// Default(). Kept outside the object: a handler may delete its window object.
struct CurrentMessage {
    CWnd* wnd = nullptr;
    std::uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};
thread_local CurrentMessage t_current;

} // namespace

QEvent::Type PostedMessageEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

CDispatchScope::CDispatchScope() {
    ++t_dispatchDepth;
}
CDispatchScope::~CDispatchScope() {
    --t_dispatchDepth;
}
bool CDispatchScope::Active() {
    return t_dispatchDepth > 0;
}

QColor ToQColor(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}
COLORREF FromQColor(const QColor& c) {
    return RGB(static_cast<unsigned>(c.red()), static_cast<unsigned>(c.green()),
               static_cast<unsigned>(c.blue()));
}

CBrush* CallCtlColor(CWnd* self, WPARAM wParam, LPARAM lParam,
                     CBrush* (*invoke)(CWnd*, CDC*, CWnd*, unsigned)) {
    const auto* request = reinterpret_cast<const CtlColorRequest*>(lParam);
    if (!request)
        return nullptr;
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(wParam));
    CBrush* brush = invoke(self, &dc, CWnd::FromHandle(request->control), request->kind);
    dc.Detach();
    return brush;
}

bool CallEraseBkgnd(CWnd* self, WPARAM wParam, bool (*invoke)(CWnd*, CDC*)) {
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(wParam));
    const bool done = invoke(self, &dc);
    dc.Detach();
    return done;
}

CNativeWindow::CNativeWindow(QWidget* widget, NativeKind kind) : m_widget(widget), m_kind(kind) {
    m_handle = RegisterWindowHandle(this);
    NativeTable& t = Natives();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.windows.emplace(m_handle, this);
}

CNativeWindow::~CNativeWindow() {
    // Normally done by the destroy processing of the widget class already.
    UnregisterWindowHandle(m_handle);
    NativeTable& t = Natives();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.windows.erase(m_handle);
}

CNativeWindow* CNativeWindow::FromHandle(WindowHandle window) {
    NativeTable& t = Natives();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.windows.find(window);
    return it == t.windows.end() ? nullptr : it->second;
}

CNativeWindow* CNativeWindow::FromWidget(QObject* widget) {
    return dynamic_cast<CNativeWindow*>(widget);
}

void CNativeWindow::Attach(CWnd* wnd) {
    CWnd* old = Detach();
    m_previous = old;
    m_attached = wnd;
    wnd->m_hWnd = m_handle;
    wnd->m_native = this;
}

CWnd* CNativeWindow::Detach() {
    CWnd* w = m_attached;
    if (w) {
        w->m_hWnd = kNoWindow;
        w->m_native = nullptr;
    }
    m_attached = nullptr;
    return w;
}

void CNativeWindow::ForgetPrevious(const CWnd* wnd) {
    if (m_previous == wnd)
        m_previous = nullptr;
}

void CNativeWindow::Deliver(const Message& message) {
    // Runs under the window table's lock, from any thread: the widget cannot
    // be unregistered (and so not deleted) meanwhile.
    QCoreApplication::postEvent(m_widget, new CPostedMessageEvent(message));
}

LRESULT CNativeWindow::Dispatch(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    CWnd* w = m_attached;
    if (!w)
        return DefaultProc(message, wParam, lParam);
    CDispatchScope scope;
    try {
        return w->WindowProc(message, wParam, lParam);
    } catch (...) {
        // A handler's failure must not unwind through the toolkit's event
        // loop; the message counts as handled.
        return 0;
    }
}

bool CNativeWindow::HandleEvent(QEvent* event) {
    if (event->type() == PostedMessageEventType()) {
        if (!m_destroyed && m_attached) {
            const Message m = static_cast<CPostedMessageEvent*>(event)->m_message;
            Dispatch(m.message, m.wParam, m.lParam);
        }
        return true;
    }
    if (m_destroyed || !m_attached)
        return BaseEvent(event);
    CDispatchScope scope;
    switch (event->type()) {
    case QEvent::Paint: {
        m_paintEvent = static_cast<QPaintEvent*>(event);
        m_validated = false;
        Dispatch(WM_PAINT, 0, 0);
        m_paintEvent = nullptr;
        // A paint request that nobody answered with BeginPaint/EndPaint
        // stays pending and comes back.
        if (!m_validated && !m_destroyed)
            m_widget->update();
        return true;
    }
    case QEvent::Resize: {
        const bool r = BaseEvent(event);
        m_erasePending = true;
        Dispatch(WM_SIZE, SIZE_RESTORED,
                 MakeLParam(static_cast<unsigned>(m_widget->width()),
                            static_cast<unsigned>(m_widget->height())));
        return r;
    }
    case QEvent::Close:
        // The window procedure decides: a dialog cancels, others destroy.
        event->ignore();
        Dispatch(WM_CLOSE, 0, 0);
        return true;
    case QEvent::Show:
        m_erasePending = true;
        if (CWnd* w = m_attached) {
            try {
                w->OnShowing();
            } catch (...) {
            }
        }
        return BaseEvent(event);
    default:
        return BaseEvent(event);
    }
}

LRESULT CNativeWindow::DefaultProc(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SETTEXT:
        SetText(QString::fromUtf8(lParam ? reinterpret_cast<const char*>(lParam) : ""));
        return 1;
    case WM_GETTEXT: {
        char* buffer = reinterpret_cast<char*>(lParam);
        if (wParam == 0 || !buffer)
            return 0;
        const QByteArray bytes = Text().toUtf8();
        const std::size_t n =
            std::min<std::size_t>(wParam - 1, static_cast<std::size_t>(bytes.size()));
        std::memcpy(buffer, bytes.constData(), n);
        buffer[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(Text().toUtf8().size());
    case WM_PAINT:
        // The toolkit paints the widget itself; its background is filled by
        // the widget's palette.
        m_validated = true;
        m_updatePending = false;
        m_erasePending = false;
        if (m_paintEvent) {
            if (m_kind == NativeKind::GroupBox) {
                PaintGroupBox();
                return 0;
            }
            BaseEvent(m_paintEvent);
            if (m_kind == NativeKind::Dialog)
                PaintChildFrames();
        }
        return 0;
    case WM_ERASEBKGND: {
        CDC dc;
        dc.Attach(reinterpret_cast<HDC>(wParam));
        dc.FillSolidRect(CRect{0, 0, m_widget->width(), m_widget->height()},
                         FromQColor(m_widget->palette().color(m_widget->backgroundRole())));
        dc.Detach();
        return 1;
    }
    case WM_CLOSE:
        Destroy();
        return 0;
    default:
        return 0;
    }
}

void CNativeWindow::PaintChildFrames() {
    QPainter painter(m_widget);
    painter.setPen(m_widget->palette().color(QPalette::Dark));
    for (QObject* c : m_widget->children()) {
        auto* w = qobject_cast<QWidget*>(c);
        if (w && w->isVisible() && w->property("zurFramed").toBool())
            painter.drawRect(w->geometry().adjusted(-1, -1, 0, 0));
    }
}

void CNativeWindow::PaintGroupBox() {
    // An etched frame with the title cut into its top line. The toolkit's own
    // group box shades its inside, which would set the labels and the boxes
    // in it apart from the dialog's background.
    QPainter painter(m_widget);
    const QPalette& palette = m_widget->palette();
    const QFontMetrics metrics(m_widget->font());
    const int middle = metrics.height() / 2;
    const QRect frame(0, middle, m_widget->width() - 2, m_widget->height() - middle - 2);
    painter.setPen(palette.color(QPalette::Mid));
    painter.drawRect(frame);
    painter.setPen(palette.color(QPalette::Light));
    painter.drawRect(frame.translated(1, 1));
    const QString title = Text();
    if (title.isEmpty())
        return;
    const QRect text(8, 0, metrics.horizontalAdvance(title) + 4, metrics.height());
    painter.fillRect(text, palette.brush(m_widget->backgroundRole()));
    painter.setPen(palette.color(m_widget->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                 QPalette::WindowText));
    painter.drawText(text, Qt::AlignCenter, title);
}

QString CNativeWindow::Text() const {
    switch (m_kind) {
    case NativeKind::Frame:
    case NativeKind::Dialog:
        return m_widget->windowTitle();
    case NativeKind::Static:
        return static_cast<const QLabel*>(m_widget)->text();
    case NativeKind::PushButton:
    case NativeKind::CheckBox:
        return static_cast<const QAbstractButton*>(m_widget)->text();
    case NativeKind::GroupBox:
        return static_cast<const QGroupBox*>(m_widget)->title();
    case NativeKind::Edit:
        return static_cast<const QLineEdit*>(m_widget)->text();
    default:
        return m_text;
    }
}

void CNativeWindow::SetText(const QString& text) {
    switch (m_kind) {
    case NativeKind::Frame:
    case NativeKind::Dialog:
        m_widget->setWindowTitle(text);
        break;
    case NativeKind::Static:
        static_cast<QLabel*>(m_widget)->setText(text);
        break;
    case NativeKind::PushButton:
    case NativeKind::CheckBox:
        static_cast<QAbstractButton*>(m_widget)->setText(text);
        break;
    case NativeKind::GroupBox:
        static_cast<QGroupBox*>(m_widget)->setTitle(text);
        break;
    case NativeKind::Edit:
        static_cast<QLineEdit*>(m_widget)->setText(text);
        break;
    default:
        m_text = text;
        break;
    }
}

CFont* CNativeWindow::Font() {
    if (!m_font)
        m_font = std::make_unique<CFont>(m_widget->font());
    else
        m_font->SetFont(m_widget->font());
    return m_font.get();
}

void CNativeWindow::DestroyProcessing() {
    if (m_destroyed)
        return;
    m_destroyed = true;
    // From here on no post reaches the widget, and none already queued is
    // handled.
    UnregisterWindowHandle(m_handle);
    {
        NativeTable& t = Natives();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.windows.erase(m_handle);
    }
    QCoreApplication::removePostedEvents(m_widget, PostedMessageEventType());

    CDispatchScope scope;
    if (m_attached)
        Dispatch(WM_DESTROY, 0, 0);
    // Children (owned dialogs included) end before their parent's last hook.
    QList<QPointer<QObject>> children;
    for (QObject* c : m_widget->children())
        children.push_back(c);
    for (const QPointer<QObject>& c : children) {
        if (CNativeWindow* n = c ? FromWidget(c.data()) : nullptr)
            n->DestroyProcessing();
    }
    m_previous = nullptr;
    if (CWnd* w = m_attached) {
        try {
            w->OnWindowGone();
        } catch (...) {
        }
        Detach();
        try {
            w->PostNcDestroy(); // may delete the object: nothing touches it after this
        } catch (...) {
        }
    }
}

void CNativeWindow::Destroy() {
    if (m_destroyed)
        return;
    QWidget* widget = m_widget;
    DestroyProcessing();
    if (CDispatchScope::Active()) {
        // Some window procedure further up the stack may belong to this
        // widget or one of its children.
        widget->hide();
        widget->deleteLater();
    } else {
        delete widget;
    }
}

CNativeDialog::CNativeDialog(QWidget* owner)
    : QDialog(owner), CNativeWindow(this, NativeKind::Dialog) {}

void CNativeDialog::reject() {
    CDispatchScope scope;
    Dispatch(WM_COMMAND, MakeWParam(kIdCancel, BN_CLICKED), 0);
}

} // namespace detail

using detail::CNativeWindow;

const MessageEntry* CMessageMap::Find(std::uint32_t message, WPARAM wParam) const {
    for (const CMessageMap* map = this; map; map = map->m_base) {
        for (const MessageEntry& e : map->m_entries) {
            if (e.message != message)
                continue;
            if (message == WM_COMMAND &&
                (e.id != static_cast<int>(LoWord(wParam)) || e.code != HiWord(wParam)))
                continue;
            return &e;
        }
    }
    return nullptr;
}

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (m_native)
        m_native->Destroy();
}

CWnd* CWnd::FromHandle(WindowHandle window) {
    CNativeWindow* n = CNativeWindow::FromHandle(window);
    return n ? n->Attached() : nullptr;
}

CWnd* FindWindowByHandle(WindowHandle window) {
    return CWnd::FromHandle(window);
}

bool CWnd::SubclassWindow(WindowHandle window) {
    CNativeWindow* n = CNativeWindow::FromHandle(window);
    if (!n || m_native || n->IsDestroyed())
        return false;
    n->Attach(this);
    return true;
}

bool CWnd::SubclassDlgItem(int id, CWnd* parent) {
    CWnd* item = parent ? parent->GetDlgItem(id) : nullptr;
    return item && SubclassWindow(item->m_hWnd);
}

WindowHandle CWnd::UnsubclassWindow() {
    CNativeWindow* n = m_native;
    if (!n)
        return kNoWindow;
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
    return WindowProc(message, wParam, lParam);
}

bool CWnd::PostMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) const {
    return zur::PostMessage(m_hWnd, message, wParam, lParam);
}

const CMessageMap* CWnd::GetMessageMap() const {
    static const CMessageMap map(nullptr, {});
    return &map;
}

bool CWnd::OnWndMsg(std::uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const MessageEntry* e = GetMessageMap()->Find(message, wParam);
    if (!e)
        return false;
    const detail::CurrentMessage saved = detail::t_current;
    detail::t_current = {this, message, wParam, lParam};
    struct Restore {
        detail::CurrentMessage saved;
        ~Restore() { detail::t_current = saved; }
    } restore{saved};
    *result = e->thunk(this, wParam, lParam);
    return true;
}

LRESULT CWnd::WindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result))
        return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    return m_native ? m_native->DefaultProc(message, wParam, lParam) : 0;
}

LRESULT CWnd::Default() {
    const detail::CurrentMessage& c = detail::t_current;
    if (c.wnd != this)
        return 0;
    return DefWindowProc(c.message, c.wParam, c.lParam);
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
    if (!buffer || maxCount <= 0)
        return 0;
    return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(
        WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(buffer)));
}

std::string CWnd::GetWindowText() const {
    const int length = GetWindowTextLength();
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
    m_native->m_erasePending = m_native->m_erasePending || erase;
    m_native->m_updatePending = true;
    m_native->Widget()->update();
}

void CWnd::UpdateWindow() {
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
    m_thread = &thread;
    thread.m_hMainWnd = m_hWnd;
}

QMainWindow* CMainWindow::GetMainWindow() const {
    return m_native ? static_cast<QMainWindow*>(m_native->Widget()) : nullptr;
}

void CMainWindow::OnWindowGone() {
    if (m_thread && m_thread->m_hMainWnd == m_hWnd)
        m_thread->m_hMainWnd = kNoWindow;
    m_thread = nullptr;
}

COLORREF GetSysColor(int index) {
    // Without an application there is no palette; these are the toolkit's
    // own defaults.
    if (!QCoreApplication::instance()) {
        switch (index) {
        case COLOR_HIGHLIGHT:
            return RGB(48, 140, 198);
        case COLOR_BTNFACE:
            return RGB(239, 239, 239);
        case COLOR_WINDOW:
        case COLOR_HIGHLIGHTTEXT:
            return RGB(255, 255, 255);
        case COLOR_GRAYTEXT:
            return RGB(190, 190, 190);
        default:
            return RGB(0, 0, 0);
        }
    }
    const QPalette p = QApplication::palette();
    switch (index) {
    case COLOR_WINDOW:
        return detail::FromQColor(p.color(QPalette::Base));
    case COLOR_WINDOWTEXT:
        return detail::FromQColor(p.color(QPalette::Text));
    case COLOR_HIGHLIGHT:
        return detail::FromQColor(p.color(QPalette::Highlight));
    case COLOR_HIGHLIGHTTEXT:
        return detail::FromQColor(p.color(QPalette::HighlightedText));
    case COLOR_BTNFACE:
        return detail::FromQColor(p.color(QPalette::Button));
    case COLOR_GRAYTEXT:
        return detail::FromQColor(p.color(QPalette::Disabled, QPalette::Text));
    case COLOR_BTNTEXT:
        return detail::FromQColor(p.color(QPalette::ButtonText));
    default:
        return RGB(0, 0, 0);
    }
}

} // namespace zur
