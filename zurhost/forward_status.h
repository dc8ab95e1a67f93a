// The plug-in's forwarding counters as the host shows them: read from the
// status file the plug-in writes (the plug-in has no entry point for them),
// by the metric names the plug-in defines.
#pragma once

#include "zurhost/kesto_db.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zurhost {

struct CForwardStatus {
    std::string path; // the file read; empty when the settings turn it off
    bool found = false;
    double ageSeconds = 0; // since the plug-in wrote it
    std::map<std::string, std::string> values;

    // A metric's value; -1 when the file does not have it.
    double Get(const char* name) const;
};

CForwardStatus ReadForwardStatus(const CKestoSettings& settings);
CForwardStatus ReadForwardStatusFile(const std::string& path);

// What the plug-in's counters say of the samples a run handed over, read
// after the plug-in's stop (its last status is written then).
struct CForwardAccount {
    bool known = false; // a status file written in this run
    bool clean = false; // every sample written or filtered
    std::string text;   // one line: what was not written and why, or why not known
};
// `runStart`: wall-clock seconds when the run began; a file written before
// that is an earlier run's. `handedOver`: the samples this run handed over.
CForwardAccount AccountForSamples(const CForwardStatus& status, double runStart,
                                  std::size_t handedOver);
// Whether forwarding is healthy, by the status file alone: degraded while an
// outage goes on, with the spool over 80 % of SPOOLLIMIT, after samples were
// dropped, lost or rejected since the start, or when the file is older than
// three of its periods (nobody writes it). A file of an older plug-in that
// lacks a metric is judged by what it has.
struct CForwardHealth {
    bool healthy = false;
    std::vector<std::string> reasons; // one each, in the order above
};
CForwardHealth JudgeForwardHealth(const CForwardStatus& status);
// The spool's fill as a part of SPOOLLIMIT, when the file tells it.
std::optional<double> SpoolFill(const CForwardStatus& status);
// Seconds since the plug-in last wrote a sample, when the file tells it
// (negative: none written since its start).
std::optional<double> SecondsSinceLastWrite(const CForwardStatus& status);
// Seconds between two writes of the file: its own word, else the plug-in's.
double StatusPeriod(const CForwardStatus& status);

// A few lines for the terminal, each starting with two blanks.
std::vector<std::string> ForwardStatusLines(const CForwardStatus& status);
// The state of forwarding in a few words (UTF-8, in the window's language)
// for the window's status area, and how bad it is: an outage, samples
// waiting in the spool, samples dropped, lost or rejected, a stale file.
struct CForwardState {
    enum class Level { Ok, Warning, Bad } level = Level::Ok;
    std::string text;
};
CForwardState ForwardStateOf(const CForwardStatus& status);

// One line (UTF-8, in the window's language) for its status area.
std::string ForwardStatusLine(const CForwardStatus& status);

} // namespace zurhost
