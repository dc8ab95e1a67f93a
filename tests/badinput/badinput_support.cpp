/*
 * Runs the plug-in library for the bad-input tests against a settings file the test supplies. A
 * CStartedPlugin writes that file, loads the library and starts it; PushAndSettle then sends
 * samples and polls the database for a marker row, and the destructor stops the library.
 * ParseSensors works separately, on message texts.
 */
#include "tests/badinput/badinput_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>

namespace badinput {

namespace {
constexpr std::int32_t kMarkerSensor = 999'999;
const zur::CDateTime kMarkerEpoch = zur::CDateTime::FromParts(2030, 1, 1, 0, 0, 0);
} // namespace

std::string SettingsFor(kestotest::Backend backend) {
    const kestotest::DsnInfo dsn = kestotest::Dsn(backend);
    return SettingsFor(dsn.dsn, dsn.user, dsn.password);
}

std::string SettingsFor(const std::string& source, const std::string& user,
                        const std::string& password) {
    return "[DATABASE]\nSOURCENAME=" + source + "\nUSER=" + user + "\nPASSWORD=" + password + "\n";
}

CStartedPlugin::CStartedPlugin(const kestotest::CHostEnvironment& host,
                               const std::string& settingsFile, kestotest::DsnInfo database)
    : m_dsn(std::move(database)) {
    // Written before ZURLibInit, since the settings are loaded from the file at start.
    host.WriteFile("KESTO.ini", settingsFile);
    std::string error;
    m_plugin = CPluginLibrary::Load(
        kestotest::RequireEnv("KESTO_BUILD_DIR") + "/lib/libZUREXTDB_KESTO.so", error);
    // A throw here means the destructor does not run, so ZURLibExit is never called on a library
    // that failed to load.
    if (!m_plugin)
        throw std::runtime_error(error);
    m_plugin->Entry().ZURLibInit();
}

CStartedPlugin::~CStartedPlugin() {
    // Runs before the members are destroyed, so the library object still exists during the call.
    m_plugin->Entry().ZURLibExit();
}

void CStartedPlugin::PushAndSettle(std::vector<SampleRecord> samples) {
    // Unique in the process: a table may outlive one start of the plug-in.
    static std::atomic<int> markers{0};
    // The first marker is stamped 2030-01-01 00:00:00, the second 00:00:01, so an earlier marker's
    // row cannot satisfy a later wait.
    const zur::CDateTime marker = zur::CDateTime::FromSeconds(kMarkerEpoch.ToSeconds() + markers++);
    samples.push_back(kestotest::MakeSample(kMarkerSensor, marker, 0));
    kestotest::CHostBatch batch(std::move(samples));
    Entry().SaveRTDB(batch.Get());
    kestotest::COdbcConnection db(m_dsn);
    EXPECT_TRUE(faulttest::WaitFor(
        [&] {
            return db.Scalar(
                       "SELECT COUNT(*) FROM RTSQ WHERE SENID=" + std::to_string(kMarkerSensor) +
                       " AND TIME={ts '" + marker.Format("%Y-%m-%d %H:%M:%S") + "'}") == "1";
        },
        std::chrono::seconds(15)))
        << "the worker did not get through the batch";
}

std::set<std::int32_t> ParseSensors(const std::vector<std::string>& messages) {
    // Takes the number after "SENID=" or "VALUES (", so "VALUES (12, ..." yields 12. Only the
    // first match of a message counts, and repeated sensors collapse in the set.
    static const std::regex sensor(R"((?:SENID=|VALUES \()(-?\d+))");
    std::set<std::int32_t> out;
    std::smatch m;
    for (const std::string& text : messages)
        if (std::regex_search(text, m, sensor))
            out.insert(std::atoi(m[1].str().c_str()));
    return out;
}

} // namespace badinput
