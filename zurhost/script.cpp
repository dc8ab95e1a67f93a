/*
 * Turns a script's text into a list of steps and plays them against the running main window, on
 * the user-interface thread, by way of Qt timers. ParseScript reads the text before anything runs;
 * Start then arms step 0, and Arm calls Run for one index at a time. Steps that act go through
 * Prepare, steps that wait go through Poll, and the following index is armed from there on. A
 * wait-open step records its dialog in m_dialogs, where press, set and check look for the one to
 * act on. The run ends through Finish or Fail: m_over then stops the timers still pending, and the
 * window is asked to close with the exit code.
 */
#include "zurhost/script.h"

#include "platform/core/resource.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "zurhost/command.h"
#include "zurhost/gui_window.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string_view>

namespace zurhost {

namespace {

// The pause between two looks of a waiting step. A box or dialog that opens and closes again
// within one pause can go unseen.
constexpr int kPollMs = 20;
// A look that comes this much later than it was due found the thread busy
// with something else; less is the event loop's ordinary slack.
constexpr long long kBlockedMs = 100;
// One hour, 3,600,000 ms: the upper limit for time-outs and sleeps, well within the int that the
// timers take.
constexpr int kMaxMs = 3600 * 1000;
// Used for the message about an unknown step. It is not tied to the branches of ParseScript, so a
// new step word has to be added in both places.
constexpr const char* kSteps = "menu, set, check, press, wait-open, wait-close, answer, "
                               "expect-message, acquisition, sleep, screenshot, wait-state";

// The carriage return is in the set, so that a script with CRLF line ends parses like one with LF:
// getline removes only the line feed.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    // A character other than a blank exists here, so find_last_not_of cannot come back
    // empty-handed; the + 1 makes the length include that last character.
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The first word of `s` and the rest, trimmed.
std::pair<std::string, std::string> SplitWord(const std::string& s) {
    // Expects `s` to be trimmed at the front, since a leading blank would give an empty first
    // word. Blanks inside the rest stay: "1001 a  b" gives "1001" and "a  b".
    const auto end = s.find_first_of(" \t");
    if (end == std::string::npos)
        return {s, {}};
    return {s.substr(0, end), Trim(s.substr(end))};
}

// Runs of blanks collapse here, so this serves for counting and reading single arguments; a value
// that may hold blanks is cut from the untouched rest of the line instead.
std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Digits only: a script has no signed values.
bool ParseNumber(std::string_view s, int min, int max, int& out) {
    // An empty string has no character outside the digits and passes this first test, so it is
    // left to ParseWholeNumber to judge.
    return s.find_first_not_of("0123456789") == std::string_view::npos &&
           ParseWholeNumber(s, min, max, out);
}

// Taken from the steady clock, so that setting the system time during a run neither stretches nor
// cuts a time-out. The number means something only as a difference to another NowMs().
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// On one line, whatever the text holds: a message box may say several lines.
std::string Quoted(const std::string& s) {
    // A box saying "a", CR, LF, "b" comes out as "a\nb" with a visible backslash and n. An
    // expect-message step turns these two characters back into a line break, so the printed text
    // can be copied into a script.
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out + "\"";
}

std::string Text(const QString& s) {
    return s.toStdString();
}

// "YYYY-MM-DD HH:MM", nothing else; a day the calendar lacks is refused.
bool ParsePickerTime(const std::string& s, zur::CDateTime& time) {
    // Length and separators come first, so that the fixed offsets below stay inside the string:
    // year at 0, month at 5, day at 8, hour at 11, minute at 14.
    if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':')
        return false;
    const std::string_view v(s);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    if (!ParseNumber(v.substr(0, 4), 0, 9999, y) || !ParseNumber(v.substr(5, 2), 0, 99, mo) ||
        !ParseNumber(v.substr(8, 2), 0, 99, d) || !ParseNumber(v.substr(11, 2), 0, 99, h) ||
        !ParseNumber(v.substr(14, 2), 0, 99, mi))
        return false;
    time = zur::CDateTime::FromParts(y, mo, d, h, mi, 0);
    // Formatting the result and comparing it with the input is what refuses a shifted date:
    // whatever FromParts makes of 2023-02-30, it has to read back as exactly that text to be
    // accepted.
    return time.IsValid() && time.Format("%Y-%m-%d %H:%M") == s;
}

// A set step's line before its control is known: the value may be meant for
// a masked box, so only its length shows.
std::string WithheldSetLine(const std::string& control, const std::string& value) {
    if (value.empty())
        return "set " + control;
    // Counted in QString units, not in bytes of UTF-8: two Chinese characters give 2, not 6.
    // SetControl counts the same way, so the two figures can be compared.
    return "set " + control + " (" + std::to_string(QString::fromStdString(value).size()) +
           " characters, not shown)";
}

std::string DialogName(zur::CDialog& dlg) {
    return "dialog " + std::to_string(dlg.GetTemplateId()) + " (" + Quoted(dlg.GetWindowText()) +
           ")";
}

} // namespace

