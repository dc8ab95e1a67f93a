// The windowed host: a main window with the message view, the acquisition
// status and the menu entries that call the plug-in's dialogs, running the
// demonstration's acquisition in the background.
#pragma once

#include "platform/core/sync.h"
#include "platform/ui/main_window.h"
#include "platform/ui/wnd.h"
#include "zurhost/acquisition.h"
#include "zurhost/demo_data.h"
#include "zurhost/kesto_db.h"
#include "zurhost/plugin_loader.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QAction;
class QLabel;
class QPlainTextEdit;

namespace zurhost {

// Counts the rows of RTSQ and CAMIMGS once a second on a thread of its own,
// so that a data source that takes its whole login time-out to fail never
// freezes the window.
class CRowWatch {
public:
    struct Snapshot {
        std::string sourceName;
        bool connected = false;
        std::string error; // why it is not connected
        std::optional<long long> rtsq, camimgs;
    };

    CRowWatch(std::string dir, int loginTimeout);
    ~CRowWatch();
    CRowWatch(const CRowWatch&) = delete;
    CRowWatch& operator=(const CRowWatch&) = delete;

    bool Start();
    void Stop();
    // The settings file may name another source now: read it again.
    void SettingsChanged() { m_reread = true; }
    Snapshot Get() const;

private:
    void Run() noexcept;
    void Publish(const Snapshot& s);

    const std::string m_dir;
    const int m_loginTimeout;
    zur::CEvent m_stop{true, false};
    std::atomic<bool> m_reread{true};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Snapshot m_last;
};

// ReportMsg arrives on the plug-in's threads, which must never wait for the
// window: lines are queued here and taken on the user-interface thread.
class CMessageQueue {
public:
    struct Line {
        bool host; // the host's own, not a ReportMsg of the plug-in
        std::string text;
    };
    void Push(bool host, std::string text);
    std::vector<Line> TakeAll();

private:
    std::mutex m_mutex;
    std::deque<Line> m_lines;
};

struct CGuiConfig {
    std::string workDir;
    int loginTimeout = 5;
    std::vector<CDemoStation> layout;
    bool saveAbnormal = false;
};

class CHostMainWindow : public zur::CMainWindow {
public:
    enum class Entry { Export, Settings, Info };

    CHostMainWindow(const PluginEntryPoints& entry, CGuiConfig config);
    ~CHostMainWindow() override;

    // Makes the window the main window of `uiThread` (the calling thread),
    // shows it and starts the plug-in, which takes the main window for its
    // workers. False when the window could not be made.
    bool Open(zur::CWinThread& uiThread);

    // The menu entry's action, for operator scripts; null for none.
    QAction* EntryAction(Entry entry) const;
    bool StartAcquisition(std::string& error);
    void StopAcquisition();
    bool AcquisitionRunning() const { return m_acquisition != nullptr; }
    // The forwarding state as the status area shows it now (UTF-8).
    std::string ForwardStateText() const;

    // A line of the host's own in the message view.
    void AddMessage(const std::string& text);
    // Ends the session: open dialogs and message boxes are cancelled first,
    // as an operator would close them, then the plug-in is stopped and the
    // window closed. The application's exit code is `exitCode`.
    void RequestClose(int exitCode);
    int ExitCode() const { return m_exitCode; }
    // Acquisition stopped, ZURLibExit called, message view detached. Runs
    // once; the window itself stays until destroyed.
    void StopPlugin();

    zur::LRESULT WindowProc(std::uint32_t message, zur::WPARAM wParam, zur::LPARAM lParam) override;

private:
    void BuildWidgets();
    void RunEntry(Entry entry);
    void ShowInfo();
    void DrainMessages();
    void RefreshStatus();
    void CloseWhenIdle();
    void UpdateActions();

    const PluginEntryPoints& m_entry;
    CGuiConfig m_config;
    std::shared_ptr<CMessageQueue> m_messages = std::make_shared<CMessageQueue>();
    CWrittenCheck m_check;
    std::unique_ptr<CAcquisitionSimulator> m_acquisition;
    // What the simulators of earlier starts handed over.
    CAcquisitionSimulator::Stats m_earlier;
    CRowWatch m_rows;
    bool m_pluginStarted = false;
    bool m_closing = false;
    int m_exitCode = 0;
    int m_entryDepth = 0;
    int m_closeTicks = 0;

    // Children of the main window, gone with it, like its timers.
    QPlainTextEdit* m_view = nullptr;
    QLabel* m_acquisitionLabel = nullptr;
    QLabel* m_databaseLabel = nullptr;
    // The plug-in's status file: its counters, read once a second.
    QLabel* m_forwardLabel = nullptr;
    // Above the counters, in the colour of its level: what a person must
    // see at a glance (an outage, samples waiting in the spool, drops).
    QLabel* m_stateLabel = nullptr;
    std::string m_statusFile;
    QAction* m_exportAction = nullptr;
    QAction* m_settingsAction = nullptr;
    QAction* m_infoAction = nullptr;
    QAction* m_startAction = nullptr;
    QAction* m_stopAction = nullptr;
};

} // namespace zurhost
