// The simulated acquisition: an acquisition thread of the host that polls the
// demonstration's stations once a second and hands each station's samples to
// the plug-in as one batch, and a photograph every few seconds.
#pragma once

#include "host/records.h"
#include "platform/core/sync.h"
#include "zurhost/demo_data.h"
#include "zurhost/kesto_db.h"
#include "zurhost/plugin_loader.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace zurhost {

class CAcquisitionSimulator {
public:
    struct Stats {
        std::uint64_t batches = 0, samples = 0, abnormal = 0, photos = 0;
    };

    // Every sample and photograph handed over is noted in `check`.
    CAcquisitionSimulator(const PluginEntryPoints& entry, std::vector<CDemoStation> stations,
                          CWrittenCheck& check);
    ~CAcquisitionSimulator();
    CAcquisitionSimulator(const CAcquisitionSimulator&) = delete;
    CAcquisitionSimulator& operator=(const CAcquisitionSimulator&) = delete;

    // False when the thread cannot be made.
    bool Start();
    // Returns once the thread has ended; no hand-over is under way then.
    void Stop();
    Stats GetStats() const;

    static constexpr int kPhotoEverySeconds = 5;

private:
    // Longer gaps than this are a clock set forward or a suspend, not a busy
    // machine: they are not polled after the fact.
    static constexpr std::int64_t kCatchUpSeconds = 60;

    void Run() noexcept;
    void Poll(const zur::CDateTime& now, std::uint64_t tick);

    const PluginEntryPoints& m_entry;
    std::vector<CDemoStation> m_stations;
    CWrittenCheck& m_check;
    zur::CEvent m_stop{true, false};
    std::thread m_thread;
    // The host's own records, written again for each station: the plug-in
    // copies what it needs during the call.
    std::vector<SampleRecord> m_records;
    SampleBatch m_batch;
    std::uint64_t m_sampleCounter = 0;
    std::atomic<std::uint64_t> m_batches{0}, m_samples{0}, m_abnormal{0}, m_photos{0};
};

} // namespace zurhost
