#include "zurhost/forward_status.h"

#include "forward/status.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace zurhost {

namespace {

std::string Whole(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v < 0 ? 0 : v);
    return text;
}

std::string Tenths(double v) {
    const long long t = static_cast<long long>((v < 0 ? 0 : v) * 10 + 0.5);
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

std::string Bytes(double v) {
    if (v >= 10.0 * 1024 * 1024)
        return Whole(v / (1024 * 1024)) + " MB";
    if (v >= 10.0 * 1024)
        return Whole(v / 1024) + " KB";
    return Whole(v) + " B";
}

// The SQLSTATE label of the last-error line; "none" before the first.
std::string LastState(const CForwardStatus& s) {
    const std::string prefix = std::string(kestometric::kLastError) + "{sqlstate=\"";
    for (const auto& [name, value] : s.values) {
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 1) {
            const std::string state = name.substr(prefix.size(), name.size() - prefix.size() - 2);
            return state.empty() ? "none" : state;
        }
    }
    return "none";
}

} // namespace

double CForwardStatus::Get(const char* name) const {
    const auto it = values.find(name);
    return it == values.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

CForwardStatus ReadForwardStatus(const CKestoSettings& settings) {
    CForwardStatus s;
    s.path = settings.statusFile;
    if (s.path.empty())
        return s;
    std::ifstream in(s.path, std::ios::binary);
    if (!in)
        return s;
    std::ostringstream text;
    text << in.rdbuf();
    s.values = ParseStatusText(text.str());
    s.found = !s.values.empty();
    struct stat st;
    if (s.found && ::stat(s.path.c_str(), &st) == 0)
        s.ageSeconds = std::difftime(std::time(nullptr), st.st_mtime);
    return s;
}

std::vector<std::string> ForwardStatusLines(const CForwardStatus& s) {
    using namespace kestometric;
    if (s.path.empty())
        return {"  forwarding status: no status file ([STATUS] FILE is empty)"};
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
    if (s.Get(kOutageActive) > 0)
        connection += "; an outage lasting " + Tenths(s.Get(kOutageSeconds)) + " s";
    lines.push_back(connection);
    return lines;
}

std::string ForwardStatusLine(const CForwardStatus& s) {
    using namespace kestometric;
    if (s.path.empty())
        return "转发状态：未写状态文件（[STATUS] FILE 为空）";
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
