#include "forward/status.h"

#include "forward/photo_keep.h"
#include "forward/quarantine.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

CForwardStatus g_forwardStatus;

namespace {

void Metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& sample) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    out += sample;
    out += '\n';
}

std::string Line(const char* name, std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, " %" PRIu64, value);
    return name + std::string(text);
}

// Seconds to the millisecond; the C locale's decimal point whatever the
// process's locale, as the format requires.
std::string Line(const char* name, double value) {
    const bool negative = value < 0;
    const std::uint64_t ms = static_cast<std::uint64_t>((negative ? -value : value) * 1000.0 + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, " %s%" PRIu64 ".%03u", negative ? "-" : "", ms / 1000,
                  static_cast<unsigned>(ms % 1000));
    return name + std::string(text);
}

// A label value escaped as the format asks: backslash, quote, line feed.
std::string LabelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

std::string FormatStatusText(const ForwardStatusSnapshot& s) {
    using namespace kestometric;
    std::string out;
    out.reserve(3072);
    Metric(out, kHandedOver, "counter", "Samples the host handed over (SaveRTDB).",
           Line(kHandedOver, s.handedOver));
    Metric(out, kWritten, "counter", "Samples written into RTSQ.", Line(kWritten, s.written));
    Metric(out, kFiltered, "counter", "Abnormal samples left out (SAVEDATA=0).",
           Line(kFiltered, s.filtered));
    Metric(out, kRejected, "counter", "Samples whose statement the database rejected (reported).",
           Line(kRejected, s.rejected));
    Metric(out, kRetried, "counter",
           "Samples tried again after a transient failure (store and forward).",
           Line(kRetried, s.retried));
    Metric(out, kLost, "counter",
           "Samples not written for want of a connection or released at shutdown (store and "
           "forward off).",
           Line(kLost, s.lost));
    Metric(out, kDropped, "counter", "Oldest spooled samples dropped at SPOOLLIMIT.",
           Line(kDropped, s.dropped));
    Metric(out, kQueuedMemory, "gauge", "Samples waiting in memory.",
           Line(kQueuedMemory, s.queuedMemory));
    Metric(out, kQueuedMemoryBytes, "gauge", "Bytes of memory held by the waiting samples.",
           Line(kQueuedMemoryBytes, s.queuedMemoryBytes));
    Metric(out, kSpooled, "gauge", "Samples waiting in the spool file.", Line(kSpooled, s.spooled));
    Metric(out, kSpoolBytes, "gauge", "Bytes of sample records in the spool file.",
           Line(kSpoolBytes, s.spoolBytes));
    Metric(out, kOldestAge, "gauge", "Seconds since the oldest waiting sample was handed over.",
           Line(kOldestAge, s.oldestAgeSeconds));
    Metric(out, kReconnects, "counter", "Connections to the KESTO database opened again.",
           Line(kReconnects, s.reconnects));
    Metric(out, kOutages, "counter", "Outages of the KESTO database met (store and forward).",
           Line(kOutages, s.outages));
    Metric(out, kOutageActive, "gauge", "1 while an outage lasts.",
           Line(kOutageActive, static_cast<std::uint64_t>(s.outageActive ? 1 : 0)));
    Metric(out, kOutageSeconds, "gauge", "Seconds the current outage has lasted (0 outside one).",
           Line(kOutageSeconds, s.outageSeconds));
    Metric(out, kLastError, "gauge", "SQLSTATE of the last failed statement (empty: none).",
           std::string(kLastError) + "{sqlstate=\"" + LabelValue(s.lastSqlState) + "\"} 1");
    Metric(out, kStoreForward, "gauge", "1 when STOREFORWARD is on.",
           Line(kStoreForward, static_cast<std::uint64_t>(s.storeForward ? 1 : 0)));
    Metric(out, kUpdated, "gauge", "Unix time of this reading.", Line(kUpdated, s.updated));
    // Process-wide like the counters above; the quarantine keeps its own.
    const QuarantineFigures q = GetQuarantineFigures();
    Metric(out, kQuarantineSamples, "gauge", "Rejected samples kept in the quarantine.",
           Line(kQuarantineSamples, q.samples));
    Metric(out, kQuarantinePhotos, "gauge", "Rejected photo records kept in the quarantine.",
           Line(kQuarantinePhotos, q.photos));
    Metric(out, kQuarantineBytes, "gauge", "Bytes the quarantine counts against SPOOLLIMIT.",
           Line(kQuarantineBytes, q.bytes));
    Metric(out, kQuarantineNotKept, "counter",
           "Rejected records the quarantine could not keep (reported, and lost).",
           Line(kQuarantineNotKept, q.notKept));
    const PhotoKeepFigures p = GetPhotoKeepFigures();
    Metric(out, kPhotosKept, "counter",
           "Photo records kept after their write met an unreachable database.",
           Line(kPhotosKept, p.kept));
    Metric(out, kPhotosWritten, "counter", "Kept photo records written by the forwarding worker.",
           Line(kPhotosWritten, p.written));
    Metric(out, kPhotosWaiting, "gauge", "Kept photo records waiting, in memory and the spool.",
           Line(kPhotosWaiting, p.waitingMemory + p.waitingSpool));
    Metric(out, kPhotosDropped, "counter",
           "Kept photo records lost: beyond what memory holds without a spool, or at a stop.",
           Line(kPhotosDropped, p.dropped));
    return out;
}

bool WriteStatusFile(const std::string& path, const std::string& text) {
    if (path.empty())
        return false;
    // Beside the target, so that the rename stays on one file system; the
    // process id keeps two hosts sharing a directory off each other's file.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            at += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}
