// The plug-in next to a control-room server that restarts and drops its
// connections: a stream of numbered samples, photographs and an export run go
// on while the server is restarted (fast and immediate) and the plug-in's
// backends are killed. Afterwards every sample and photograph is accounted
// for: in the database exactly once, or named in a rejection report, or sent
// while the server could not be connected to.
//
// The plug-in does not retry. A statement that fails is reported and its
// sample is lost; a sample whose connection cannot be opened is dropped
// without a report. The windows in which dropping is allowed are therefore
// taken from outside: from the moment before the stop command until a new
// connection first succeeds. A sample reaches the database up to a second
// (the worker's cycle) plus the queue ahead of it after SaveRTDB returned, so
// a sample pushed shortly before a window may still meet it: kForwardLead, or
// more when the write times that the server records show longer delays.
// Photographs and export slices run synchronously and get no lead.
#include "export/outlocal_thread.h"
#include "extdb/extdb.h"
#include "extdb/settings_in_force.h"
#include "settings/settings.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <cmath>
#include <functional>
#include <future>
#include <gtest/gtest.h>

using namespace faulttest;
using namespace kestotest;

namespace {

constexpr auto kForwardLead = 2s;
constexpr auto kPollSlack = 500ms;

// The export worker, run here on its own copy of the connection code: it
// meets the same server faults as the plug-in, on a connection of its own.
constexpr std::int32_t kExportSensorBase = 2'000'000;
constexpr int kExportHours = 200;
constexpr int kSensorsPerStation = 3;
const std::vector<std::int32_t> kExportStations = {71, 72};
const zur::CDateTime kExportEpoch = zur::CDateTime::FromParts(2023, 6, 1, 0, 0, 0);

std::int32_t ExportSensor(std::int32_t station, int k) {
    return kExportSensorBase + station * 10 + k;
}
zur::CDateTime ExportTime(int hour, int k) {
    return zur::CDateTime::FromSeconds(kExportEpoch.ToSeconds() + hour * 3600 + k * 60);
}
double ExportValue(int hour, int k) {
    return hour * 0.5 + k;
}

void SeedExportHistory() {
    std::string sql = "BEGIN;";
    for (std::int32_t s : kExportStations) {
        sql += "INSERT INTO RTU (ID, NAME) VALUES (" + std::to_string(s) + ", 'station');";
        for (int k = 0; k < kSensorsPerStation; ++k) {
            sql += "INSERT INTO SENSORDEF (ID, RTUID, SENSORNO) VALUES (" +
                   std::to_string(s * 100 + k) + "," + std::to_string(s) + "," +
                   std::to_string(ExportSensor(s, k)) + ");";
            for (int h = 0; h < kExportHours; ++h)
                sql += "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, VALUE) VALUES (" +
                       std::to_string(s) + "," + std::to_string(s * 100 + k) + ",'" +
                       ExportTime(h, k).Format("%Y-%m-%d %H:%M:%S") + "'," +
                       std::to_string(ExportValue(h, k)) + ");";
        }
    }
    std::string error;
    ASSERT_TRUE(zurbase::ExecLocalStore(sql + "COMMIT;", &error)) << error;
}

class CExportRun {
public:
    CExportRun() {
        const DsnInfo pg = Dsn(Backend::Postgres);
        CreateExtDBLock();
        ExtDBSettings values = CopySettingsInForce();
        values.sourceName = pg.dsn;
        values.userName = pg.user;
        values.password = pg.password;
        PutSettingsInForce(values, false);
        m_worker.m_bAutoDelete = false;
        EXPECT_TRUE(m_worker.CreateThread(zur::kCreateSuspended));
        m_worker.ResumeThread();
        auto handle = m_window.get_future();
        m_receiver = std::thread([this] { Receive(); });
        m_worker.m_hProgressWnd = handle.get();
    }
    ~CExportRun() {
        m_stopReceiving = true;
        m_receiver.join();
        EXPECT_TRUE(m_worker.StopThread());
        CloseExtDB();
        DestroyExtDBLock();
    }
    void Start() {
        m_worker.m_stationIds = kExportStations;
        m_worker.m_startTime = kExportEpoch;
        m_worker.m_endTime = ExportTime(kExportHours, 0);
        g_exportBusy = true;
        m_started = Clock::now();
        m_worker.m_hStartEvent->Set();
    }
    bool WaitDone(std::chrono::seconds limit) {
        return WaitFor([this] { return m_done.load(); }, limit);
    }
    // When the progress of slice i (from 1) arrived; [0] is the start.
    std::vector<Clock::time_point> Progress() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Clock::time_point> p{m_started};
        p.insert(p.end(), m_progress.begin(), m_progress.end());
        return p;
    }
    std::vector<std::uintptr_t> Counters() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counters;
    }

