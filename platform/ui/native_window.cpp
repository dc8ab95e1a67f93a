// The toolkit widgets behind window handles: the handle table of the
// user-interface side, delivery of posted messages, the toolkit's events turned
// into window messages, the default processing and the destroy sequence.
#include "platform/ui/native_window.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zur::detail {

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

} // namespace zur::detail
