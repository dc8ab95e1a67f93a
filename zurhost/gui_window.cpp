/*
 * Runs the host's window on the user-interface thread while other threads feed it: the plug-in's
 * threads push report lines into a queue, and a counting thread publishes row counts. Timers
 * collect both, the lines every 100 ms and the counts once a second, so those threads never touch
 * a widget. Opening makes the window, attaches the message sink and then starts the plug-in;
 * stopping ends the acquisition first, then the plug-in, the sink and the counter. Closing is a
 * repeated step that ends open dialogs one at a time before it leaves the event loop.
 */
#include "zurhost/gui_window.h"

#include "platform/ui/msgbox.h"
#include "zurbase/zurbase_host.h"
#include "zurhost/command.h"
#include "zurhost/forward_status.h"
#include "zurhost/host_session.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace zurhost {

namespace {

// A folder below the user's home as "~/..." (the way a shell shows it): what
// the operator typed, shorter, and no account name in a screenshot.
std::string HomeShort(const std::string& path) {
    const char* home = std::getenv("HOME");
    // With "/" as home every absolute path would match, so such a path is returned unchanged, as
    // it is when HOME is unset or empty.
    if (!home || !*home || std::string_view(home) == "/")
        return path;
    const std::string prefix = home;
    if (path == prefix)
        return "~";
    // The slash after the prefix must be there: with HOME=/home/op, "/home/op/kesto" becomes
    // "~/kesto", while "/home/operator" stays whole instead of turning into "~erator".
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/')
        return "~" + path.substr(prefix.size());
    return path;
}

// A source that does not answer is asked again this often (in seconds):
// each try may take the whole login time-out.
constexpr int kReconnectEverySeconds = 5;
constexpr int kDrainEveryMs = 100;
// The pause between two close steps. With 200 steps allowed below, a dialog that stays open holds
// up the end for about 200 × 50 ms = 10 s.
constexpr int kCloseStepMs = 50;
// Dialogs that ignore being closed for this long are left to the end of
// the event loop.
constexpr int kCloseGiveUpSteps = 200;
// Beyond this the view drops its oldest lines, which bounds its memory in a long run.
constexpr int kViewMaxLines = 5000;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// A file that cannot be opened gives an empty string, the same as an empty file. RunEntry compares
// two such readings, so a settings file created by the dialog counts as changed once it has
// content.
std::string WholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Cuts line ends at the end only, since the view starts a new line for each message by itself:
// "ok\r\n\n" becomes "ok". Breaks inside the text and trailing blanks stay.
std::string Trimmed(const std::string& message) {
    std::size_t n = message.size();
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r'))
        --n;
    return message.substr(0, n);
}

// One table can be unreadable while the other is counted; its number then shows as "?" rather than
// as a false 0.
QString CountText(const std::optional<long long>& n) {
    return n ? QString::number(*n) : QStringLiteral("?");
}

} // namespace

// ---------------------------------------------------------------- CRowWatch

CRowWatch::CRowWatch(std::string dir, int loginTimeout)
    : m_dir(std::move(dir)), m_loginTimeout(loginTimeout) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// at the latest.
CRowWatch::~CRowWatch() {
    Stop();
}