private:
    void Receive() {
        // Posted window messages land in the queue of a thread object.
        zur::CWinThread self;
        self.AttachToCurrentThread();
        zur::CQueueWindow progressWindow;
        m_window.set_value(progressWindow.Handle());
        while (!m_stopReceiving) {
            zur::Message m;
            if (!zur::GetThreadMessage(m, 100))
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m.message == WM_EXPORT_PROGRESS) {
                m_progress.push_back(Clock::now());
                m_counters.push_back(m.wParam);
            } else if (m.message == WM_EXPORT_DONE) {
                m_done = true;
            }
        }
        progressWindow.Destroy();
        self.DetachFromCurrentThread();
    }

    COutLocalDataThread m_worker;
    std::promise<zur::WindowHandle> m_window;
    std::thread m_receiver;
    std::atomic<bool> m_stopReceiving{false}, m_done{false};
    mutable std::mutex m_mutex;
    Clock::time_point m_started;
    std::vector<Clock::time_point> m_progress;
    std::vector<std::uintptr_t> m_counters;
};

// A host thread handing over one photograph of camera 900 every 100 ms; the
// URL holds quotes, which only a bound parameter carries unchanged.
constexpr std::int32_t kCamera = 900;
const zur::CDateTime kPhotoEpoch = zur::CDateTime::FromParts(2024, 2, 1, 0, 0, 0);
struct CSentPhoto {
    std::string imageId, url;
    Clock::time_point begin, end;
};
class CPhotoStream {
public:
    explicit CPhotoStream(PFN_SavePhotoFile save) : m_thread([this, save] { Loop(save); }) {}
    ~CPhotoStream() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::vector<CSentPhoto>& Sent() const { return m_sent; }

private:
    void Loop(PFN_SavePhotoFile save) {
        for (int k = 0; !m_stop; ++k) {
            PhotoRecord photo;
            photo.camId = kCamera;
            photo.imgTime = zur::CDateTime::FromSeconds(kPhotoEpoch.ToSeconds() + k);
            photo.imgUrl = "file:///photos/900/" + std::to_string(k) + ".jpg?by='op'";
            CSentPhoto sent{ImageId(photo.camId, photo.imgTime), photo.imgUrl, Clock::now(), {}};
            save(photo);
            sent.end = Clock::now();
            m_sent.push_back(sent);
            std::this_thread::sleep_for(100ms);
        }
    }
    std::atomic<bool> m_stop{false};
    std::vector<CSentPhoto> m_sent;
    std::thread m_thread;
};

struct CFault {
    const char* what;
    std::function<void()> run;
    // A kill leaves the server up: every sample that it costs is reported.
    bool serverDown;
};

void DownFor(const char* stopArgs, std::chrono::milliseconds down) {
    CPgServer::Ctl(stopArgs);
    std::this_thread::sleep_for(down);
    CPgServer::Ctl("start -w");
}

