// Operator scripts for the windowed host: one step a line, run from the
// event loop so that steps reach into the modal loops of the plug-in's
// dialogs the way an operator's clicks do.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zur {
class CDialog;
}

namespace zurhost {

class CHostMainWindow;

struct CScriptStep {
    enum class Kind {
        Menu,          // menu export|settings|info
        Set,           // set ID VALUE
        Check,         // check ROW-TEXT 0|1
        Press,         // press ID
        WaitOpen,      // wait-open TEMPLATE [MS]
        WaitClose,     // wait-close TEMPLATE [MS]
        Answer,        // answer [MS]
        ExpectMessage, // expect-message TEXT
        Acquisition,   // acquisition start|stop
        Sleep,         // sleep MS
        Screenshot,    // screenshot FILE [main|screen|TEMPLATE]
        WaitState,     // wait-state MS TEXT: the forwarding state shows TEXT
    };
    Kind kind = Kind::Sleep;
    int line = 0;
    std::string text;   // the line as written, trimmed
    std::string value;  // menu entry, set value, row text, message, file
    std::string target; // screenshot: what to take
    int number = 0;     // control or template id, or milliseconds
    int timeoutMs = 0;
};

constexpr int kDefaultWaitMs = 10000;
constexpr int kDefaultAnswerMs = 5000;

// The steps of `text`; false with "NAME:LINE: what is wrong" in `error`.
bool ParseScript(const std::string& name, const std::string& text, std::vector<CScriptStep>& steps,
                 std::string& error);

// Runs the steps one by one and closes the window at the end: exit code 0
// when every step was done, kExitScriptFailed at the first one that was not.
//
// A step starts when the step before it has done its part (for a step that
// opens a modal window: when it asked for it), and its time limit runs from
// then by the wall clock. The steps run on the user-interface thread, so one
// that the thread reaches only after its limit (a statement of the plug-in's
// held it) fails and says for how long the thread was blocked, whatever it
// finds then. Each step's line ends with the time it took.
class CScriptRunner {
public:
    CScriptRunner(CHostMainWindow& window, std::string name, std::vector<CScriptStep> steps,
                  std::string baseDir);
    CScriptRunner(const CScriptRunner&) = delete;
    CScriptRunner& operator=(const CScriptRunner&) = delete;
    // Arms the first step; the event loop runs them.
    void Start();

private:
    // What a step does once it has been found possible: said first, so that
    // the lines of the steps run inside a modal loop it opens come after it.
    struct CAction {
        std::string say;
        std::function<bool(std::string& error)> act;
    };

    // The step runs `delayMs` from now, which is its start.
    void Arm(std::size_t index, int delayMs);
    void Run(std::size_t index, long long start);
    // Steps that act at once: false with `error` when one cannot be done.
    bool Prepare(const CScriptStep& step, CAction& action, std::string& error);
    bool PrepareMenu(const CScriptStep& step, CAction& action, std::string& error);
    bool PreparePress(const CScriptStep& step, CAction& action, std::string& error);
    // One look of a waiting step; `due` is when this look was meant to be.
    void Poll(std::size_t index, long long due);
    void Say(const CScriptStep& step, const std::string& result);
    // The step as its lines show it: a set step's value only as its control
    // shows it.
    const std::string& Shown(const CScriptStep& step) const;
    void Fail(const CScriptStep* step, const std::string& error);
    void Finish();

    zur::CDialog* CurrentDialog(std::string& error) const;
    bool SetControl(const CScriptStep& step, std::string& result, std::string& error);
    bool CheckRow(const CScriptStep& step, std::string& result, std::string& error);
    bool Screenshot(const CScriptStep& step, std::string& result, std::string& error);

    CHostMainWindow& m_window;
    std::string m_name;
    std::vector<CScriptStep> m_steps;
    std::string m_baseDir;
    // Templates that wait-open found open, newest last: the dialog the steps
    // act on is the newest of them still open.
    std::vector<int> m_dialogs;
    // The running step's start, and its line where that differs from the
    // script's text.
    long long m_stepStart = 0;
    const CScriptStep* m_shownStep = nullptr;
    std::string m_shownText;
    bool m_over = false;
};

} // namespace zurhost
