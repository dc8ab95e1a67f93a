// Runs the forwarding benchmarks and prints, after Google Benchmark's own
// table, each measured figure beside its bound. The exit status is non-zero
// when a bound is missed or a figure could not be measured.
#include "bench/forward/bench_forward.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keeps every run that the console shows, keyed "function/args".
class CCollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only for a terminal: the log that tools/bench.sh keeps is text.
    CCollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                m_errors[Key(run)] = run.error_message;
                continue;
            }
            // With repetitions only the median counts; a single run stands alone.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            for (const auto& [name, counter] : run.counters)
                m_values[Key(run) + ":" + name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // False when the figure is missing; `why` then says what happened instead.
    bool Get(const std::string& bench, const std::string& counter, double& out,
             std::string& why) const {
        const auto it = m_values.find(bench + ":" + counter);
        if (it != m_values.end()) {
            out = it->second;
            return true;
        }
        const auto err = m_errors.find(bench);
        why = err != m_errors.end() ? err->second : "not run";
        return false;
    }

private:
    static std::string Key(const Run& run) {
        std::string key = run.run_name.function_name;
        if (!run.run_name.args.empty())
            key += "/" + run.run_name.args;
        return key;
    }
    std::map<std::string, double> m_values;
    std::map<std::string, std::string> m_errors;
};

struct Figure {
    const char* label;
    const char* bench;
    const char* over; // null: the value itself is the figure
    const char* counter;
    bool atMost;
    double bound;
    // Rates are compared as they are; times per sample come from the rate.
    bool perSampleTime;
};

const Figure kFigures[] = {
    {"host cost per sample, batch of 1, PushBatch / floor", "BM_PushBatch/1",
     "BM_FloorNewCopyAppend/1", "items_per_second", true, 1.0, true},
    {"host cost per sample, batch of 100, PushBatch / floor", "BM_PushBatch/100",
     "BM_FloorNewCopyAppend/100", "items_per_second", true, 1.0, true},
    {"host cost per sample, batch of 1000, PushBatch / floor", "BM_PushBatch/1000",
     "BM_FloorNewCopyAppend/1000", "items_per_second", true, 1.0, true},
    {"forwarding rate into SQLite, worker / plain loop", "BM_ForwardRate/0", nullptr, "ratio",
     false, 0.9, false},
    {"forwarding rate into PostgreSQL, worker / plain loop", "BM_ForwardRate/1", nullptr, "ratio",
     false, 0.9, false},
    {"bytes held per queued sample, batches of 1", "BM_QueuedMemory/1", nullptr, "bytes_per_sample",
     true, 80.0, false},
    {"bytes held per queued sample, batches of 100", "BM_QueuedMemory/100", nullptr,
     "bytes_per_sample", true, 80.0, false},
    {"bytes held per queued sample, batches of 1000", "BM_QueuedMemory/1000", nullptr,
     "bytes_per_sample", true, 80.0, false},
    {"STOREFORWARD host cost per sample, batch of 1, / floor", "BM_PushBatchStoreForward/1/0",
     "BM_FloorNewCopyAppend/1", "items_per_second", true, 1.0, true},
    {"STOREFORWARD host cost per sample, batch of 100, / floor", "BM_PushBatchStoreForward/100/0",
     "BM_FloorNewCopyAppend/100", "items_per_second", true, 1.0, true},
    {"STOREFORWARD host cost per sample, batch of 1000, / floor", "BM_PushBatchStoreForward/1000/0",
     "BM_FloorNewCopyAppend/1000", "items_per_second", true, 1.0, true},
    {"STOREFORWARD bytes per queued sample, batches of 1", "BM_QueuedMemoryStoreForward/1", nullptr,
     "bytes_per_sample", true, 80.0, false},
    {"STOREFORWARD bytes per queued sample, batches of 100", "BM_QueuedMemoryStoreForward/100",
     nullptr, "bytes_per_sample", true, 80.0, false},
    {"STOREFORWARD bytes per queued sample, batches of 1000", "BM_QueuedMemoryStoreForward/1000",
     nullptr, "bytes_per_sample", true, 80.0, false},
    {"STOREFORWARD heap peak under a burst, / SPOOLMEMORY + one move", "BM_BurstMemoryStoreForward",
     nullptr, "ratio", true, 1.0, false},
};

} // namespace

int main(int argc, char** argv) {
    // A warm heap on both sides of every comparison. By default glibc hands
    // the top of the heap back to the kernel as soon as a freed block makes it
    // larger than 128 KiB; the next allocations then pay a page fault per 4
    // KiB. Which side pays depends only on block sizes (the floor's 48-byte
    // records never reach the top), and a host that runs all day has its
    // memory mapped, so neither side is measured with that cost.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Repetitions of the two sides of a ratio take turns, so that a machine
    // that gets busier during the run weighs on both alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 2;
    CCollectingReporter reporter;
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (ran == 0)
        return 2;

    int status = 0;
    std::printf("\nforward figures (ratios of medians measured in this run):\n");
    for (const Figure& f : kFigures) {
        double value = 0, base = 0;
        std::string why;
        if (!reporter.Get(f.bench, f.counter, value, why) ||
            (f.over && !reporter.Get(f.over, f.counter, base, why))) {
            // A filtered-out benchmark is no failure; one that failed is.
            if (why == "not run") {
                std::printf("  %-58s not run\n", f.label);
                continue;
            }
            std::printf("  %-58s NOT MEASURED: %s\n", f.label, why.c_str());
            status = 1;
            continue;
        }
        double figure = value;
        if (f.over)
            figure = f.perSampleTime ? base / value : value / base;
        const bool ok = f.atMost ? figure <= f.bound : figure >= f.bound;
        if (!ok)
            status = 1;
        std::printf("  %-58s %8.3f  (bound %s %.2f) %s\n", f.label, figure,
                    f.atMost ? "<=" : ">=", f.bound, ok ? "ok" : "MISSED");
    }
    return status;
}