const std::vector<CFault> kFaults = {
    {"backends killed", [] { CPgServer::TerminateBackends(); }, false},
    {"restart -m fast", [] { CPgServer::Ctl("restart -w -m fast"); }, true},
    {"stop -m immediate, 1.5 s down", [] { DownFor("stop -m immediate", 1500ms); }, true},
    {"backends killed", [] { CPgServer::TerminateBackends(); }, false},
    {"stop -m fast, 1.5 s down", [] { DownFor("stop -m fast", 1500ms); }, true},
    {"restart -m immediate", [] { CPgServer::Ctl("restart -w -m immediate"); }, true},
    {"backends killed", [] { CPgServer::TerminateBackends(); }, false},
};

double Value(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

} // namespace

TEST(FaultRestarts, EverySampleAndPhotoIsWrittenOnceReportedOrSentWhileDown) {
    CServerGuard guard;
    CDurableCommits durable;
    ResetKestoTables(Backend::Postgres);
    InstallWriteAudit();
    CHostEnvironment host;
    host.WriteFile("KESTO.ini", PgSettingsFile());
    SeedExportHistory();
    auto plugin = LoadPlugin();
    ASSERT_TRUE(plugin);
    const PluginEntryPoints& entry = plugin->Entry();
    entry.ZURLibInit();

    COutageLog outages;
    std::vector<CPushedBatch> pushed;
    std::vector<CSentPhoto> photos;
    CExportRun exportRun;
    {
        CSampleStream stream(entry.SaveRTDB, 5, 20ms);
        CPhotoStream photoStream(entry.SavePhotoFile);
        exportRun.Start();
        std::this_thread::sleep_for(2s);
        for (const CFault& fault : kFaults) {
            const auto begin = Clock::now();
            fault.run();
            if (fault.serverDown)
                outages.Add({fault.what, begin, CPgServer::WaitAccepting()});
            else
                std::printf("[fault] %-36s at %8.3f s (server up)\n", fault.what, Stamp(begin));
            std::this_thread::sleep_for(2500ms);
        }
        stream.Stop();
        photoStream.Stop();
        pushed = stream.Pushed();
        photos = photoStream.Sent();
    }
    ASSERT_FALSE(pushed.empty());
    ASSERT_TRUE(exportRun.WaitDone(60s)) << "the export run did not end";
    // Everything pushed after the last fault is written within a few cycles.
    const std::int64_t last = pushed.back().first + pushed.back().count - 1;
    EXPECT_TRUE(WaitFor(
        [&] {
            return !RtsqRows(kStreamSensorBase + static_cast<std::int32_t>(last),
                             kStreamSensorBase + static_cast<std::int32_t>(last) + 1)
                        .empty();
        },
        30s))
        << "the last sample never arrived";
    const auto exitBegin = Clock::now();
    entry.ZURLibExit();
    EXPECT_LT(Clock::now() - exitBegin, 16s);

    const CReported reported = ParseReports(host.Messages());
    EXPECT_GT(reported.reports, 0u) << "no fault cost a statement: the scenario tested nothing";
    EXPECT_EQ(RepeatedWrites(), std::vector<std::string>{}) << "rows written more than once";
    EXPECT_EQ(host.ErrorLog().find("23505"), std::string::npos)
        << "a second insert of one row was attempted";

    // The sample stream.
    const auto rows = RtsqRows(kStreamSensorBase, kExportSensorBase);
    const auto written = WriteTimes(kStreamSensorBase, kExportSensorBase);
    const double worstLatency = WorstPushToWrite(pushed, written);
    const auto lead = std::max<Clock::duration>(
        kForwardLead, std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(worstLatency) + kPollSlack));
    const CStreamCheck check = CheckStream(pushed, rows);
    const std::size_t total = check.handed, inDb = check.held;
    const std::vector<std::string>& wrong = check.wrong;
    std::size_t reportedWritten = 0, reportedLost = 0, droppedWhileDown = 0;
    // A reported sample in RTSQ: its query failed, and its insert ran on the
    // next connection.
    for (const RowKey& key : reported.samples)
        reportedWritten += rows.count(key);
    std::vector<std::string> lost;
    for (const std::int64_t n : check.missing) {
        const CPushedBatch& b = *BatchOf(pushed, n);
        if (reported.samples.count({StreamSample(n).sensorId, StreamTimeText(n)}))
            ++reportedLost;
        else if (outages.Meets(b.begin, b.end, lead, kPollSlack))
            ++droppedWhileDown;
        else
            lost.push_back(std::to_string(n) + " pushed at " + std::to_string(Stamp(b.begin)));
    }
    std::printf("[fault] samples: %zu pushed, %zu written (%zu of them reported), %zu reported and "
                "lost, %zu dropped while down; worst push-to-write %.3f s\n",
                total, inDb, reportedWritten, reportedLost, droppedWhileDown, worstLatency);
    EXPECT_EQ(check.unexplained, 0u) << "rows that no pushed sample explains";
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(lost, std::vector<std::string>{}) << "lost without a report while the server was up;"
                                                << " outages:\n"
                                                << outages.Describe();

    // The photographs.
    std::map<std::string, std::string> images;
    for (const auto& row :
         COdbcConnection(Dsn(Backend::Postgres)).Query("SELECT IMGID, IMGURL FROM CAMIMGS"))
        images[row[0]] = row[1];
    std::size_t photosInDb = 0;
    std::vector<std::string> photosLost;
    for (const CSentPhoto& p : photos) {
        if (auto it = images.find(p.imageId); it != images.end()) {
            ++photosInDb;
            EXPECT_EQ(it->second, p.url);
        } else if (!reported.images.count(p.imageId) && !outages.Meets(p.begin, p.end)) {
            photosLost.push_back(p.imageId);
        }
    }
    std::printf("[fault] photos: %zu sent, %zu written\n", photos.size(), photosInDb);
    EXPECT_EQ(images.size(), photosInDb) << "rows that no photograph explains";
    EXPECT_EQ(photosLost, std::vector<std::string>{});

    // The export: each slice's samples, written between its progress message
    // and the one before.
    const auto progress = exportRun.Progress();
    const std::size_t slices = kExportStations.size() * kExportHours;
    std::vector<std::uintptr_t> expectedCounters(slices);
    for (std::size_t i = 0; i < slices; ++i)
        expectedCounters[i] = i + 1;
    EXPECT_EQ(exportRun.Counters(), expectedCounters);
    ASSERT_EQ(progress.size(), slices + 1);
    const auto exported = RtsqRows(kExportSensorBase, kExportSensorBase + 10'000);
    std::size_t exportedInDb = 0;
    std::vector<std::string> exportLost;
    for (std::size_t slice = 1; slice <= slices; ++slice) {
        const std::int32_t station = kExportStations[(slice - 1) / kExportHours];
        const int hour = static_cast<int>((slice - 1) % kExportHours);
        for (int k = 0; k < kSensorsPerStation; ++k) {
            const RowKey key{ExportSensor(station, k),
                             ExportTime(hour, k).Format("%Y-%m-%d %H:%M:%S")};
            if (auto it = exported.find(key); it != exported.end()) {
                ++exportedInDb;
                EXPECT_EQ(Value(it->second), ExportValue(hour, k)) << key.second;
            } else if (!reported.samples.count(key) &&
                       !outages.Meets(progress[slice - 1] - kPollSlack, progress[slice])) {
                exportLost.push_back(std::to_string(key.first) + " " + key.second);
            }
        }
    }
    std::printf("[fault] export: %zu samples, %zu written\n", slices * kSensorsPerStation,
                exportedInDb);
    EXPECT_EQ(exported.size(), exportedInDb);
    EXPECT_EQ(exportLost, std::vector<std::string>{});
}
