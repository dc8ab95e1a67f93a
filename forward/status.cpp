#include "forward/status.h"

#include "forward/photo_keep.h"
#include "forward/quarantine.h"
#include "host/zurbase.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

CForwardStatus g_forwardStatus;

void CountWritten(std::uint64_t n) {
    if (n == 0)
        return;
    g_forwardStatus.written += n;
    // Once per statement or chunk, on the worker's thread.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    g_forwardStatus.lastWriteAt.store(static_cast<double>(now.tv_sec) +
                                          static_cast<double>(now.tv_nsec) * 1e-9,
                                      std::memory_order_relaxed);
}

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
    Metric(out, kSpoolLimitBytes, "gauge", "SPOOLLIMIT in bytes (0: no limit).",
           Line(kSpoolLimitBytes, s.spoolLimitBytes));
    // Bytes against the limit, to the thousandth: 1 when full.
    const double fill = s.spoolLimitBytes ? static_cast<double>(s.spoolBytes) /
                                                static_cast<double>(s.spoolLimitBytes)
                                          : 0.0;
    Metric(out, kSpoolFillRatio, "gauge", "Spool bytes against SPOOLLIMIT (0: no limit).",
           Line(kSpoolFillRatio, fill));
    Metric(out, kSpoolDamagedEntries, "counter",
           "Spool entries that failed their checksum or count, set aside unwritten.",
           Line(kSpoolDamagedEntries, s.damagedEntries));
    Metric(out, kSpoolDamagedSamples, "counter",
           "Samples that the damaged spool entries said they held.",
           Line(kSpoolDamagedSamples, s.damagedSamples));
    Metric(out, kLastWrite, "gauge", "Unix time of the last write that reached RTSQ (0: none yet).",
           Line(kLastWrite, s.lastWrite));
    Metric(out, kStatusPeriod, "gauge", "Seconds between two writes of this file.",
           Line(kStatusPeriod, static_cast<std::uint64_t>(kStatusPeriodSeconds)));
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

namespace {

// Whether the last write of a status file failed (said once, and its end
// once).
std::atomic<bool> g_statusFailing{false};

void SayStatusOutcome(const std::string& path, bool ok, const char* step, int error) {
    if (ok) {
        if (g_statusFailing.exchange(false))
            WriteErrorInfo("KESTO: the status file " + path + " is written again\n");
        return;
    }
    if (!g_statusFailing.exchange(true))
        WriteErrorInfo("KESTO: the status file " + path + " cannot be written (" + step + ": " +
                       std::strerror(error) + "); the counters are not published until it can\n");
}

// A name beside `path` that nobody can guess: "PATH.tmp." and 16 hex digits.
bool TemporaryName(const std::string& path, std::string& out) {
    unsigned char random[8];
    for (std::size_t got = 0; got < sizeof random;) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    char hex[sizeof random * 2 + 1];
    for (std::size_t i = 0; i < sizeof random; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    out = path + ".tmp." + hex;
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool WriteStatusFile(const std::string& path, const std::string& text) {
    if (path.empty())
        return false;
    // Beside the target, so that the rename stays on one file system. Made
    // new: whatever is found at the name (a link planted by somebody else,
    // a file of another host) is left alone and another name drawn.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        if (!TemporaryName(path, temporary))
            break;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        SayStatusOutcome(path, false, "making a temporary file", errno);
        return false;
    }
    const bool written = WriteAll(fd, text);
    int error = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        error = errno;
    if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0) {
        SayStatusOutcome(path, true, nullptr, 0);
        return true;
    }
    if (written && closed)
        error = errno;
    ::unlink(temporary.c_str());
    SayStatusOutcome(path, false, written && closed ? "renaming" : "writing", error);
    return false;
}
