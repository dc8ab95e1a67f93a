/*
 * Turns the status file written by the plug-in into figures, judgements and text for the host.
 * ReadForwardStatusFile parses the file into a map of metric names and text and works out its age;
 * the other functions take that result and do not touch the file again. They read numbers through
 * Get, whose -1 for a missing metric fails the tests for a positive value, so a file with fewer
 * metrics raises no false alarm. JudgeForwardHealth and ForwardStateOf weigh the state of
 * forwarding, AccountForSamples settles one run's samples, and the rest print the counters.
 */
#include "zurhost/forward_status.h"

#include "forward/status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace zurhost {

namespace {

// Negative values print as 0, so a metric the file lacks does not show up as -1.
std::string Whole(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v < 0 ? 0 : v);
    return text;
}

// Works in whole tenths with rounding: 12.36 becomes 124 and then "12.4".
std::string Tenths(double v) {
    const long long t = static_cast<long long>((v < 0 ? 0 : v) * 10 + 0.5);
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

// The unit changes at ten of the larger one, so that rounding leaves at least two digits: 10239
// stays "10239 B" and 10240 becomes "10 KB".
std::string Bytes(double v) {
    if (v >= 10.0 * 1024 * 1024)
        return Whole(v / (1024 * 1024)) + " MB";
    if (v >= 10.0 * 1024)
        return Whole(v / 1024) + " KB";
    return Whole(v) + " B";
}

// The SQLSTATE label of the last-error line; "none" before the first.
std::string LastState(const CForwardStatus& s) {
    // The state is part of the metric's name, not its value, so the keys are searched for one that
    // begins with the name and the opening quote of the label.
    const std::string prefix = std::string(kestometric::kLastError) + "{sqlstate=\"";
    for (const auto& [name, value] : s.values) {
        // The length test makes sure that the closing quote and brace are there before they are
        // cut off; without it the subtraction below could wrap around. With the state 08001 the
        // name is 7 characters longer than the prefix, and 5 remain.
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 1) {
            const std::string state = name.substr(prefix.size(), name.size() - prefix.size() - 2);
            return state.empty() ? "none" : state;
        }
    }
    return "none";
}

} // namespace

// Prefers the ratio in the file and otherwise divides the bytes by the limit: 30 MB of 40 MB give
// 0.75. Without a positive limit there is no answer, which also avoids a division by zero.
std::optional<double> SpoolFill(const CForwardStatus& s) {
    if (const double ratio = s.Get(kestometric::kSpoolFillRatio); ratio >= 0)
        return ratio;
    if (const double limit = s.Get(kestometric::kSpoolLimitBytes); limit > 0)
        return std::max(0.0, s.Get(kestometric::kSpoolBytes)) / limit;
    return std::nullopt;
}

// Adds the gap between the last write and the file's stamp to the file's age: a write at 940, a
// stamp of 1000 and an age of 5 s give 65 s.
std::optional<double> SecondsSinceLastWrite(const CForwardStatus& s) {
    const double last = s.Get(kestometric::kLastWrite);
    const double updated = s.Get(kestometric::kUpdated);
    if (last < 0 || updated <= 0)
        return std::nullopt;
    // 0: nothing written since the start.
    return last > 0 ? std::max(0.0, updated - last + s.ageSeconds) : -1.0;
}

// A missing or zero period must not be used as it is, since the staleness limit of three periods
// would then be zero or negative.
double StatusPeriod(const CForwardStatus& s) {
    const double period = s.Get(kestometric::kStatusPeriod);
    return period > 0 ? period : kStatusPeriodSeconds;
}

