/*
 * Turns one snapshot of the forwarding counters into metrics text and puts that text in place of
 * the status file. A single table drives the text: FormatStatusText and StatusMetricNames both
 * walk it, so the names and the output keep the same rows in the same order. Each row renders its
 * own value from one shared reading. Writing is a separate step that takes finished text, fills a
 * temporary file, closes it and only then renames it. A process-wide flag remembers whether the
 * last attempt failed, so the log tells changes, not repeats.
 */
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
#include <string>
#include <sys/random.h>
#include <unistd.h>

CForwardStatus g_forwardStatus;

void CountWritten(std::uint64_t n) {
    // Leaves before the clock is read: a chunk that wrote nothing must not make the last write
    // look recent.
    if (n == 0)
        return;
    g_forwardStatus.written += n;
    // Once per statement or chunk, on the worker's thread.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Relaxed is enough, as no other data is published through this time. The count and the time
    // are separate atomics, so a reader may briefly see the new count with the old time.
    g_forwardStatus.lastWriteAt.store(static_cast<double>(now.tv_sec) +
                                          static_cast<double>(now.tv_nsec) * 1e-9,
                                      std::memory_order_relaxed);
}

namespace {

// A sample's value as it follows the metric's name on its line: a whole
// number, or a fraction to the thousandth (seconds to the millisecond) with
// the C locale's decimal point whatever the process's locale, as the format
// requires.
std::string Whole(std::uint64_t value) {
    // Room for the blank, the 20 digits of the largest 64-bit number and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, " %" PRIu64, value);
    return text;
}

std::string Whole(bool value) {
    // The cast picks the overload: a plain int would convert equally well to bool and to the
    // 64-bit type, and the call would be ambiguous.
    return Whole(static_cast<std::uint64_t>(value ? 1 : 0));
}

std::string Decimal(double value) {
    const bool negative = value < 0;
    // Rounds to the nearest thousandth by adding a half and truncating; the sign is taken off
    // first so that negative values round by size too. 12.3456 becomes 12346 and prints as 12.346.
    // The value must be finite and its thousandths must fit 64 bits, or the conversion is
    // undefined.
    const std::uint64_t ms = static_cast<std::uint64_t>((negative ? -value : value) * 1000.0 + 0.5);
    char text[48];
    // Only integers and text are printed, so the point is a literal that no locale changes. The
    // padding keeps leading zeros: 5 thousandths give 0.005, not 0.5.
    std::snprintf(text, sizeof text, " %s%" PRIu64 ".%03u", negative ? "-" : "", ms / 1000,
                  static_cast<unsigned>(ms % 1000));
    return text;
}

// A label value escaped as the format asks: backslash, quote, line feed.
std::string LabelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw line feed would end the sample line early, so it is replaced by two characters,
        // while a backslash or quote is kept behind its escape.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// What one writing of the file reads: the worker's counters, and the
// quarantine's and the kept photographs' figures, which are process-wide like
// the counters but kept by their own parts.
struct CReading {
    // Borrowed, not copied: a reading must not outlive the snapshot it was made from.
    const ForwardStatusSnapshot& s;
    QuarantineFigures q;
    PhotoKeepFigures p;
};

constexpr const char* kCounter = "counter";
constexpr const char* kGauge = "gauge";

// The sample function returns all that follows the name, including the blank or the label braces.
// It is a plain function pointer, so a row's lambda cannot capture and gets its figures through
// the reading.
struct CMetricRow {
    const char* name;
    const char* type;
    const char* help;
    std::string (*sample)(const CReading&);
};

using namespace kestometric;

// The file, in its order. tests/monitoring reads the names and types from
// here: keep one row a metric, opening with its name and type.
const CMetricRow kMetrics[] = {
    {kHandedOver, kCounter, "Samples the host handed over (SaveRTDB).",
     [](const CReading& r) { return Whole(r.s.handedOver); }},
    {kWritten, kCounter, "Samples written into RTSQ.",
     [](const CReading& r) { return Whole(r.s.written); }},
    {kFiltered, kCounter, "Abnormal samples left out (SAVEDATA=0).",
     [](const CReading& r) { return Whole(r.s.filtered); }},
    {kRejected, kCounter, "Samples whose statement the database rejected (reported).",
     [](const CReading& r) { return Whole(r.s.rejected); }},
    {kRetried, kCounter, "Samples tried again after a transient failure (store and forward).",
     [](const CReading& r) { return Whole(r.s.retried); }},
    {kLost, kCounter,
     "Samples not written for want of a connection or released at shutdown (store and "
     "forward off).",
     [](const CReading& r) { return Whole(r.s.lost); }},
    {kDropped, kCounter, "Oldest spooled samples dropped at SPOOLLIMIT.",
     [](const CReading& r) { return Whole(r.s.dropped); }},
    {kQueuedMemory, kGauge, "Samples waiting in memory.",
     [](const CReading& r) { return Whole(r.s.queuedMemory); }},
    {kQueuedMemoryBytes, kGauge, "Bytes of memory held by the waiting samples.",
     [](const CReading& r) { return Whole(r.s.queuedMemoryBytes); }},
    {kSpooled, kGauge, "Samples waiting in the spool file.",
     [](const CReading& r) { return Whole(r.s.spooled); }},
    {kSpoolBytes, kGauge, "Bytes of sample records in the spool file.",
     [](const CReading& r) { return Whole(r.s.spoolBytes); }},
    {kOldestAge, kGauge, "Seconds since the oldest waiting sample was handed over.",
     [](const CReading& r) { return Decimal(r.s.oldestAgeSeconds); }},
    {kReconnects, kCounter, "Connections to the KESTO database opened again.",
     [](const CReading& r) { return Whole(r.s.reconnects); }},
    {kOutages, kCounter, "Outages of the KESTO database met (store and forward).",
     [](const CReading& r) { return Whole(r.s.outages); }},
    {kOutageActive, kGauge, "1 while an outage lasts.",
     [](const CReading& r) { return Whole(r.s.outageActive); }},
    {kOutageSeconds, kGauge, "Seconds the current outage has lasted (0 outside one).",
     [](const CReading& r) { return Decimal(r.s.outageSeconds); }},
    {kLastError, kGauge, "SQLSTATE of the last failed statement (empty: none).",
     [](const CReading& r) { return "{sqlstate=\"" + LabelValue(r.s.lastSqlState) + "\"} 1"; }},
    {kStoreForward, kGauge, "1 when STOREFORWARD is on.",
     [](const CReading& r) { return Whole(r.s.storeForward); }},
    {kSpoolLimitBytes, kGauge, "SPOOLLIMIT in bytes (0: no limit).",
     [](const CReading& r) { return Whole(r.s.spoolLimitBytes); }},
    // Bytes against the limit, to the thousandth: 1 when full.
    {kSpoolFillRatio, kGauge, "Spool bytes against SPOOLLIMIT (0: no limit).",
     [](const CReading& r) {
         // The test keeps a zero limit out of the division. 750 bytes against 1000 give 0.750; the
         // ratio is not capped at 1.
         return Decimal(r.s.spoolLimitBytes ? static_cast<double>(r.s.spoolBytes) /
                                                  static_cast<double>(r.s.spoolLimitBytes)
                                            : 0.0);
     }},
    {kSpoolDamagedEntries, kCounter,
     "Spool entries that failed their checksum or count, set aside unwritten.",
     [](const CReading& r) { return Whole(r.s.damagedEntries); }},
    {kSpoolDamagedSamples, kCounter, "Samples that the damaged spool entries said they held.",
     [](const CReading& r) { return Whole(r.s.damagedSamples); }},
    {kLastWrite, kGauge, "Unix time of the last write that reached RTSQ (0: none yet).",
     [](const CReading& r) { return Decimal(r.s.lastWrite); }},
    {kStatusPeriod, kGauge, "Seconds between two writes of this file.",
     [](const CReading&) { return Whole(static_cast<std::uint64_t>(kStatusPeriodSeconds)); }},
    {kUpdated, kGauge, "Unix time of this reading.",
     [](const CReading& r) { return Decimal(r.s.updated); }},
    {kQuarantineSamples, kGauge, "Rejected samples kept in the quarantine.",
     [](const CReading& r) { return Whole(r.q.samples); }},
    {kQuarantinePhotos, kGauge, "Rejected photo records kept in the quarantine.",
     [](const CReading& r) { return Whole(r.q.photos); }},
    {kQuarantineBytes, kGauge, "Bytes the quarantine counts against SPOOLLIMIT.",
     [](const CReading& r) { return Whole(r.q.bytes); }},
    {kQuarantineNotKept, kCounter,
     "Rejected records the quarantine could not keep (reported, and lost).",
     [](const CReading& r) { return Whole(r.q.notKept); }},
    {kPhotosKept, kCounter, "Photo records kept after their write met an unreachable database.",
     [](const CReading& r) { return Whole(r.p.kept); }},
    {kPhotosWritten, kCounter, "Kept photo records written by the forwarding worker.",
     [](const CReading& r) { return Whole(r.p.written); }},
    {kPhotosWaiting, kGauge, "Kept photo records waiting, in memory and the spool.",
     [](const CReading& r) { return Whole(r.p.waitingMemory + r.p.waitingSpool); }},
    {kPhotosDropped, kCounter,
     "Kept photo records lost: beyond what memory holds without a spool, or at a stop.",
     [](const CReading& r) { return Whole(r.p.dropped); }},
};

} // namespace

