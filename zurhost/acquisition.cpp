#include "zurhost/acquisition.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <system_error>

namespace zurhost {

namespace {
// One sample in eleven reads outside its limits (state class 3), one in
// thirteen carries a warning that is still a normal state (class 1).
std::int32_t SimulatedState(std::uint64_t n) {
    if (n % 11 == 5)
        return 3001 + static_cast<std::int32_t>(n % 7);
    if (n % 13 == 0)
        return 1002;
    return 0;
}
} // namespace

CAcquisitionSimulator::CAcquisitionSimulator(const PluginEntryPoints& entry,
                                             std::vector<CDemoStation> stations,
                                             CWrittenCheck& check)
    : m_entry(entry), m_stations(std::move(stations)), m_check(check) {
    std::size_t most = 0;
    for (const auto& s : m_stations)
        most = std::max(most, s.sensors.size());
    m_records.resize(most);
}

CAcquisitionSimulator::~CAcquisitionSimulator() {
    Stop();
}

bool CAcquisitionSimulator::Start() {
    try {
        m_thread = std::thread([this] { Run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void CAcquisitionSimulator::Stop() {
    m_stop.Set();
    if (m_thread.joinable())
        m_thread.join();
}

CAcquisitionSimulator::Stats CAcquisitionSimulator::GetStats() const {
    return Stats{m_batches.load(), m_samples.load(), m_abnormal.load(), m_photos.load()};
}

void CAcquisitionSimulator::Run() noexcept {
    try {
        std::int64_t last = LLONG_MIN;
        std::uint64_t tick = 0;
        bool stopping = false;
        for (;;) {
            const zur::CDateTime now = zur::CPlatformClock::Now();
            const std::int64_t second = now.ToSeconds();
            // A plant reads once a second whether or not this thread was
            // scheduled in time: seconds that a busy machine made it sleep
            // through are polled now, with their own times (a clock set
            // back, or a long suspend, starts afresh instead).
            if (last != LLONG_MIN && second > last + 1 && second - last <= kCatchUpSeconds)
                for (std::int64_t missed = last + 1; missed < second; ++missed)
                    Poll(zur::CDateTime::FromSeconds(missed), tick++);
            if (second != last) {
                last = second;
                Poll(now, tick++);
            }
            if (stopping)
                return;
            // Woken just after the next second begins, so that each poll has
            // a time of its own.
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            const auto wait = static_cast<std::uint32_t>(1000 - ts.tv_nsec / 1000000 + 5);
            // A stop still polls the second it falls in, so that a run of N
            // seconds hands over every second it lasted.
            stopping = zur::WaitForSingleObject(m_stop, wait) != zur::kWaitTimeout;
        }
    } catch (...) {
        // Memory ran out while a record was built: acquisition ends, the
        // host's report shows how far it came.
    }
}

void CAcquisitionSimulator::Poll(const zur::CDateTime& now, std::uint64_t tick) {
    for (const auto& station : m_stations) {
        const std::size_t n = station.sensors.size();
        m_batch.samples.RemoveAll();
        for (std::size_t k = 0; k < n; ++k) {
            SampleRecord& r = m_records[k];
            r = SampleRecord{};
            const CDemoSensor& sensor = station.sensors[k];
            r.sensorId = sensor.sensorNo;
            r.time = now;
            r.value = DemoValue(sensor.kind, now.ToSeconds(), sensor.sensorNo);
            r.state = SimulatedState(m_sampleCounter++);
            r.ts = static_cast<std::int32_t>(tick % 100000);
            m_batch.samples.Add(&r);
        }
        m_batch.value20 = station.id;
        m_batch.value24 = static_cast<std::int32_t>(n);
        m_batch.batchTime = now;
        m_entry.SaveRTDB(&m_batch);
        std::uint64_t abnormal = 0;
        for (std::size_t k = 0; k < n; ++k) {
            m_check.NoteSample(m_records[k]);
            abnormal += IsAbnormalState(m_records[k].state) ? 1 : 0;
        }
        ++m_batches;
        m_samples += n;
        m_abnormal += abnormal;
    }
    if (tick % kPhotoEverySeconds == 0 && !m_stations.empty()) {
        const CDemoStation& station = m_stations[(tick / kPhotoEverySeconds) % m_stations.size()];
        PhotoRecord photo;
        photo.camId = station.id;
        photo.imgTime = now;
        photo.imgUrl =
            "photos/" + std::to_string(station.id) + "/" + now.Format("%Y%m%d-%H%M%S") + ".jpg";
        m_check.NotePhoto(photo.camId, photo.imgTime, photo.imgUrl);
        m_entry.SavePhotoFile(photo);
        ++m_photos;
    }
}

} // namespace zurhost
