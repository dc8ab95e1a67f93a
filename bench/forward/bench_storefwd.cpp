// Store and forward (STOREFORWARD=1): what SaveRTDB costs the host's thread
// and what a queued sample holds while the database is away and the helper
// spools behind the host's back, and how fast a spool of a million samples
// drains once the database answers, beside the forwarding rate of the same
// mode from memory.
#include "bench/forward/bench_forward.h"
#include "extdb/extdb.h"
#include "forward/extdb_thread.h"
#include "forward/spool.h"
#include "forward/status.h"
#include "forward/store_forward.h"
#include "settings/settings.h"
#include "zurbase/zurbase_host.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A working directory of its own with the mode's keys, loaded as ZURLibInit
// loads them (the spool file and the status file land there); the source
// comes from CBenchPlugin afterwards. Removed with what it holds.
class CModeSettings {
public:
    CModeSettings(bool batched, const std::string& more = "") {
        const char* base = std::getenv("KESTO_BENCH_TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/sf-bench.XXXXXX";
        m_dir = ::mkdtemp(pattern.data()) ? pattern : std::string();
        std::ofstream(m_dir + "/KESTO.ini")
            << "[DATABASE]\nSTOREFORWARD=1\n"
            << (batched ? "BATCHWRITE=1\n" : "") << more << "[STATUS]\nFILE=\n";
        char cwd[4096];
        const bool back = ::getcwd(cwd, sizeof cwd) != nullptr;
        if (!m_dir.empty() && ::chdir(m_dir.c_str()) == 0) {
            m_modes = LoadSettings();
            if (back && ::chdir(cwd) != 0)
                m_dir.clear();
        }
    }
    ~CModeSettings() {
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    CModeSettings(const CModeSettings&) = delete;
    CModeSettings& operator=(const CModeSettings&) = delete;
    bool Ok() const { return !m_dir.empty() && m_modes.storeForward; }
    const ModeSettings& Modes() const { return m_modes; }

private:
    std::string m_dir;
    ModeSettings m_modes;
};

// Until the worker has met the unreachable database once and is in its
// outage: from then on the helper spools what is a second old.
bool WaitForOutage(CBenchWorker& worker, CBenchBatch& first) {
    worker->PushBatch(first.Get());
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (worker->Snapshot().outages == 0) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

constexpr int kSamplesPerStretch = 65536;

// The host's thread with the mode on while the database is away: the copy,
// with the helper moving old blocks to the spool at the same time.
void BM_PushBatchStoreForward(benchmark::State& state) {
    const int batchSize = static_cast<int>(state.range(0));
    BenchDsn dsn;
    std::string why;
    // A small spool limit keeps the file of a long run small; dropping at
    // the limit is the helper's work, not the host's.
    CModeSettings mode(false, "SPOOLLIMIT=16\nSPOOLMEMORY=4\n");
    if (!mode.Ok() || !UnreachableDatabase(dsn, why)) {
        state.SkipWithError(mode.Ok() ? why.c_str() : "no working directory for the mode");
        return;
    }
    CBenchPlugin plugin(dsn);
    CBenchBatch first(1, 0), batch(batchSize, 1);
    CBenchWorker worker(mode.Modes());
    if (!WaitForOutage(worker, first)) {
        state.SkipWithError("the worker met no outage");
        return;
    }
    const int pushes = kSamplesPerStretch / batchSize;
    const std::uint64_t bound = mode.Modes().SpoolMemoryBytes();
    const bool overlap = state.range(1) != 0;
    // Counters are the process's: what waits or went is compared with what
    // this run handed over since the outage began.
    const ForwardStatusSnapshot base = worker->Snapshot();
    const std::uint64_t before = base.spooled + base.queuedMemory + base.dropped;
    for (auto _ : state) {
        // Untimed: the helper brings the queue back within SPOOLMEMORY, as it
        // does for a host that hands over at any real rate; unless the
        // stretch is to overlap its spool write, until that write is done.
        const auto settled = [&] {
            const ForwardStatusSnapshot s = worker->Snapshot();
            return s.queuedMemoryBytes <= bound &&
                   (overlap || s.spooled + s.queuedMemory + s.dropped - before ==
                                   s.handedOver - base.handedOver);
        };
        // Looked for without sleeping: a thread that has just woken finds its
        // caches taken by others, which BM_PushBatch, never asleep, would not
        // pay either.
        while (!settled())
            std::this_thread::yield();
        const auto t0 = Clock::now();
        for (int i = 0; i < pushes; ++i)
            worker->PushBatch(batch.Get());
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
    state.SetItemsProcessed(state.iterations() * pushes * batchSize);
}

double HeapInUse() {
    return static_cast<double>(mallinfo2().uordblks);
}

// `total` samples of CBenchBatch's numbering in host batches of `size`.
std::vector<std::unique_ptr<CBenchBatch>> Batches(int total, int size) {
    std::vector<std::unique_ptr<CBenchBatch>> out;
    for (int i = 0; i < total; i += size)
        out.push_back(std::make_unique<CBenchBatch>(size, i));
    return out;
}

// What the memory benchmarks stand on: the mode's keys, the unreachable
// database, the plug-in's settings, and a worker per iteration that has met
// the outage before the heap is read. The run is skipped with the reason when
// any of it is missing.
class CAwayMemoryRun {
public:
    // `firstIndex` numbers the batch that makes the worker meet the outage,
    // after the samples the benchmark hands over.
    CAwayMemoryRun(benchmark::State& state, const std::string& keys, int firstIndex)
        : m_state(state), m_mode(false, keys), m_first(1, firstIndex) {
        std::string why;
        if (!m_mode.Ok())
            state.SkipWithError("no working directory for the mode");
        else if (!UnreachableDatabase(m_dsn, why))
            state.SkipWithError(why.c_str());
        else
            m_plugin.emplace(m_dsn);
    }
    bool Ok() const { return m_plugin.has_value(); }
    const ModeSettings& Modes() const { return m_mode.Modes(); }
    // Null, and the run skipped, when the worker met no outage.
    std::unique_ptr<CBenchWorker> WorkerInOutage() {
        auto worker = std::make_unique<CBenchWorker>(m_mode.Modes());
        if (WaitForOutage(*worker, m_first))
            return worker;
        m_state.SkipWithError("the worker met no outage");
        return nullptr;
    }

private:
    benchmark::State& m_state;
    CModeSettings m_mode;
    BenchDsn m_dsn;
    CBenchBatch m_first;
    std::optional<CBenchPlugin> m_plugin;
};

// What a queued sample holds in memory with the mode on: at once after the
// hand-over (the blocks, as without the mode), and once the helper has moved
// them to the spool.
void BM_QueuedMemoryStoreForward(benchmark::State& state) {
    constexpr int kQueued = 100000;
    CAwayMemoryRun run(state, "", kQueued);
    if (!run.Ok())
        return;
    const auto batches = Batches(kQueued, static_cast<int>(state.range(0)));
    double queued = 0, spooled = 0;
    for (auto _ : state) {
        const auto worker = run.WorkerInOutage();
        if (!worker)
            return;
        const double before = HeapInUse();
        for (auto& b : batches)
            (*worker)->PushBatch(b->Get());
        queued = (HeapInUse() - before) / kQueued;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((*worker)->Snapshot().spooled < static_cast<std::uint64_t>(kQueued) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // What the helper and the spool's connection keep besides (its page
        // cache) counts against the samples.
        spooled = (HeapInUse() - before) / kQueued;
    }
    state.counters["bytes_per_sample"] = queued;
    state.counters["bytes_per_sample_spooled"] = spooled;
}

// A burst while the database is away: 600,000 samples handed over in 0.7 s
// (batches of 100, one every 117 us) with SPOOLMEMORY=8. The heap's peak
// above its level before the burst, sampled every millisecond on a thread of
// its own, against the bound the helper keeps: SPOOLMEMORY, one move of
// blocks and their records' copies, and the spool connection's page cache
// (SQLite's default, 2 MiB).
void BM_BurstMemoryStoreForward(benchmark::State& state) {
    constexpr int kSamples = 600'000, kBatch = 100;
    constexpr auto kPace = std::chrono::nanoseconds(700'000'000LL * kBatch / kSamples);
    CAwayMemoryRun run(state, "SPOOLMEMORY=8\nSPOOLLIMIT=0\n", kSamples);
    if (!run.Ok())
        return;
    const auto batches = Batches(kSamples, kBatch);
    const std::uint64_t keep = run.Modes().SpoolMemoryBytes();
    const double bound = static_cast<double>(keep + CStoreForward::kMoveBytes * 2 + (2u << 20));
    double peak = 0, took = 0;
    for (auto _ : state) {
        const auto worker = run.WorkerInOutage();
        if (!worker)
            return;
        const double before = HeapInUse();
        std::atomic<bool> done{false};
        std::atomic<double> highest{0};
        std::thread sampler([&] {
            while (!done.load()) {
                const double now = HeapInUse() - before;
                if (now > highest.load())
                    highest.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto t0 = Clock::now();
        auto next = t0;
        for (auto& b : batches) {
            (*worker)->PushBatch(b->Get());
            next += kPace;
            while (Clock::now() < next) {
            }
        }
        took = Seconds(Clock::now() - t0);
        // Until the helper has moved everything beyond SPOOLMEMORY.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((*worker)->Snapshot().queuedMemoryBytes > keep && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done = true;
        sampler.join();
        peak = highest.load();
    }
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["bound_MiB"] = bound / (1 << 20);
    state.counters["ratio"] = peak / bound;
    state.counters["burst_s"] = took;
}

// Writes `n` samples of CBenchBatch's numbering from `first` on into the
// spool file the mode's settings name, a thousand to an entry, as the helper
// spools them during an outage.
bool FillSpool(const ModeSettings& modes, int first, int n) {
    CSpool spool;
    if (!spool.Open(modes.spoolFilePath, 0))
        return false;
    std::vector<SampleRecord> records(1000);
    std::uint64_t dropped = 0;
    for (int at = 0; at < n; at += 1000) {
        for (int i = 0; i < 1000; ++i)
            records[static_cast<std::size_t>(i)] = CBenchBatch::Sample(first + at + i);
        const SpoolInput in{records.data(), records.size(), 1.0};
        if (!spool.Append(&in, 1, dropped))
            return false;
    }
    return true;
}

std::string RowQuery(int index) {
    const SampleRecord r = CBenchBatch::Sample(index);
    return "SELECT SENID FROM RTSQ WHERE SENID=" + std::to_string(r.sensorId) +
           " AND TIME=" + TimeText(r.time);
}

bool WaitForRow(CPlainConnection& db, int index, std::chrono::seconds limit) {
    const std::string query = RowQuery(index);
    const auto deadline = Clock::now() + limit;
    while (!db.HasRow(query)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Args: backend (0 SQLite, 1 PostgreSQL), batched (0, 1), spooled samples,
// samples forwarded from memory for the reference.
void BM_SpoolDrain(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const bool batched = state.range(1) != 0;
    const int spooledN = static_cast<int>(state.range(2));
    const int memoryN = static_cast<int>(state.range(3));
    BenchDsn dsn;
    std::string why;
    CModeSettings mode(batched);
    if (!mode.Ok() || !BenchDatabase(backend, dsn, why)) {
        state.SkipWithError(mode.Ok() ? why.c_str() : "no working directory for the mode");
        return;
    }
    CPlainConnection db(dsn);
    if (!db.Connected() || !db.PrepareTables(backend)) {
        state.SkipWithError(db.Error().c_str());
        return;
    }
    CBenchPlugin plugin(dsn);
    double drainRate = 0, firstRate = 0, forwardRate = 0;
    for (auto _ : state) {
        // The same mode forwarding from memory: a marker first, so that the
        // timing starts with a cycle, not with the wait before one.
        db.Exec("DELETE FROM RTSQ");
        {
            std::vector<std::unique_ptr<CBenchBatch>> batches;
            for (int i = 0; i < memoryN; i += 100)
                batches.push_back(std::make_unique<CBenchBatch>(100, i));
            CBenchBatch marker(1, memoryN);
            CBenchWorker worker(mode.Modes());
            worker->PushBatch(marker.Get());
            if (!WaitForRow(db, memoryN, std::chrono::seconds(30))) {
                state.SkipWithError("the worker did not write the marker");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(950));
            const auto t0 = Clock::now();
            for (auto& b : batches)
                worker->PushBatch(b->Get());
            if (!WaitForRow(db, memoryN - 1, std::chrono::seconds(600))) {
                state.SkipWithError("not every sample from memory was written");
                return;
            }
            forwardRate = memoryN / Seconds(Clock::now() - t0);
        }
        // The spool an outage leaves, drained by the next start.
        db.Exec("DELETE FROM RTSQ");
        if (!FillSpool(mode.Modes(), 0, spooledN)) {
            state.SkipWithError("the spool could not be filled");
            return;
        }
        CBenchWorker worker(mode.Modes());
        // From the first row: the wait of up to a second before the worker's
        // first cycle is its latency, not its rate (the reference leaves it
        // out the same way).
        if (!WaitForRow(db, 0, std::chrono::seconds(30))) {
            state.SkipWithError("the drain did not begin");
            return;
        }
        const auto t0 = Clock::now();
        // The first rows of the drain are the same samples, into the same
        // emptied table, as the reference's: the fair comparison. The rest
        // go into a table ten times larger, which slows any writer.
        if (!WaitForRow(db, memoryN - 1, std::chrono::seconds(600))) {
            state.SkipWithError("the spool was not drained");
            return;
        }
        firstRate = memoryN / Seconds(Clock::now() - t0);
        if (!WaitForRow(db, spooledN - 1, std::chrono::seconds(1200))) {
            state.SkipWithError("the spool was not drained");
            return;
        }
        const double took = Seconds(Clock::now() - t0);
        if (db.Count("SELECT COUNT(*) FROM RTSQ") != spooledN) {
            state.SkipWithError("the drained spool did not give every row");
            return;
        }
        drainRate = spooledN / took;
        state.SetIterationTime(took);
    }
    state.counters["drain_per_s"] = drainRate;
    state.counters["drain_first_per_s"] = firstRate;
    state.counters["forward_per_s"] = forwardRate;
    state.counters["ratio"] = firstRate / forwardRate;
}

} // namespace

// Second argument 1: each stretch begins while the helper writes the last
// one's blocks to the spool on another core.
BENCHMARK(BM_PushBatchStoreForward)
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BurstMemoryStoreForward)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedMemoryStoreForward)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A million spooled samples each way but per sample into PostgreSQL, where
// 200,000 take a minute already; the reference from memory takes a tenth.
BENCHMARK(BM_SpoolDrain)
    ->Args({0, 0, 1'000'000, 100'000})
    ->Args({0, 1, 1'000'000, 100'000})
    ->Args({1, 0, 200'000, 20'000})
    ->Args({1, 1, 1'000'000, 100'000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