std::string FormatStatusText(const ForwardStatusSnapshot& s) {
    // Taken once before the loop, so that all rows of one text show the same figures.
    const CReading reading{s, GetQuarantineFigures(), GetPhotoKeepFigures()};
    std::string out;
    out.reserve(3072);
    for (const CMetricRow& m : kMetrics) {
        out += "# HELP ";
        out += m.name;
        out += ' ';
        out += m.help;
        out += "\n# TYPE ";
        out += m.name;
        out += ' ';
        out += m.type;
        out += '\n';
        out += m.name;
        // No separator is added here, because the sample text brings its own.
        out += m.sample(reading);
        out += '\n';
    }
    return out;
}

std::vector<std::string> StatusMetricNames() {
    std::vector<std::string> names;
    for (const CMetricRow& m : kMetrics)
        names.emplace_back(m.name);
    return names;
}

namespace {

// Whether the last write of a status file failed (said once, and its end
// once).
std::atomic<bool> g_statusFailing{false};

// With ok set, step and error are not looked at, so the caller may pass null and 0.
void SayStatusOutcome(const std::string& path, bool ok, const char* step, int error) {
    if (ok) {
        // The exchange reads and clears in one step, so one recovery is said once even with
        // several callers. A success with no failure before it says nothing.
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
    // The call may deliver fewer bytes than asked or be interrupted, so it repeats until all eight
    // are filled.
    for (std::size_t got = 0; got < sizeof random;) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    char hex[sizeof random * 2 + 1];
    // Each pass writes two digits and a terminator that the next pass overwrites; the last one
    // lands in the extra byte. A byte of 10 gives 0a.
    for (std::size_t i = 0; i < sizeof random; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    out = path + ".tmp." + hex;
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    // One write may take only part of the text, so the next starts where it stopped. Empty text
    // succeeds without a write.
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes taken counts as failure too, or the loop might never end.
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
    // Only a name already in use is worth another draw, at most eight in all; other errors end the
    // loop at once.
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
    // Saved before the close, which may overwrite errno. It means something only if the writing
    // failed.
    int error = errno;
    // Closed even after a failed write, to release the descriptor. A close can report a late write
    // error, so its result also decides whether the rename happens.
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        error = errno;
    if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0) {
        SayStatusOutcome(path, true, nullptr, 0);
        return true;
    }
    // Reached with both true only when the rename failed; errno is read before the removal below
    // can change it.
    if (written && closed)
        error = errno;
    ::unlink(temporary.c_str());
    // A failed close is reported as writing, since the text may not have reached the file.
    SayStatusOutcome(path, false, written && closed ? "renaming" : "writing", error);
    return false;
}
