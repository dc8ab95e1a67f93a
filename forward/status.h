// The forwarding counters for operators, and the file they are written to: a
// Prometheus text-format file, replaced whole every few seconds, that a
// node exporter's textfile collector or any reader takes as it stands.
//
// The metric names and the reader below are the one definition that the
// plug-in writes and the host application reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Seconds between two writes of the file.
constexpr int kStatusPeriodSeconds = 5;

// Metric names, all with the kesto_ prefix of the textfile convention.
namespace kestometric {
constexpr const char* kHandedOver = "kesto_samples_handed_over_total";
constexpr const char* kWritten = "kesto_samples_written_total";
constexpr const char* kFiltered = "kesto_samples_filtered_total";
constexpr const char* kRejected = "kesto_samples_rejected_total";
constexpr const char* kRetried = "kesto_samples_retried_total";
constexpr const char* kLost = "kesto_samples_lost_total";
constexpr const char* kDropped = "kesto_samples_dropped_total";
constexpr const char* kQueuedMemory = "kesto_queue_memory_samples";
constexpr const char* kQueuedMemoryBytes = "kesto_queue_memory_bytes";
constexpr const char* kSpooled = "kesto_spool_samples";
constexpr const char* kSpoolBytes = "kesto_spool_bytes";
constexpr const char* kOldestAge = "kesto_oldest_waiting_seconds";
constexpr const char* kReconnects = "kesto_reconnects_total";
constexpr const char* kOutages = "kesto_outages_total";
constexpr const char* kOutageActive = "kesto_outage_active";
constexpr const char* kOutageSeconds = "kesto_outage_seconds";
constexpr const char* kLastError = "kesto_last_error_info";
constexpr const char* kStoreForward = "kesto_store_forward";
constexpr const char* kUpdated = "kesto_status_updated_seconds";
constexpr const char* kSpoolLimitBytes = "kesto_spool_limit_bytes";
constexpr const char* kSpoolFillRatio = "kesto_spool_fill_ratio";
constexpr const char* kLastWrite = "kesto_last_write_timestamp_seconds";
constexpr const char* kStatusPeriod = "kesto_status_period_seconds";
constexpr const char* kSpoolDamagedEntries = "kesto_spool_damaged_entries_total";
constexpr const char* kSpoolDamagedSamples = "kesto_spool_damaged_samples_total";
constexpr const char* kQuarantineSamples = "kesto_quarantine_samples";
constexpr const char* kQuarantinePhotos = "kesto_quarantine_photos";
constexpr const char* kQuarantineBytes = "kesto_quarantine_bytes";
constexpr const char* kQuarantineNotKept = "kesto_quarantine_not_kept_total";
constexpr const char* kPhotosKept = "kesto_photos_kept_total";
constexpr const char* kPhotosWritten = "kesto_photos_written_later_total";
constexpr const char* kPhotosWaiting = "kesto_photos_waiting";
constexpr const char* kPhotosDropped = "kesto_photos_dropped_total";
} // namespace kestometric

// One reading of all counters.
struct ForwardStatusSnapshot {
    std::uint64_t handedOver = 0;
    std::uint64_t written = 0;
    std::uint64_t filtered = 0;
    std::uint64_t rejected = 0;
    std::uint64_t retried = 0;
    std::uint64_t lost = 0;
    std::uint64_t dropped = 0;
    std::uint64_t queuedMemory = 0;
    std::uint64_t queuedMemoryBytes = 0;
    std::uint64_t spooled = 0;
    std::uint64_t spoolBytes = 0;
    double oldestAgeSeconds = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t outages = 0;
    bool outageActive = false;
    double outageSeconds = 0;
    std::string lastSqlState;
    bool storeForward = false;
    // SPOOLLIMIT in bytes; 0 for none.
    std::uint64_t spoolLimitBytes = 0;
    // Wall-clock seconds since 1970 of the last write that reached RTSQ; 0
    // for none yet.
    double lastWrite = 0;
    std::uint64_t damagedEntries = 0;
    std::uint64_t damagedSamples = 0;
    // Wall-clock seconds since 1970 of the reading.
    double updated = 0;
};

// The counters of the forwarding worker, process-wide so that they keep
// counting across a stop and start of the plug-in, as counters of the
// textfile convention should. One writer at a time (the worker, or the helper
// for what it drops); readers take them as they are. What the host hands
// over is counted by the queue, under its lock, and added here when a worker
// goes.
struct CForwardStatus {
    std::atomic<std::uint64_t> handedOverBefore{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> filtered{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> retried{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> outages{0};
    // Spool entries that failed their checks, and the samples they said
    // they held; set aside, never written.
    std::atomic<std::uint64_t> damagedEntries{0};
    std::atomic<std::uint64_t> damagedSamples{0};
    // Wall-clock seconds since 1970 of the last write that reached RTSQ.
    std::atomic<double> lastWriteAt{0};
};

extern CForwardStatus g_forwardStatus;

// Samples written into RTSQ: counted, and the time of the write kept (so
// that an alert can tell a database that takes nothing any more).
void CountWritten(std::uint64_t n);

// The file's text: # HELP and # TYPE before each metric, one sample line
// each, a line feed at the end.
std::string FormatStatusText(const ForwardStatusSnapshot& s);
// The metrics of that text, in its order.
std::vector<std::string> StatusMetricNames();
// Writes the text to a new temporary file beside `path` and renames it over
// `path`, so that a reader sees the old file or the new one, never a part.
// The temporary file has a name nobody can guess and is made new (a file or
// link planted at that name is neither followed nor written). False when a
// step failed (the temporary file is then removed); the first failure is
// said in the error log, and so is the first success after failures.
bool WriteStatusFile(const std::string& path, const std::string& text);

// Reads a text of that format: sample lines as "name" or "name{labels}" to
// their value text. Comments and blank lines are skipped.
inline std::map<std::string, std::string> ParseStatusText(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        // A label value may hold a blank; the value follows the last one.
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string_view::npos || blank == 0)
            continue;
        out[std::string(line.substr(0, blank))] = std::string(line.substr(blank + 1));
    }
    return out;
}