// Stops at the first bad line. Steps are appended to `steps`, which is not cleared, so after false
// it still holds those from the lines before the error. The branches report a mistake by filling
// `why`, which is looked at once, after the last branch.
bool ParseScript(const std::string& name, const std::string& text, std::vector<CScriptStep>& steps,
                 std::string& error) {
    std::istringstream in(text);
    std::string raw;
    for (int line = 1; std::getline(in, raw); ++line) {
        const std::string trimmed = Trim(raw);
        // A # starts a comment only at the beginning of a line; further on it belongs to the
        // step's value. Skipped lines still count, because the loop header advances `line`.
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        const auto [word, rest] = SplitWord(trimmed);
        const std::vector<std::string> args = Words(rest);
        CScriptStep step;
        step.line = line;
        step.text = trimmed;
        std::string why;
        // Reads a time-out that may stand at index `at` and must be the last argument. For
        // "wait-open 130 5000", `at` is 1 and there are 2 arguments, so 5000 is parsed; with 1
        // argument the fallback stands, with 3 the line is refused.
        const auto optionalMs = [&](std::size_t at, int fallback) {
            step.timeoutMs = fallback;
            if (args.size() > at + 1)
                why = "too many arguments";
            else if (args.size() == at + 1 && !ParseNumber(args[at], 1, kMaxMs, step.timeoutMs))
                why = "the time-out is a number of milliseconds from 1 to " +
                      std::to_string(kMaxMs) + ", not " + Quoted(args[at]);
        };
        // Leaves the id in step.number. A caller has to test `why` before it looks at further
        // arguments, or a second message would replace this one.
        const auto id = [&](const char* what) {
            if (args.empty() || !ParseNumber(args[0], 1, 65535, step.number))
                why = std::string("needs a ") + what + " id (1 to 65535) first";
        };
        if (word == "menu") {
            step.kind = CScriptStep::Kind::Menu;
            step.value = rest;
            // The whole rest is compared, not its first word, so "menu export now" is refused as
            // well.
            if (rest != "export" && rest != "settings" && rest != "info")
                why = "takes export, settings or info";
        } else if (word == "set") {
            step.kind = CScriptStep::Kind::Set;
            id("control");
            // The rest after the id as it stands, inner blanks included. It may be empty: a set
            // step without a value empties an edit.
            if (why.empty())
                step.value = SplitWord(rest).second;
        } else if (word == "check") {
            step.kind = CScriptStep::Kind::Check;
            const auto at = rest.find_last_of(" \t");
            const std::string state = at == std::string::npos ? rest : rest.substr(at + 1);
            step.value = at == std::string::npos ? std::string() : Trim(rest.substr(0, at));
            if (step.value.empty() || (state != "0" && state != "1"))
                why = "takes the row's text and 0 or 1";
            else
                step.number = state == "1" ? 1 : 0;
        } else if (word == "press") {
            step.kind = CScriptStep::Kind::Press;
            id("control");
            if (why.empty() && args.size() > 1)
                why = "takes one control id";
        } else if (word == "wait-open" || word == "wait-close") {
            step.kind =
                word == "wait-open" ? CScriptStep::Kind::WaitOpen : CScriptStep::Kind::WaitClose;
            id("template");
            if (why.empty())
                optionalMs(1, kDefaultWaitMs);
        } else if (word == "answer") {
            step.kind = CScriptStep::Kind::Answer;
            optionalMs(0, kDefaultAnswerMs);
        } else if (word == "expect-message") {
            step.kind = CScriptStep::Kind::ExpectMessage;
            // Written as the step prints it: \n between the lines of the box.
            for (std::size_t at = 0; at < rest.size(); ++at) {
                // Only a backslash followed by n is turned into a line break, and the extra ++at
                // skips the n. Any other backslash, also one at the very end, is kept as it is.
                if (rest[at] == '\\' && at + 1 < rest.size() && rest[at + 1] == 'n') {
                    step.value += '\n';
                    ++at;
                } else {
                    step.value += rest[at];
                }
            }
            // The rest of the line is all message text, which leaves no place for a time-out of
            // its own; the step uses the default.
            step.timeoutMs = kDefaultAnswerMs;
            if (rest.empty())
                why = "takes the text the message box must show";
        } else if (word == "wait-state") {
            step.kind = CScriptStep::Kind::WaitState;
            // Here the time-out comes first and is required, because the text after it may hold
            // blanks and digits: in "wait-state 5000 sent 12", 12 belongs to the text.
            step.value = Trim(SplitWord(rest).second);
            if (args.empty() || !ParseNumber(args[0], 1, kMaxMs, step.timeoutMs) ||
                step.value.empty())
                why = "takes a time-out in milliseconds and the text the forwarding state must "
                      "show";
        } else if (word == "acquisition") {
            step.kind = CScriptStep::Kind::Acquisition;
            step.value = rest;
            if (rest != "start" && rest != "stop")
                why = "takes start or stop";
        } else if (word == "sleep") {
            step.kind = CScriptStep::Kind::Sleep;
            if (args.size() != 1 || !ParseNumber(args[0], 0, kMaxMs, step.number))
                why = "takes a number of milliseconds from 0 to " + std::to_string(kMaxMs);
        } else if (word == "screenshot") {
            step.kind = CScriptStep::Kind::Screenshot;
            // Stays 0 for main, screen and no target at all. Screenshot relies on that: a number
            // above 0 means a dialog's template id.
            int templateId = 0;
            if (args.empty() || args.size() > 2)
                why = "takes a file and optionally main, screen or a template id";
            else if (args.size() == 2 && args[1] != "main" && args[1] != "screen" &&
                     !ParseNumber(args[1], 1, 65535, templateId))
                why = "takes main, screen or a template id after the file, not " + Quoted(args[1]);
            if (why.empty()) {
                step.value = args[0];
                step.target = args.size() == 2 ? args[1] : std::string();
                step.number = templateId;
            }
        } else {
            why = "unknown step " + Quoted(word) + " (steps: " + kSteps + ")";
        }
        if (!why.empty()) {
            // A failed set line is printed without its value, as the value may be meant for a
            // masked box. When there is a second word there is a first one too, so args[0] exists
            // wherever it is used here.
            const std::string value = SplitWord(rest).second;
            const std::string shown = step.kind == CScriptStep::Kind::Set && !value.empty()
                                          ? WithheldSetLine(args[0], value)
                                          : trimmed;
            error = name + ":" + std::to_string(line) + ": " + shown + ": " + why;
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

// Only takes over its arguments; nothing happens before Start. The timer callbacks keep `this`, so
// the runner has to live as long as the main window can still deliver them.
CScriptRunner::CScriptRunner(CHostMainWindow& window, std::string name,
                             std::vector<CScriptStep> steps, std::string baseDir)
    : m_window(window), m_name(std::move(name)), m_steps(std::move(steps)),
      m_baseDir(std::move(baseDir)) {}

void CScriptRunner::Start() {
    // The first step runs once the event loop gets to the timer, not inside this call. A script
    // without steps goes straight to Finish.
    Arm(0, 0);
}

void CScriptRunner::Arm(std::size_t index, int delayMs) {
    // The moment the step is due, not the one it runs at. If the thread is busy for 300 ms after
    // the timer was armed, those 300 ms count as part of the step's time, which is how Poll can
    // notice the block.
    const long long start = NowMs() + delayMs;
    // Timers belong to the main window: none fires once it is gone.
    QTimer::singleShot(delayMs, m_window.GetMainWindow(),
                       [this, index, start] { Run(index, start); });
}

const std::string& CScriptRunner::Shown(const CScriptStep& step) const {
    // Compared by address: the replacement text belongs to one element of m_steps, whose elements
    // stay in place while the script runs. Any other step shows its line as written.
    return m_shownStep == &step ? m_shownText : step.text;
}

void CScriptRunner::Say(const CScriptStep& step, const std::string& result) {
    std::printf("%s:%d: %s%s%s [%lld ms]\n", m_name.c_str(), step.line, Shown(step).c_str(),
                result.empty() ? "" : " -> ", result.c_str(), NowMs() - m_stepStart);
    // Output to a pipe or a file is buffered in blocks; without the flush, the lines before a hang
    // would be lost and the order against stderr would be wrong.
    std::fflush(stdout);
}

void CScriptRunner::Fail(const CScriptStep* step, const std::string& error) {
    if (m_over)
        return;
    // Set before the close is requested, so that the step already armed and any later failure find
    // the run over and do nothing. The first error is thus the one reported.
    m_over = true;
    if (step)
        std::fprintf(stderr, "zurhost --gui: %s:%d: %s: %s [%lld ms]\n", m_name.c_str(), step->line,
                     Shown(*step).c_str(), error.c_str(), NowMs() - m_stepStart);
    else
        std::fprintf(stderr, "zurhost --gui: %s: %s\n", m_name.c_str(), error.c_str());
    m_window.RequestClose(kExitScriptFailed);
}

void CScriptRunner::Finish() {
    std::string text;
    // The message box is looked for before modal windows in general, so that it gets its own hint
    // about the missing answer step. Either one left open makes the script fail, even if its last
    // step succeeded.
    if (zur::FindOpenMessageBox(&text)) {
        Fail(nullptr, "the script ended with a message box open (" + Quoted(text) +
                          "): an answer step is missing");
        return;
    }
    if (QWidget* modal = QApplication::activeModalWidget()) {
        Fail(nullptr, "the script ended with a dialog open (" + Quoted(Text(modal->windowTitle())) +
                          "): press one of its buttons before the end");
        return;
    }
    m_over = true;
    std::printf("%s: %zu steps done\n", m_name.c_str(), m_steps.size());
    std::fflush(stdout);
    m_window.RequestClose(0);
}

void CScriptRunner::Run(std::size_t index, long long start) {
    if (m_over)
        return;
    if (index >= m_steps.size()) {
        Finish();
        return;
    }
    const CScriptStep& step = m_steps[index];
    m_stepStart = start;
    // Forgets the replacement text of the step before; a set step puts its own in below.
    m_shownStep = nullptr;
    using Kind = CScriptStep::Kind;
    switch (step.kind) {
    case Kind::WaitOpen:
    case Kind::WaitClose:
    case Kind::Answer:
    case Kind::ExpectMessage:
    case Kind::WaitState:
        // The next step is not armed here: Poll does that once it has found what it waits for.
        // Calling it directly gives one look at once, before any pause.
        Poll(index, start);
        return;
    case Kind::Sleep:
        // Said when it is over, with the time it took.
        QTimer::singleShot(step.number, m_window.GetMainWindow(), [this, index] {
            if (m_over)
                return;
            Say(m_steps[index], {});
            Arm(index + 1, 0);
        });
        return;
    case Kind::Set:
        // Until its control says otherwise, the value may be a password.
        m_shownStep = &step;
        m_shownText = WithheldSetLine(std::to_string(step.number), step.value);
        break;
    default:
        break;
    }
    // Armed before the step runs: a step that opens a modal window returns
    // only when the window closes, and the steps after it must run inside.
    Arm(index + 1, 0);
    CAction action;
    std::string error;
    // Split in two so that the step's line is printed before its act, which may not return until a
    // dialog closes; otherwise the lines of the steps inside would come first. If this fails, the
    // next step is already armed, but Fail sets m_over and Run returns at once.
    if (!Prepare(step, action, error)) {
        Fail(&step, error);
        return;
    }
    Say(step, action.say);
    if (action.act && !action.act(error))
        Fail(&step, error);
}

// Menu, press and acquisition steps are only checked here and leave their work in action.act. Set,
// check and screenshot steps do theirs at once and leave action.act empty, so Run has nothing more
// to call. On false, `error` says why.
bool CScriptRunner::Prepare(const CScriptStep& step, CAction& action, std::string& error) {
    using Kind = CScriptStep::Kind;
    switch (step.kind) {
    case Kind::Menu:
        return PrepareMenu(step, action, error);
    case Kind::Press:
        return PreparePress(step, action, error);
    case Kind::Acquisition:
        if (step.value == "start") {
            action.say = "starting";
            action.act = [this](std::string& why) { return m_window.StartAcquisition(why); };
            return true;
        }
        if (!m_window.AcquisitionRunning()) {
            error = "the acquisition is not running";
            return false;
        }
        action.say = "stopping";
        action.act = [this](std::string&) {
            m_window.StopAcquisition();
            return true;
        };
        return true;
    // These open nothing: done at once, then said.
    case Kind::Set:
        return SetControl(step, action.say, error);
    case Kind::Check:
        return CheckRow(step, action.say, error);
    case Kind::Screenshot:
        return Screenshot(step, action.say, error);
    default:
        error = "not a step that acts at once";
        return false;
    }
}

bool CScriptRunner::PrepareMenu(const CScriptStep& step, CAction& action, std::string& error) {
    const auto entry = step.value == "export"     ? CHostMainWindow::Entry::Export
                       : step.value == "settings" ? CHostMainWindow::Entry::Settings
                                                  : CHostMainWindow::Entry::Info;
    QAction* menu = m_window.EntryAction(entry);
    const std::string label = menu ? Text(menu->text()) : step.value;
    // trigger() would run the entry even while a modal window blocks the menu for an operator, so
    // the script has to refuse this itself.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        error = "a modal window is open (" + Quoted(Text(modal->windowTitle())) +
                "): the menu cannot be reached";
        return false;
    }
    if (!menu || !menu->isEnabled()) {
        error = "the menu entry " + Quoted(label) + " is disabled";
        return false;
    }
    action.say = Quoted(label);
    action.act = [menu](std::string&) {
        menu->trigger();
        return true;
    };
    return true;
}

bool CScriptRunner::PreparePress(const CScriptStep& step, CAction& action, std::string& error) {
    zur::CDialog* dlg = CurrentDialog(error);
    if (!dlg)
        return false;
    zur::CWnd* control = dlg->GetDlgItem(step.number);
    auto* button = control ? qobject_cast<QAbstractButton*>(control->GetWidget()) : nullptr;
    // A control that is missing and one that is no button both leave `button` null; asking for the
    // control first keeps the two messages apart.
    if (!control) {
        error = DialogName(*dlg) + " has no control " + std::to_string(step.number);
        return false;
    }
    if (!button) {
        error =
            "control " + std::to_string(step.number) + " of " + DialogName(*dlg) + " is no button";
        return false;
    }
    // Qt's click() does nothing on a disabled button and works on a hidden one. Both are refused,
    // so that a press step means a click the operator could have made.
    if (!button->isVisible() || !button->isEnabled()) {
        error = "button " + Quoted(Text(button->text())) + " of " + DialogName(*dlg) +
                " cannot be pressed (hidden or disabled)";
        return false;
    }
    // Put together before the click, which may close the dialog that the names are taken from.
    action.say = "clicks " + Quoted(Text(button->text())) + " in " + DialogName(*dlg);
    // Holding the bare pointer works because Run calls the act right after printing the line, with
    // no return to the event loop between.
    action.act = [button](std::string&) {
        button->click();
        return true;
    };
    return true;
}

// One look for what the step waits for; `due` is when this look should have happened. While a step
// is polled no later one is armed, so m_stepStart keeps its start throughout.
void CScriptRunner::Poll(std::size_t index, long long due) {
    if (m_over)
        return;
    const CScriptStep& step = m_steps[index];
    using Kind = CScriptStep::Kind;
    const long long now = NowMs();
    const long long deadline = m_stepStart + step.timeoutMs;
    // With a limit of 5000 ms, a look due at 4990 and made at 5005 is 15 ms late and still counts.
    // One due at 4000 and made at 6000 is 2000 ms late and does not: `found` then only adds to the
    // error.
    const long long late = now - due;
    // What was found counts only when the thread was free to look in time:
    // after a block past the limit, the step cannot tell when it happened.
    const bool inTime = now <= deadline || late < kBlockedMs;
    std::string found; // what the look found, for a step that came too late
    switch (step.kind) {
    case Kind::WaitOpen: {
        const auto open = zur::FindOpenDialogs(step.number);
        // A dialog that exists but is not shown yet does not count as open; the step goes on
        // polling.
        if (!open.empty() && open.back()->IsWindowVisible()) {
            if (inTime) {
                // Moves the id to the end without leaving a duplicate: {130, 140} becomes {140,
                // 130} after another wait-open 130. CurrentDialog searches from the end, so the
                // dialog waited for last comes first.
                std::erase(m_dialogs, step.number);
                m_dialogs.push_back(step.number);
                Say(step, "open: " + Quoted(open.back()->GetWindowText()));
                Arm(index + 1, 0);
                return;
            }
            found = "dialog " + std::to_string(step.number) + " was open after it";
        }
        break;
    }
    case Kind::WaitState: {
        const std::string shown = m_window.ForwardStateText();
        // A part of the state's text is enough, in exact case, unlike expect-message, which
        // compares the whole text.
        if (shown.find(step.value) != std::string::npos) {
            if (inTime) {
                Say(step, "shown: " + Quoted(shown));
                Arm(index + 1, 0);
                return;
            }
            found = "the state showed it after it";
        }
        break;
    }
    case Kind::WaitClose:
        // Asks only whether such a dialog is open now, so the step also succeeds at once for one
        // that was not opened at all.
        if (zur::FindOpenDialogs(step.number).empty()) {
            if (inTime) {
                Say(step, "closed");
                Arm(index + 1, 0);
                return;
            }
            found = "dialog " + std::to_string(step.number) + " was closed after it";
        }
        break;
    default: {
        std::string text;
        if (zur::FindOpenMessageBox(&text)) {
            if (!inTime) {
                found = "a message box was open after it (" + Quoted(text) + ")";
                break;
            }
            // Answered before anything is judged: a wrong text fails the
            // script, but leaves no box behind for the close to deal with.
            zur::EndOpenMessageBox();
            Say(step, "answered " + Quoted(text));
            // An answer step takes whatever the box says; only expect-message compares, over the
            // full text and including line breaks.
            if (step.kind == Kind::ExpectMessage && text != step.value) {
                Fail(&step, "the message box said " + Quoted(text) + ", not " + Quoted(step.value));
                return;
            }
            Arm(index + 1, 0);
            return;
        }
        break;
    }
    }
    // Checked after the look, so that even a step whose time ran out before its first look has
    // looked once and can say what it found.
    if (now > deadline) {
        const std::string limit = std::to_string(step.timeoutMs) + " ms";
        const std::string after = found.empty() ? "" : "; " + found;
        // Tells a blocked thread from a plain time-out. With a limit of 5000 ms, a look due at
        // 4000 and made at 6000 reports a block of 2000 ms. One due at 5010 and made at 5200 was
        // late as well, but the limit had passed before it, so the ordinary message follows.
        if (late >= kBlockedMs && due <= deadline) {
            Fail(&step, "the user-interface thread was blocked for " + std::to_string(late) +
                            " ms, from " + std::to_string(due - m_stepStart) +
                            " ms into the step, past its limit of " + limit + after);
            return;
        }
        switch (step.kind) {
        case Kind::WaitOpen:
            Fail(&step,
                 "dialog " + std::to_string(step.number) + " did not open within " + limit + after);
            break;
        case Kind::WaitClose:
            Fail(&step, "dialog " + std::to_string(step.number) + " was still open after " + limit +
                            after);
            break;
        case Kind::WaitState:
            Fail(&step, "the forwarding state did not show " + Quoted(step.value) + " within " +
                            limit + "; it shows " + Quoted(m_window.ForwardStateText()) + after);
            break;
        default:
            Fail(&step, "no message box opened within " + limit + after);
            break;
        }
        return;
    }
    // Counted from after this look, so that the time spent looking is not taken for lateness of
    // the next one.
    const long long next = NowMs() + kPollMs;
    QTimer::singleShot(kPollMs, m_window.GetMainWindow(),
                       [this, index, next] { Poll(index, next); });
}

zur::CDialog* CScriptRunner::CurrentDialog(std::string& error) const {
    // From the latest wait-open back to the first, passing over dialogs that have closed. With
    // {130, 140}, steps act on 140 while it is open and on 130 again afterwards, without another
    // wait-open.
    for (auto it = m_dialogs.rbegin(); it != m_dialogs.rend(); ++it) {
        const auto open = zur::FindOpenDialogs(*it);
        if (!open.empty())
            return open.back();
    }
    error = m_dialogs.empty() ? "no dialog to act on: a wait-open step names it first"
                              : "none of the dialogs that wait-open found is still open";
    return nullptr;
}

bool CScriptRunner::SetControl(const CScriptStep& step, std::string& result, std::string& error) {
    zur::CDialog* dlg = CurrentDialog(error);
    if (!dlg)
        return false;
    zur::CWnd* control = dlg->GetDlgItem(step.number);
    if (!control) {
        error = DialogName(*dlg) + " has no control " + std::to_string(step.number);
        return false;
    }
    QWidget* widget = control->GetWidget();
    const std::string id = std::to_string(step.number);
    auto* edit = qobject_cast<QLineEdit*>(widget);
    // Masked as the windowing layer made the control; an edit that none of
    // its classes took over is judged by what its box shows.
    const auto* platformEdit = dynamic_cast<const zur::CEdit*>(control);
    // Decided before the checks below, because their errors print the step's line as well. An
    // error further up, with no dialog or no control, still shows the withheld line that Run set.
    const bool masked = edit && ((platformEdit && platformEdit->IsPassword()) ||
                                 edit->echoMode() != QLineEdit::Normal);
    // From here on the line is shown as written in the script, value included.
    if (!masked)
        m_shownStep = nullptr;
    if (!widget->isEnabled()) {
        error = "control " + id + " of " + DialogName(*dlg) + " is disabled";
        return false;
    }
    if (auto* picker = dynamic_cast<zur::CDateTimeCtrl*>(control)) {
        zur::CDateTime time;
        if (!ParsePickerTime(step.value, time)) {
            error = "a date-time picker takes YYYY-MM-DD HH:MM, not " + Quoted(step.value);
            return false;
        }
        zur::CDateTime shown;
        // Read back after setting, since a picker may hold a different time than it was given. The
        // comparison goes down to the minute, as the script has no seconds.
        if (!picker->SetTime(time) || picker->GetTime(shown) != zur::GDT_VALID ||
            shown.Format("%Y-%m-%d %H:%M") != step.value) {
            error = "picker " + id + " does not take " + step.value;
            return false;
        }
        const auto* box = qobject_cast<QAbstractSpinBox*>(widget);
        result = "picker " + id + " shows " + Quoted(box ? Text(box->text()) : step.value);
        return true;
    }
    if (edit) {
        edit->setFocus();
        // With everything selected, what is typed replaces the old content instead of being added
        // to it.
        edit->selectAll();
        // There is no text to commit, so a Delete key on the selection empties the box. sendEvent
        // returns after the edit has handled the event, which is why the content can be compared
        // right below.
        if (step.value.empty()) {
            QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
            QCoreApplication::sendEvent(edit, &del);
        } else {
            // As an input method hands over composed text: Chinese is typed
            // the same way as Latin letters.
            QInputMethodEvent typed;
            typed.setCommitString(QString::fromStdString(step.value));
            QCoreApplication::sendEvent(edit, &typed);
        }
        const std::string typed = std::to_string(QString::fromStdString(step.value).size());
        if (masked) {
            // The line shows what the box shows; neither it nor a failure
            // says the text (a CI log keeps both).
            const std::string shows = Text(edit->displayText());
            // An edit that echoes nothing has an empty display text, hence the words in its place.
            // m_shownStep still points to this step, so Say and Fail print this line.
            m_shownText = "set " + id + " " + (shows.empty() ? "(nothing shown)" : shows);
            if (Text(edit->text()) != step.value) {
                error = "edit " + id + " holds " + std::to_string(edit->text().size()) +
                        " characters, not the " + typed + " typed";
                return false;
            }
            result = "edit " + id + " holds " + typed + " characters, shown masked";
            return true;
        }
        // An edit may cut or refuse input, by a maximum length or a validator: "12345" typed into
        // a box for four characters does not read back the same and fails the step.
        if (Text(edit->text()) != step.value) {
            error = "edit " + id + " reads " + Quoted(Text(edit->text())) + " after typing " +
                    Quoted(step.value);
            return false;
        }
        result = "edit " + id + " reads " + Quoted(step.value);
        return true;
    }
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        if (step.value != "0" && step.value != "1") {
            error = "a check box takes 0 or 1, not " + Quoted(step.value);
            return false;
        }
        const bool wanted = step.value == "1";
        // Clicked like the operator does, so that the dialog hears of it.
        if (box->isChecked() != wanted)
            box->click();
        // The dialog hears of the click and may put the box back, so the state is asked for again.
        if (box->isChecked() != wanted) {
            error = "check box " + id + " does not change";
            return false;
        }
        result =
            "check box " + id + " " + Quoted(Text(box->text())) + (wanted ? " ticked" : " cleared");
        return true;
    }
    error = "control " + id + " of " + DialogName(*dlg) +
            " is neither a date-time picker, an edit nor a check box";
    return false;
}

bool CScriptRunner::CheckRow(const CScriptStep& step, std::string& result, std::string& error) {
    zur::CDialog* dlg = CurrentDialog(error);
    if (!dlg)
        return false;
    const zur::DialogTemplate* t = zur::FindDialogTemplate(dlg->GetTemplateId());
    std::string rows;
    bool anyList = false;
    // Goes through the controls of the dialog's template in their order; the first row with
    // exactly the wanted text is used, also when a later list has the same one. Without a template
    // there is nothing to go through, and the error says that the dialog has no such list.
    for (const zur::ControlTemplate& c : t ? t->controls : std::vector<zur::ControlTemplate>{}) {
        auto* list = c.kind == zur::ControlKind::ListBox
                         ? dynamic_cast<zur::CCheckListBox*>(dlg->GetDlgItem(c.id))
                         : nullptr;
        if (!list)
            continue;
        anyList = true;
        for (int i = 0; i < list->GetCount(); ++i) {
            std::string text;
            list->GetText(i, text);
            if (text != step.value) {
                // Rows that do not match are collected for the error, so that a misspelt row can
                // be corrected from the output.
                rows += (rows.empty() ? "" : ", ") + Quoted(text);
                continue;
            }
            const int state = step.number ? zur::BST_CHECKED : zur::BST_UNCHECKED;
            if (!list->SetCheck(i, state) || list->GetCheck(i) != state) {
                error = "row " + Quoted(text) + " does not take the check";
                return false;
            }
            // Counted from 1 in the output, while the list counts from 0: index 0 is reported as
            // row 1.
            result = "row " + std::to_string(i + 1) + " of list " + std::to_string(c.id) +
                     (step.number ? " checked" : " unchecked");
            return true;
        }
    }
    error = anyList ? "no row " + Quoted(step.value) + " in " + DialogName(*dlg) +
                          " (rows: " + (rows.empty() ? "none" : rows) + ")"
                    : DialogName(*dlg) + " has no list with check boxes";
    return false;
}

bool CScriptRunner::Screenshot(const CScriptStep& step, std::string& result, std::string& error) {
    QPixmap picture;
    std::string what;
    if (step.target == "screen") {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) {
            error = "there is no screen";
            return false;
        }
        // The whole display as the window system shows it, and where the
        // window in front is on it, to hold the two against each other.
        picture = screen->grabWindow(0);
        QWidget* front = QApplication::activeModalWidget();
        if (!front)
            front = m_window.GetWidget();
        // Top left of the window's content, without its frame, in screen coordinates. The result
        // reads like "800x600+100+50": width, height, then the offset from the left and from the
        // top.
        const QPoint at = front->mapToGlobal(QPoint(0, 0));
        what = "the screen; " + Quoted(Text(front->windowTitle())) + " at " +
               std::to_string(front->width()) + "x" + std::to_string(front->height()) + "+" +
               std::to_string(at.x()) + "+" + std::to_string(at.y());
    } else {
        // A named target is taken strictly: a template id that is not open is an error. Without a
        // target, the choice falls on the active modal window, then on the visible dialog of the
        // latest wait-open, then on the main window.
        QWidget* widget = nullptr;
        if (step.target == "main") {
            widget = m_window.GetWidget();
            what = "the main window";
        } else if (step.number > 0) {
            const auto open = zur::FindOpenDialogs(step.number);
            if (open.empty()) {
                error = "dialog " + std::to_string(step.number) + " is not open";
                return false;
            }
            widget = open.back()->GetWidget();
            what = DialogName(*open.back());
        } else if ((widget = QApplication::activeModalWidget())) {
            what = Quoted(Text(widget->windowTitle()));
        } else {
            // Filled by CurrentDialog and dropped: having no dialog is no failure here, as the
            // main window takes its place.
            std::string none;
            zur::CDialog* dlg = CurrentDialog(none);
            if (dlg && dlg->IsWindowVisible()) {
                widget = dlg->GetWidget();
                what = DialogName(*dlg);
            } else {
                widget = m_window.GetWidget();
                what = "the main window";
            }
        }
        // Qt draws the widget itself into the picture, so windows lying over it do not show and
        // the window's frame is missing, unlike in a picture of the screen.
        picture = widget->grab();
    }
    // A relative name is put under the base directory: "a.png" with base "/tmp/run" becomes
    // "/tmp/run/a.png". The parser lets no empty file name through, so the first character can be
    // read.
    const std::string path =
        step.value[0] == '/' || m_baseDir.empty() ? step.value : m_baseDir + "/" + step.value;
    // A picture is null when the grab gave nothing. The format is PNG whatever the file's ending
    // says, and a directory that does not exist is not created, so the step fails then.
    if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
        error = "cannot write " + path;
        return false;
    }
    result = path + ": " + std::to_string(picture.width()) + "x" +
             std::to_string(picture.height()) + " of " + what;
    return true;
}

} // namespace zurhost