bool CRowWatch::Start() {
    try {
        m_thread = std::thread([this] { Run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Works without a Start and more than once. The thread looks at the event only between rounds, so
// the join can last as long as a connection attempt in progress, up to the login time-out.
void CRowWatch::Stop() {
    m_stop.Set();
    if (m_thread.joinable())
        m_thread.join();
}

// Hands out a copy, so the window formats its text without holding the lock.
CRowWatch::Snapshot CRowWatch::Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
}

// Replaces the whole snapshot under the lock: a reader never sees the counts of one round with the
// error of another.
void CRowWatch::Publish(const Snapshot& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = s;
}

// The connection is opened, used and closed on this thread alone. An exception leaving a thread's
// function would end the process, hence the catch-all around the loop.
void CRowWatch::Run() noexcept {
    try {
        CKestoReader db;
        CKestoSettings settings;
        Snapshot s;
        int untilRetry = 0;
        for (;;) {
            // Reads and clears the request in one step, so a change made while the file is being
            // read sets the flag again and is taken up in the next round. The flag starts out
            // true, which makes the first round load the settings.
            if (m_reread.exchange(false)) {
                settings = ReadKestoSettings(m_dir);
                db.Disconnect();
                // Drops the old source's counts, which must not appear beside the new source's
                // name.
                s = Snapshot{};
                s.sourceName = settings.sourceName;
                untilRetry = 0;
            }
            // Counts rounds down while there is no connection. After a failure it is set to 4; the
            // next four rounds see 4, 3, 2 and 1 and only count, and the fifth sees 0 and tries
            // again. While connected the first condition is false and the counter rests.
            if (!db.Connected() && untilRetry-- <= 0) {
                s.connected = db.Connect(settings, m_loginTimeout, s.error);
                if (!s.connected)
                    untilRetry = kReconnectEverySeconds - 1;
            }
            if (db.Connected()) {
                s.rtsq = db.Count("RTSQ");
                s.camimgs = db.Count("CAMIMGS");
                s.error.clear();
                if (!s.rtsq && !s.camimgs) {
                    // A dropped connection and missing tables look alike here;
                    // a new connection tells them apart.
                    db.Disconnect();
                    s.connected = false;
                    s.error = "RTSQ and CAMIMGS cannot be read";
                    // Without this a source that accepts the login but lacks the tables would get
                    // a new connection every second.
                    untilRetry = kReconnectEverySeconds - 1;
                }
            }
            Publish(s);
            // Waits on the stop event instead of sleeping, so that Stop wakes the thread at once.
            // The second is added to the time the queries took.
            if (zur::WaitForSingleObject(m_stop, 1000) != zur::kWaitTimeout)
                return;
        }
    } catch (...) {
        // Out of memory while formatting: the window keeps the last counts.
    }
}

// ------------------------------------------------------------ CMessageQueue

void CMessageQueue::Push(bool host, std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({host, std::move(text)});
}

// Moves the lines out in the order they came and releases the lock before anything is printed or
// drawn, so a thread calling Push waits only for this short move.
std::vector<CMessageQueue::Line> CMessageQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Line> lines(std::make_move_iterator(m_lines.begin()),
                            std::make_move_iterator(m_lines.end()));
    m_lines.clear();
    return lines;
}

// ---------------------------------------------------------- CHostMainWindow

CHostMainWindow::CHostMainWindow(const PluginEntryPoints& entry, CGuiConfig config)
    : m_entry(entry), m_config(std::move(config)), m_check(m_config.saveAbnormal),
      m_rows(m_config.workDir, m_config.loginTimeout) {}

// Does nothing more for the plug-in when RunGui has already stopped it.
CHostMainWindow::~CHostMainWindow() {
    StopPlugin();
    // Before the members go: nothing of the window may call back into them.
    DestroyWindow();
}

bool CHostMainWindow::Open(zur::CWinThread& uiThread) {
    // Failing here leaves nothing to undo: no sink is attached and the plug-in has not been
    // started, so the destructor skips ZURLibExit.
    if (!Create("zurhost — KESTO 插件", 980, 660))
        return false;
    SetAsMainWindow(uiThread);
    BuildWidgets();
    // The sink holds its own share of the queue and not `this`, so a report still under way keeps
    // the queue alive whatever becomes of the window.
    const std::shared_ptr<CMessageQueue> queue = m_messages;
    // Called on the plug-in's threads: nothing may be thrown back into them.
    zurbase::SetMessageViewSink([queue](const zurbase::MessageViewEntry& e) noexcept {
        try {
            queue->Push(false, Trimmed(e.message));
        } catch (...) {
        }
    });
    // After SetAsMainWindow: the plug-in's workers take the main window now.
    m_entry.ZURLibInit();
    // Set only after ZURLibInit has returned; StopPlugin relies on it to call ZURLibExit once for
    // that start, and the menu entries do nothing without it.
    m_pluginStarted = true;
    std::int32_t kind = 0;
    std::string id, description;
    m_entry.GetExtDBInfo(&kind, &id, &description);
    AddMessage("插件已启动：" + id + "（" + description + "）");
    AddMessage("采集尚未开始：点“开始采集”模拟 " + std::to_string(m_config.layout.size()) +
               " 个站的采集");
    // Not fatal: the session runs on without row counts.
    if (!m_rows.Start())
        AddMessage("行数无法统计：线程无法启动");
    GetMainWindow()->show();
    RefreshStatus();
    UpdateActions();
    return true;
}

// Each connection names the main window as its context object, so it ends with that window and the
// lambdas, which use `this`, are not called afterwards.
void CHostMainWindow::BuildWidgets() {
    QMainWindow* w = GetMainWindow();

    QMenu* file = w->menuBar()->addMenu(QStringLiteral("文件(&F)"));
    QAction* quit = file->addAction(QStringLiteral("退出(&X)"));
    QObject::connect(quit, &QAction::triggered, w, [this] { RequestClose(kExitOk); });

    QMenu* plugin = w->menuBar()->addMenu(QStringLiteral("插件(&P)"));
    m_exportAction = plugin->addAction(QStringLiteral("导出本地数据…"));
    m_settingsAction = plugin->addAction(QStringLiteral("数据库参数设置…"));
    plugin->addSeparator();
    m_infoAction = plugin->addAction(QStringLiteral("插件信息…"));
    QObject::connect(m_exportAction, &QAction::triggered, w, [this] { RunEntry(Entry::Export); });
    QObject::connect(m_settingsAction, &QAction::triggered, w,
                     [this] { RunEntry(Entry::Settings); });
    QObject::connect(m_infoAction, &QAction::triggered, w, [this] { RunEntry(Entry::Info); });

    QMenu* acquisition = w->menuBar()->addMenu(QStringLiteral("采集(&A)"));
    m_startAction = acquisition->addAction(QStringLiteral("开始采集"));
    m_stopAction = acquisition->addAction(QStringLiteral("停止采集"));
    QObject::connect(m_startAction, &QAction::triggered, w, [this] {
        std::string error;
        if (!StartAcquisition(error))
            AddMessage("采集无法开始：" + error);
    });
    QObject::connect(m_stopAction, &QAction::triggered, w, [this] { StopAcquisition(); });

    QToolBar* tools = w->addToolBar(QStringLiteral("采集"));
    tools->setMovable(false);
    // The same action objects sit in the menu and on the tool bar, so UpdateActions enables or
    // greys both places at once.
    tools->addAction(m_startAction);
    tools->addAction(m_stopAction);
    tools->addSeparator();
    tools->addAction(m_exportAction);
    tools->addAction(m_settingsAction);

    auto* central = new QWidget(w);
    auto* layout = new QVBoxLayout(central);
    auto* status = new QGroupBox(QStringLiteral("采集状态"), central);
    auto* statusLayout = new QVBoxLayout(status);
    m_acquisitionLabel = new QLabel(status);
    m_databaseLabel = new QLabel(status);
    m_databaseLabel->setWordWrap(true);
    m_stateLabel = new QLabel(status);
    m_stateLabel->setWordWrap(true);
    m_stateLabel->setObjectName(QStringLiteral("forwardState"));
    m_forwardLabel = new QLabel(status);
    m_forwardLabel->setWordWrap(true);
    m_statusFile = ReadKestoSettings(m_config.workDir).statusFile;
    statusLayout->addWidget(m_stateLabel);
    statusLayout->addWidget(m_acquisitionLabel);
    statusLayout->addWidget(m_databaseLabel);
    statusLayout->addWidget(m_forwardLabel);
    layout->addWidget(status);
    layout->addWidget(new QLabel(QStringLiteral("消息视图"), central));
    m_view = new QPlainTextEdit(central);
    m_view->setReadOnly(true);
    m_view->setMaximumBlockCount(kViewMaxLines);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(m_view, 1);
    w->setCentralWidget(central);
    w->statusBar()->showMessage(QStringLiteral("工作目录：") + Q(HomeShort(m_config.workDir)));

    auto* drain = new QTimer(w);
    QObject::connect(drain, &QTimer::timeout, w, [this] { DrainMessages(); });
    // The timers also fire inside the event loop of a modal dialog, so messages and status keep
    // moving while an entry of the plug-in is open.
    drain->start(kDrainEveryMs);
    auto* refresh = new QTimer(w);
    QObject::connect(refresh, &QTimer::timeout, w, [this] {
        RefreshStatus();
        // A signal is therefore noticed within about a second when the loop is free. Asking again
        // on later ticks is harmless, as RequestClose ignores repeated calls.
        if (StopRequested())
            RequestClose(kExitInterrupted);
    });
    refresh->start(1000);
}

QAction* CHostMainWindow::EntryAction(Entry entry) const {
    switch (entry) {
    case Entry::Export:
        return m_exportAction;
    case Entry::Settings:
        return m_settingsAction;
    case Entry::Info:
        return m_infoAction;
    }
    return nullptr;
}

// The plug-in's dialog runs its own event loop inside this call, so timers, a script or a close
// request can come in before it returns.
void CHostMainWindow::RunEntry(Entry entry) {
    if (m_closing || !m_pluginStarted)
        return;
    // Marks a call into the plug-in as being on the stack: UpdateActions greys the three entries
    // meanwhile, and CloseWhenIdle does not leave the main loop in the normal way until it is back
    // to 0.
    ++m_entryDepth;
    UpdateActions();
    switch (entry) {
    case Entry::Export:
        m_entry.OutLocalData();
        break;
    case Entry::Settings: {
        const std::string file = m_config.workDir + "/KESTO.ini";
        // The file's content before and after shows whether something was saved. A dialog that is
        // cancelled, or that writes the same text again, causes no message and no reconnection.
        const std::string before = WholeFile(file);
        m_entry.EditProperty();
        if (WholeFile(file) != before) {
            const CKestoSettings s = ReadKestoSettings(m_config.workDir);
            AddMessage("数据库参数已保存：SOURCENAME=" + s.sourceName + "，USER=" + s.userName +
                       "，PRENAME=" + s.tablePrefix + "，SAVEDATA=" + (s.saveAbnormal ? "1" : "0") +
                       "；插件的下一条语句按新参数连接");
            // Only raises a flag; the counting thread reconnects in its next round and the window
            // does not wait for it.
            m_rows.SettingsChanged();
        }
        break;
    }
    case Entry::Info:
        ShowInfo();
        break;
    }
    --m_entryDepth;
    UpdateActions();
}

void CHostMainWindow::ShowInfo() {
    std::int32_t kind = 0;
    std::string id, description;
    m_entry.GetExtDBInfo(&kind, &id, &description);
    const std::string text =
        "类型代码：" + std::to_string(kind) + "\n标识：" + id + "\n说明：" + description;
    zur::MessageBox(m_hWnd, text, "插件信息");
}

// Goes through the queue, although it is already on the user-interface thread, so that the line
// appears after the plug-in reports that were waiting.
void CHostMainWindow::AddMessage(const std::string& text) {
    m_messages->Push(true, text);
    DrainMessages();
}

void CHostMainWindow::DrainMessages() {
    for (const CMessageQueue::Line& line : m_messages->TakeAll()) {
        // The plug-in's own reports also reach the terminal, as they do for
        // the commands without a window.
        if (!line.host)
            std::fprintf(stderr, "message view: %s\n", line.text.c_str());
        // The time is that of drawing, not of arrival: normally up to 100 ms late, more when a
        // call has held the window.
        if (m_view)
            m_view->appendPlainText(
                QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss  ")) +
                (line.host ? QStringLiteral("zurhost: ") : QString()) + Q(line.text));
    }
}

void CHostMainWindow::RefreshStatus() {
    if (!m_acquisitionLabel)
        return;
    // Totals run over the whole session: with 40 batches from earlier starts and 10 from the
    // running simulator, the label shows 50.
    CAcquisitionSimulator::Stats s = m_earlier;
    if (m_acquisition) {
        const auto now = m_acquisition->GetStats();
        s.batches += now.batches;
        s.samples += now.samples;
        s.abnormal += now.abnormal;
        s.photos += now.photos;
    }
    std::size_t sensors = 0;
    for (const auto& st : m_config.layout)
        sensors += st.sensors.size();
    m_acquisitionLabel->setText(
        QStringLiteral(
            "采集%1（%2 个站，%3 个传感器，每秒一次）　已交给插件：%4 批，%5 个样本（异常 "
            "%6），%7 张照片")
            .arg(m_acquisition ? QStringLiteral("运行中") : QStringLiteral("已停止"))
            .arg(m_config.layout.size())
            .arg(sensors)
            .arg(s.batches)
            .arg(s.samples)
            .arg(s.abnormal)
            .arg(s.photos));
    const CRowWatch::Snapshot rows = m_rows.Get();
    const QString source =
        QStringLiteral("KESTO 数据库（数据源 %1）：")
            .arg(rows.sourceName.empty() ? QStringLiteral("—") : Q(rows.sourceName));
    // Neither connected nor an error means that the first round has not been published yet. The
    // arguments are filled into the second literal before it is joined to `source`, so a percent
    // sign in the source's name is not taken for a placeholder.
    if (rows.connected)
        m_databaseLabel->setText(source + QStringLiteral("RTSQ %1 行，CAMIMGS %2 行")
                                              .arg(CountText(rows.rtsq), CountText(rows.camimgs)));
    else if (rows.error.empty())
        m_databaseLabel->setText(source + QStringLiteral("正在连接…"));
    else
        m_databaseLabel->setText(source + QStringLiteral("未连接（") + Q(rows.error) +
                                 QStringLiteral("）"));
    // One reading of the file feeds both labels, so the colour and the counters belong together.
    const CForwardStatus forward = ReadForwardStatusFile(m_statusFile);
    m_forwardLabel->setText(QString::fromStdString(ForwardStatusLine(forward)));
    const CForwardState state = ForwardStateOf(forward);
    const char* style = "";
    switch (state.level) {
    case CForwardState::Level::Ok:
        style = "color: #1b5e20; background: #e8f5e9;";
        break;
    case CForwardState::Level::Warning:
        style = "color: #5d4000; background: #fff3c4;";
        break;
    case CForwardState::Level::Bad:
        style = "color: #ffffff; background: #b71c1c;";
        break;
    }
    // Sets the complete style each time, so nothing of the previous level's colours remains.
    m_stateLabel->setStyleSheet(QString::fromLatin1(style) +
                                QStringLiteral(" font-weight: bold; padding: 4px;"));
    m_stateLabel->setText(QString::fromStdString(state.text));
}

// Taken from the label itself, so a waiting script compares what is on the screen, which changes
// only when RefreshStatus runs. Empty before the widgets exist.
std::string CHostMainWindow::ForwardStateText() const {
    return m_stateLabel ? m_stateLabel->text().toStdString() : std::string();
}

bool CHostMainWindow::StartAcquisition(std::string& error) {
    if (m_acquisition) {
        error = "the acquisition is already running";
        return false;
    }
    if (!m_pluginStarted || m_closing) {
        error = "the host is closing";
        return false;
    }
    // A simulator runs once: each start has one of its own.
    m_acquisition = std::make_unique<CAcquisitionSimulator>(m_entry, m_config.layout, m_check);
    if (!m_acquisition->Start()) {
        // An object left here would make AcquisitionRunning report true and block the next start.
        m_acquisition.reset();
        error = "the acquisition thread cannot be started";
        return false;
    }
    AddMessage("采集开始：每秒每站一批，每 " +
               std::to_string(CAcquisitionSimulator::kPhotoEverySeconds) + " 秒一张照片");
    UpdateActions();
    RefreshStatus();
    return true;
}

void CHostMainWindow::StopAcquisition() {
    if (!m_acquisition)
        return;
    // Stopped before its counts are read, so that the last batches are in the sum.
    m_acquisition->Stop();
    const auto s = m_acquisition->GetStats();
    m_earlier.batches += s.batches;
    m_earlier.samples += s.samples;
    m_earlier.abnormal += s.abnormal;
    m_earlier.photos += s.photos;
    // Must go before RefreshStatus, which would otherwise count this run twice: once in m_earlier
    // and once from the live simulator.
    m_acquisition.reset();
    AddMessage("采集停止：这次交给插件 " + std::to_string(s.batches) + " 批，" +
               std::to_string(s.samples) + " 个样本，" + std::to_string(s.photos) + " 张照片");
    UpdateActions();
    RefreshStatus();
}

void CHostMainWindow::UpdateActions() {
    if (!m_startAction)
        return;
    const bool usable = m_pluginStarted && !m_closing;
    m_startAction->setEnabled(usable && !m_acquisition);
    // Does not depend on `usable`: a running acquisition can be stopped even while the session is
    // closing.
    m_stopAction->setEnabled(m_acquisition != nullptr);
    for (QAction* a : {m_exportAction, m_settingsAction, m_infoAction})
        a->setEnabled(usable && m_entryDepth == 0);
}

void CHostMainWindow::RequestClose(int exitCode) {
    // The first request decides the exit code. If a script has asked for the end with its own
    // code, a signal arriving later does not replace it.
    if (m_closing)
        return;
    m_closing = true;
    m_exitCode = exitCode;
    m_closeTicks = 0;
    UpdateActions();
    CloseWhenIdle();
}

void CHostMainWindow::CloseWhenIdle() {
    // One window a step: each close ends a modal loop further up the stack,
    // which must unwind before the next one can.
    if (zur::FindOpenMessageBox(nullptr)) {
        zur::EndOpenMessageBox();
    } else if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
    } else if (m_entryDepth == 0) {
        // Reached only with no message box, no modal window and no plug-in call left on the stack;
        // exec in RunGui then returns m_exitCode. When a call is still unwinding, no branch
        // applies and the step merely waits.
        GetMainWindow()->hide();
        QCoreApplication::exit(m_exitCode);
        return;
    }
    if (++m_closeTicks > kCloseGiveUpSteps) {
        std::fprintf(stderr, "zurhost --gui: a dialog does not close; ending all the same\n");
        QCoreApplication::exit(m_exitCode);
        return;
    }
    // A timer rather than a loop: the function has to return so that the dialog just closed can
    // leave its own event loop.
    QTimer::singleShot(kCloseStepMs, GetMainWindow(), [this] { CloseWhenIdle(); });
}

void CHostMainWindow::StopPlugin() {
    if (!m_pluginStarted)
        return;
    // The simulator calls into the plug-in, so it ends before ZURLibExit. The sink stays attached
    // during that call, so reports made while the plug-in shuts down still reach the queue.
    StopAcquisition();
    m_entry.ZURLibExit();
    m_pluginStarted = false;
    zurbase::SetMessageViewSink(nullptr);
    m_rows.Stop();
    // The event loop may have ended, and the timer with it, so the last lines are shown and
    // printed here.
    DrainMessages();
}

zur::LRESULT CHostMainWindow::WindowProc(std::uint32_t message, zur::WPARAM wParam,
                                         zur::LPARAM lParam) {
    // The close box ends the session the orderly way, not by destroying the
    // window under a running plug-in.
    if (message == zur::WM_CLOSE) {
        // Returning without the base class keeps the window in place until CloseWhenIdle has dealt
        // with open dialogs. The code passed is 0 unless an earlier request has set another, and
        // in that case this call is ignored.
        RequestClose(m_exitCode);
        return 0;
    }
    return CMainWindow::WindowProc(message, wParam, lParam);
}

} // namespace zurhost
