// The host's error log and message view.
#include "host/odbc_handles.h"
#include "host/zurbase.h"
#include "platform/core/datetime.h"
#include "zurbase/zurbase_host.h"

#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace {

// Appends time-stamped entries to a log file and passes messages on to a sink that the host can
// replace. Both writers build their whole entry first and hand it to one append function, which
// opens and closes the file each time, so a new path takes effect with the next entry. Path and
// sink have separate locks, so a slow sink doesn't hold up the log.
std::mutex g_logMutex;
std::string g_logPath = "ZURERROR.log";

std::shared_mutex g_sinkMutex;
zurbase::MessageViewSink g_sink;

// One write of the whole entry on an append-only descriptor: entries of
// several threads (and processes) never interleave.
void AppendToLog(const std::string& entry) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    const int fd = ::open(g_logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::size_t done = 0;
    // A write may take only part: if 60 of 100 bytes go out, the next round passes the remaining
    // 40 from offset 60.
    while (done < entry.size()) {
        const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string Stamp() {
    return zur::CPlatformClock::Now().Format("%Y-%m-%d %H:%M:%S") + " ";
}

} // namespace

namespace zurbase {

void SetErrorLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logPath = path;
}

std::string GetErrorLogPath() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_logPath;
}

void SetMessageViewSink(MessageViewSink sink) {
    std::unique_lock<std::shared_mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace zurbase

void WriteErrorInfo(std::string text) {
    std::string entry = Stamp() + text;
    if (entry.empty() || entry.back() != '\n')
        entry += '\n';
    AppendToLog(entry);
}

void WriteSQLErrorInfo(SQLHDBC hdbc, SQLHSTMT hstmt) {
    // A statement's diagnostics hang on its own handle, so the connection is asked only when there
    // is no statement.
    const SQLSMALLINT type = hstmt ? SQL_HANDLE_STMT : SQL_HANDLE_DBC;
    const SQLHANDLE handle = hstmt ? static_cast<SQLHANDLE>(hstmt) : static_cast<SQLHANDLE>(hdbc);
    if (!handle)
        return;
    std::string entry;
    for (const std::string& record : OdbcDiagnostics(type, handle))
        entry += Stamp() + record + "\n";
    if (entry.empty())
        entry = Stamp() + "no diagnostics available\n";
    AppendToLog(entry);
}

void CZURAcqThread::ReportMsg(int kind, int level, std::string source, int code, int flags,
                              std::string message, zur::WindowHandle window) {
    // Held during the call as well: SetMessageViewSink can't replace a sink that is still running.
    // Several threads may be in the sink at once, and it must not set a new sink itself.
    std::shared_lock<std::shared_mutex> lock(g_sinkMutex);
    if (g_sink)
        g_sink(zurbase::MessageViewEntry{kind, level, code, flags, std::move(source),
                                         std::move(message), window});
}
