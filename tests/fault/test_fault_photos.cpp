// Photographs with store and forward through a server restart and an outage:
// the host's thread calls SavePhotoFile at a steady pace beside a sample
// stream; every record arrives in CAMIMGS once, with its URL, none reported
// on its own, the outage told once.
#include "forward/status.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using namespace faulttest;
using namespace kestotest;

namespace {

// How long the server stays stopped: long enough for the worker's back-off
// to try more than once (1, 2, 4 s) while photographs keep coming.
constexpr auto kOutage = 8s;

constexpr std::int32_t kCamBase = 700'000;
const zur::CDateTime kPhotoEpoch = zur::CDateTime::FromParts(2024, 5, 1, 0, 0, 0);

PhotoRecord Photo(std::int64_t n) {
    PhotoRecord p;
    p.camId = kCamBase + static_cast<std::int32_t>(n % 7);
    p.imgTime = zur::CDateTime::FromSeconds(kPhotoEpoch.ToSeconds() + n);
    p.imgUrl = "http://cam.example/" + std::to_string(n) + ".jpg?a=1,b='2'";
    return p;
}

std::string ImageIdOf(const PhotoRecord& p) {
    return std::to_string(p.camId) + "_" + p.imgTime.Format("%Y%m%d%H%M%S");
}

// One host thread handing over a photograph every `period`.
class CPhotoStream {
public:
    CPhotoStream(PFN_SavePhotoFile save, std::chrono::milliseconds period)
        : m_thread([this, save, period] {
              while (!m_stop.load()) {
                  save(Photo(m_next.load()));
                  ++m_next;
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~CPhotoStream() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::int64_t Count() const { return m_next.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_next{0};
    std::thread m_thread;
};

std::map<std::string, std::string> Camimgs() {
    std::map<std::string, std::string> out;
    std::stringstream in(CPgServer::Psql("SELECT imgid, imgurl FROM camimgs"));
    for (std::string line; std::getline(in, line);) {
        const auto bar = line.find('|');
        if (bar != std::string::npos)
            out[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return out;
}

std::size_t CountWith(const std::vector<std::string>& messages, const std::string& part) {
    std::size_t n = 0;
    for (const std::string& m : messages)
        n += m.find(part) != std::string::npos;
    return n;
}

// What a run left: the messages and the status file.
struct CPhotoRun {
    std::vector<std::string> messages;
    std::map<std::string, std::string> status;
};

class FaultPhotos : public ::testing::TestWithParam<CStoreForwardMode> {
protected:
    // The plug-in with a sample stream and a photograph every 20 ms; `fault`
    // runs a second after they begin, and they go on for a second after it.
    // Then every photograph and sample is waited for, and checked: each in
    // its table once, photographs with their URLs, none reported on its own.
    CPhotoRun Run(const std::function<void()>& fault) {
        ResetKestoTables(Backend::Postgres);
        CHostEnvironment host;
        host.WriteFile("KESTO.ini", PgSettingsFile() + GetParam().keys);
        auto plugin = LoadPlugin();
        EXPECT_TRUE(plugin);
        if (!plugin)
            return {};
        const PluginEntryPoints& entry = plugin->Entry();
        entry.ZURLibInit();
        CSampleStream samples(entry.SaveRTDB, 20, 20ms);
        CPhotoStream photos(entry.SavePhotoFile, 20ms);
        std::this_thread::sleep_for(1s);
        fault();
        std::this_thread::sleep_for(1s);
        photos.Stop();
        samples.Stop();
        const std::int64_t handed = photos.Count();
        const std::int64_t sampleTotal =
            samples.Pushed().back().first + samples.Pushed().back().count;
        EXPECT_TRUE(
            WaitFor([&] { return static_cast<std::int64_t>(Camimgs().size()) >= handed; }, 60s));
        // The samples wait for no photograph.
        EXPECT_TRUE(WaitFor([&] { return RtsqCount() >= sampleTotal; }, 60s));
        entry.ZURLibExit();
        const auto rows = Camimgs();
        std::int64_t missing = 0, wrong = 0;
        for (std::int64_t n = 0; n < handed; ++n) {
            const auto it = rows.find(ImageIdOf(Photo(n)));
            missing += it == rows.end();
            wrong += it != rows.end() && it->second != Photo(n).imgUrl;
        }
        EXPECT_EQ(missing, 0) << "of " << handed << " photographs";
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(static_cast<std::int64_t>(rows.size()), handed);
        EXPECT_EQ(RtsqCount(), sampleTotal);
        CPhotoRun run{host.Messages(), ReadStatusFile(host)};
        // None reported on its own (a duplicate key would be, too).
        EXPECT_EQ(ParseReports(run.messages).reports, 0u);
        EXPECT_EQ(StatusMetric(run.status, kestometric::kPhotosWaiting), 0);
        EXPECT_EQ(StatusMetric(run.status, kestometric::kPhotosDropped), 0);
        EXPECT_EQ(StatusMetric(run.status, kestometric::kQuarantinePhotos), 0);
        EXPECT_EQ(StatusMetric(run.status, kestometric::kLost), 0);
        return run;
    }
};

} // namespace

TEST_P(FaultPhotos, EveryPhotographArrivesOnceThroughARestartAndAnOutage) {
    CServerGuard guard;
    CDurableCommits durable;
    const CPhotoRun run = Run([] {
        CPgServer::Ctl("restart -w -m fast");
        std::this_thread::sleep_for(1500ms);
        CPgServer::Ctl("stop -w -m fast");
        std::this_thread::sleep_for(kOutage);
        CPgServer::Ctl("start -w");
    });
    const std::size_t told = CountWith(run.messages, "a photo record met an unreachable");
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, 2u) << "once per outage: the restart and the stop";
    EXPECT_EQ(CountWith(run.messages, "photo records kept through the outage are written"), told);
    EXPECT_GT(StatusMetric(run.status, kestometric::kPhotosKept), 0);
    EXPECT_EQ(StatusMetric(run.status, kestometric::kPhotosWritten),
              StatusMetric(run.status, kestometric::kPhotosKept));
}

TEST_P(FaultPhotos, PhotographsWaitWhileTheirTableIsRenamed) {
    const CPhotoRun run = Run([] {
        CPgServer::Psql("ALTER TABLE camimgs RENAME TO camimgs_away");
        std::this_thread::sleep_for(6s);
        CPgServer::Psql("ALTER TABLE camimgs_away RENAME TO camimgs");
    });
    EXPECT_EQ(
        CountWith(run.messages, "set up so that no photo record can be written (SQLSTATE 42P01: "),
        1u);
    EXPECT_GT(StatusMetric(run.status, kestometric::kPhotosKept), 0);
}

INSTANTIATE_TEST_SUITE_P(Mode, FaultPhotos, ::testing::ValuesIn(kStoreForwardModes),
                         [](const auto& info) { return std::string(info.param.name); });