// Collects a reason for each finding and is healthy just when there is none. The two early returns
// keep healthy at its initial false, so an unreadable state does not pass for a good one.
CForwardHealth JudgeForwardHealth(const CForwardStatus& s) {
    using namespace kestometric;
    CForwardHealth h;
    if (s.path.empty()) {
        h.reasons.push_back("no status file: the settings name none ([STATUS] FILE, or a mode key "
                            "for the default one)");
        return h;
    }
    if (!s.found) {
        h.reasons.push_back("no status file at " + s.path +
                            ": the plug-in is not running here, or [STATUS] FILE names another");
        return h;
    }
    if (s.Get(kOutageActive) > 0)
        h.reasons.push_back("an outage is going on, for " + Tenths(s.Get(kOutageSeconds)) +
                            " s (last SQLSTATE " + LastState(s) + ")");
    // Exactly 80 % is still accepted, and a fill that is not known is passed over. ForwardStateOf
    // uses the same limit, so the two have to change together.
    if (const auto fill = SpoolFill(s); fill && *fill > 0.8)
        h.reasons.push_back("the spool is " + Whole(*fill * 100) + " % full (" +
                            Bytes(s.Get(kSpoolBytes)) + " of SPOOLLIMIT)");
    const auto since = [&](const char* name, const char* what) {
        if (const double n = s.Get(name); n > 0)
            h.reasons.push_back(Whole(n) + " samples " + what + " since the start");
    };
    since(kDropped, "dropped at SPOOLLIMIT");
    since(kLost, "lost");
    since(kRejected, "rejected by the database");
    if (const double entries = s.Get(kestometric::kSpoolDamagedEntries); entries > 0)
        h.reasons.push_back(Whole(entries) + " damaged spool entries (" +
                            Whole(s.Get(kestometric::kSpoolDamagedSamples)) +
                            " samples) set aside since the start");
    // With a period of 10 s, a file 30 s old passes and one 31 s old does not.
    if (const double period = StatusPeriod(s); s.ageSeconds > 3 * period)
        h.reasons.push_back("the status file is " + Whole(s.ageSeconds) +
                            " s old, more than three of its periods (" + Whole(period) +
                            " s): the plug-in does not write it any more");
    h.healthy = h.reasons.empty();
    return h;
}

// Text that is not a number reads as 0, while a missing name gives -1. Callers for whom zero is a
// real value therefore compare with 0 and not with a positive limit.
double CForwardStatus::Get(const char* name) const {
    const auto it = values.find(name);
    return it == values.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

CForwardStatus ReadForwardStatus(const CKestoSettings& settings) {
    return ReadForwardStatusFile(settings.statusFile);
}

// An empty path, a file that cannot be opened and one without a single metric all come back with
// found false; path tells the first from the others. The age is fixed at the time of reading, so a
// caller that wants a current one has to read again.
CForwardStatus ReadForwardStatusFile(const std::string& path) {
    CForwardStatus s;
    s.path = path;
    if (s.path.empty())
        return s;
    std::ifstream in(s.path, std::ios::binary);
    if (!in)
        return s;
    std::ostringstream text;
    text << in.rdbuf();
    s.values = ParseStatusText(text.str());
    s.found = !s.values.empty();
    // The file's modification time serves as the age until a stamp inside the file replaces it.
    struct stat st;
    if (s.found && ::stat(s.path.c_str(), &st) == 0)
        s.ageSeconds = std::difftime(std::time(nullptr), st.st_mtime);
    // The plug-in's own stamp where it wrote one: a copied file keeps it.
    if (const double updated = s.Get(kestometric::kUpdated); updated > 0)
        s.ageSeconds = static_cast<double>(std::time(nullptr)) - updated;
    return s;
}

// Compares the counters with the number handed over. When they cannot be tied to this run, known
// stays false, and the caller has to rely on another check.
CForwardAccount AccountForSamples(const CForwardStatus& s, double runStart,
                                  std::size_t handedOver) {
    using namespace kestometric;
    CForwardAccount a;
    if (s.path.empty()) {
        a.text = "the plug-in's counters are not known: the settings name no status file "
                 "([STATUS] FILE); only the last record was checked";
        return a;
    }
    // Without a stamp, the time of writing is worked back from the age.
    const double updated = s.Get(kUpdated) > 0
                               ? s.Get(kUpdated)
                               : static_cast<double>(std::time(nullptr)) - s.ageSeconds;
    // One second of slack, as the run's start is a whole second: with a start of 1000 a stamp of
    // 999 is accepted and 998 is not.
    if (!s.found || updated + 1 < runStart) {
        a.text = "the plug-in's counters are not known: " + s.path +
                 " was not written in this run; only the last record was checked";
        return a;
    }
    a.known = true;
    // Missing metrics count as 0. The test also keeps negative values from the conversion to
    // unsigned, which is not defined for them.
    const auto count = [&](const char* name) {
        const double v = s.Get(name);
        return v > 0 ? static_cast<unsigned long long>(v) : 0ULL;
    };
    // Filtered samples count as done, because they were left out on purpose.
    const unsigned long long total = handedOver, dropped = count(kDropped), lost = count(kLost),
                             rejected = count(kRejected), done = count(kWritten) + count(kFiltered);
    // Written can exceed what this run handed over: a spool of an earlier
    // run is written too.
    const unsigned long long short_ = done < total ? total - done : 0;
    // The larger figure, not the sum, since a dropped sample is also missing from done. With 240
    // handed over, 230 done and 4 dropped, 10 are not written. If an earlier spool lifts done
    // above the total, the shortfall is 0 and the 4 dropped still count.
    const unsigned long long notWritten = std::max(short_, dropped + lost + rejected);
    if (notWritten == 0) {
        a.clean = true;
        a.text = "every sample handed over was written or filtered (the plug-in's counters)";
        return a;
    }
    std::string why;
    const auto add = [&](unsigned long long n, const char* what) {
        if (n > 0)
            why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(dropped, "dropped at SPOOLLIMIT");
    add(lost, "lost (released at the stop, or with a spool that went away)");
    add(rejected, "rejected by the database (see the error log)");
    // What the three counters do not explain was still waiting at the stop: in the example above,
    // 10 - 4 = 6. The comparison keeps the unsigned subtraction from wrapping around.
    if (short_ > dropped + lost + rejected)
        add(short_ - dropped - lost - rejected,
            count(kSpooled) > 0 ? "not written when the plug-in stopped (kept in the spool "
                                  "for the next start)"
                                : "not written when the plug-in stopped");
    a.text = "NOT ALL WRITTEN: " + std::to_string(notWritten) + " of " + std::to_string(total) +
             " samples handed over were not written: " + why;
    return a;
}

// Shows the counters without judging them. Metrics that the file lacks appear as 0, and store and
// forward as off.
std::vector<std::string> ForwardStatusLines(const CForwardStatus& s) {
    using namespace kestometric;
    if (s.path.empty())
        return {
            "  forwarding status: no status file (the settings name none: [STATUS] FILE, or a mode "
            "key for the default one)"};
    if (!s.found)
        return {"  forwarding status: " + s.path + " not written yet"};
    std::vector<std::string> lines;
    lines.push_back("  forwarding status (" + s.path + ", written " + Whole(s.ageSeconds) +
                    " s ago; store and forward " + (s.Get(kStoreForward) > 0 ? "on" : "off") +
                    "):");
    lines.push_back("    samples: handed over " + Whole(s.Get(kHandedOver)) + ", written " +
                    Whole(s.Get(kWritten)) + ", filtered " + Whole(s.Get(kFiltered)) +
                    ", rejected " + Whole(s.Get(kRejected)) + ", retried " +
                    Whole(s.Get(kRetried)) + ", lost " + Whole(s.Get(kLost)) +
                    ", dropped at SPOOLLIMIT " + Whole(s.Get(kDropped)));
    lines.push_back("    waiting: " + Whole(s.Get(kQueuedMemory)) + " in memory (" +
                    Bytes(s.Get(kQueuedMemoryBytes)) + "), " + Whole(s.Get(kSpooled)) +
                    " in the spool (" + Bytes(s.Get(kSpoolBytes)) + "), the oldest " +
                    Tenths(s.Get(kOldestAge)) + " s");
    std::string connection = "    connection: " + Whole(s.Get(kReconnects)) + " reconnects, " +
                             Whole(s.Get(kOutages)) + " outages, last SQLSTATE " + LastState(s);
    // The duration is added just while an outage goes on; past ones appear in the count alone.
    if (s.Get(kOutageActive) > 0)
        connection += "; an outage lasting " + Tenths(s.Get(kOutageSeconds)) + " s";
    lines.push_back(connection);
    return lines;
}

// Gathers one phrase per finding and keeps the worst level among them. An unknown state is a
// warning, not an error, since the file may simply not be written yet.
CForwardState ForwardStateOf(const CForwardStatus& s) {
    using namespace kestometric;
    using Level = CForwardState::Level;
    CForwardState state;
    if (s.path.empty() || !s.found) {
        state.level = Level::Warning;
        state.text = "转发：状态未知（状态文件尚未写出）";
        return state;
    }
    std::vector<std::string> parts;
    // Raises the level and does not lower it, so the order of the checks does not matter. This
    // relies on Level being declared from Ok to Bad.
    const auto worse = [&](Level level) {
        if (level > state.level)
            state.level = level;
    };
    if (s.Get(kOutageActive) > 0) {
        worse(Level::Bad);
        parts.push_back("数据库中断已 " + Whole(s.Get(kOutageSeconds)) + " 秒（SQLSTATE " +
                        LastState(s) + "）");
    }
    // Samples in the spool are delayed but not lost, hence just a warning until the spool is
    // nearly full.
    if (const double spooled = s.Get(kSpooled); spooled > 0) {
        worse(Level::Warning);
        parts.push_back("缓存文件中 " + Whole(spooled) + " 个样本等待写入");
    }
    if (const auto fill = SpoolFill(s); fill && *fill > 0.8) {
        worse(Level::Bad);
        parts.push_back("缓存文件已满 " + Whole(*fill * 100) + "%");
    }
    const auto count = [&](const char* name, const char* what) {
        if (const double n = s.Get(name); n > 0) {
            worse(Level::Bad);
            parts.push_back(what + Whole(n) + " 个样本");
        }
    };
    count(kDropped, "已丢弃（SPOOLLIMIT）");
    count(kLost, "已丢失 ");
    count(kRejected, "被数据库拒绝 ");
    // A stale file is a warning here, though JudgeForwardHealth calls the same case unhealthy.
    if (s.ageSeconds > 3 * StatusPeriod(s)) {
        worse(Level::Warning);
        parts.push_back("状态文件已 " + Whole(s.ageSeconds) + " 秒未更新");
    }
    // Samples waiting in memory are part of normal work, so they are mentioned without raising the
    // level.
    if (parts.empty()) {
        state.text = "转发正常";
        if (const double waiting = s.Get(kQueuedMemory); waiting > 0)
            state.text += "（内存中 " + Whole(waiting) + " 个样本等待写入）";
        return state;
    }
    state.text = "转发：";
    for (std::size_t i = 0; i < parts.size(); ++i)
        state.text += (i ? "；" : "") + parts[i];
    return state;
}

// The counterpart of ForwardStatusLines in a single line: raw counters without a level, which
// ForwardStateOf supplies.
std::string ForwardStatusLine(const CForwardStatus& s) {
    using namespace kestometric;
    if (s.path.empty())
        return "转发状态：未写状态文件（设置中没有 [STATUS] FILE）";
    if (!s.found)
        return "转发状态：" + s.path + " 尚未写出";
    std::string line = "转发状态（" + Whole(s.ageSeconds) + " 秒前）：已交 " +
                       Whole(s.Get(kHandedOver)) + "，已写 " + Whole(s.Get(kWritten)) + "，过滤 " +
                       Whole(s.Get(kFiltered)) + "，拒绝 " + Whole(s.Get(kRejected)) + "，重试 " +
                       Whole(s.Get(kRetried)) + "；等待：内存 " + Whole(s.Get(kQueuedMemory)) +
                       "，缓存文件 " + Whole(s.Get(kSpooled)) + "，最早 " +
                       Tenths(s.Get(kOldestAge)) + " 秒；重连 " + Whole(s.Get(kReconnects)) +
                       "，中断 " + Whole(s.Get(kOutages)) + "；最后 SQLSTATE " + LastState(s);
    if (s.Get(kOutageActive) > 0)
        line += "；中断已持续 " + Tenths(s.Get(kOutageSeconds)) + " 秒";
    return line;
}

} // namespace zurhost
