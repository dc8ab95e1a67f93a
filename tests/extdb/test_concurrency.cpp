// Writers of samples and photographs, station queries of the user-interface
// thread and the settings dialog's replacement of the settings, all at once
// on the one connection.
#include "tests/extdb/extdb_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using namespace kestotest;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Together 3 * 60 = 180 sensors and 2 * 60 = 120 photographs, each written twice.
constexpr int kSampleWriters = 3;
constexpr int kPhotoWriters = 2;
constexpr int kWrites = 60;

// Gives each writer a range of its own: writer 0 has 1000 to 1059, writer 2 has 3000 to 3059. No
// two threads write the same row, so the value expected at the end does not depend on their order.
int SensorOf(int writer, int i) {
    return (writer + 1) * 1000 + i;
}
std::int32_t CameraOf(int writer) {
    return 100 + writer;
}
// One second apart, carrying into the minutes from i = 60 on. With the camera number this makes
// each photograph's key unique.
zur::CDateTime ShotOf(int i) {
    return zur::CDateTime::FromParts(2009, 3, 15, 9, i / 60, i % 60);
}
// Halves and quarters are exact in a float, so the stored value can be compared for equality. For
// i = 7 the first write is 7.5 and the last 7.25.
float FirstValue(int i) {
    return static_cast<float>(i) + 0.5f;
}
float LastValue(int i) {
    return static_cast<float>(i) + 0.25f;
}

const zur::CDateTime kTime = zur::CDateTime::FromParts(2009, 3, 15, 8, 30, 5);

// Spins, holding no lock, until `value` has reached `atLeast`.
void AwaitAtLeast(const std::atomic<int>& value, int atLeast) {
    while (value.load() < atLeast)
        std::this_thread::yield();
}

class ConcurrentWriters : public ExtDBTest {};
KESTO_ON_EVERY_BACKEND(ConcurrentWriters);

} // namespace

TEST_P(ConcurrentWriters, EveryWriteNotRejectedIsStoredOnceWhileSettingsAreReplaced) {
    // Two logins of the same database take turns (on SQLite the login is
    // not checked, but the texts are replaced all the same).
    const DsnInfo first = Source();
    const DsnInfo second =
        OnServer() ? SecondLogin(GetParam(), Db()) : DsnInfo{first.dsn, "replaced", "replaced"};
    // Committed before the threads start, so that the right answer to the station query is 1
    // throughout.
    ASSERT_TRUE(Db().Exec("INSERT INTO RTUNODE (CRTUID,NAME) VALUES (1,'station')"));

    std::atomic<int> replacements{0};
    std::atomic<int> writersLeft{kSampleWriters + kPhotoWriters};
    std::atomic<int> stationAnswersOtherThanYes{0};
    RunsToTheEnd(
        [&] {
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                // Odd rounds take the second login and even ones the first. The set-up left the
                // first in force, so round 1 is already a change.
                for (int n = 1; writersLeft.load() > 0; ++n) {
                    ApplySettings(n % 2 ? second : first);
                    // Stored after the settings are in force: whoever sees n knows that
                    // replacement n is complete.
                    replacements.store(n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
            AwaitAtLeast(replacements, 1);
            // Each writer goes on past its half only after another
            // replacement, so that the connection is replaced mid-run.
            const int start = replacements.load();
            for (int w = 0; w < kSampleWriters; ++w)
                threads.emplace_back([&, w] {
                    for (int i = 0; i < kWrites; ++i) {
                        // At i = 30 the writer waits, and it holds no lock while it does, or the
                        // thread replacing the settings could not get on.
                        if (i == kWrites / 2)
                            AwaitAtLeast(replacements, start + 1);
                        SaveRTSQ(SensorOf(w, i), kTime, FirstValue(i), i, 0, 0);
                        // Same sensor and time as the line above: the second call has to update
                        // the row, not add another.
                        SaveRTSQ(SensorOf(w, i), kTime, LastValue(i), i, 1, 1);
                    }
                    // The last writer to finish brings this to 0, which ends both the replacing
                    // thread and the station queries.
                    --writersLeft;
                });
            for (int w = 0; w < kPhotoWriters; ++w)
                threads.emplace_back([&, w] {
                    for (int i = 0; i < kWrites; ++i) {
                        if (i == kWrites / 2)
                            AwaitAtLeast(replacements, start + 1);
                        SavePhotoRecord(PhotoRecord{"first", CameraOf(w), ShotOf(i)});
                        SavePhotoRecord(PhotoRecord{"last", CameraOf(w), ShotOf(i)});
                    }
                    --writersLeft;
                });
            threads.emplace_back([&] {
                while (writersLeft.load() > 0)
                    if (RTUNodeExists(1) != 1)
                        ++stationAnswersOtherThanYes;
            });
            for (std::thread& t : threads)
                t.join();
        },
        240);

    // A write that the database rejected names its sensor or image id in
    // its report; nothing here should make it reject one.
    const std::vector<std::string> reports = ReportMessages();
    // The text after << is built only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(reports.empty()) << reports.size() << " reports, the first: " << reports.front();
    // The keys carry the character before or after the number. As the sensor ids all have four
    // digits, one cannot be found as the beginning of another.
    auto rejected = [&reports](const std::string& key) {
        for (const std::string& r : reports)
            if (r.find(key) != std::string::npos)
                return true;
        return false;
    };

    std::map<std::string, std::string> expectedSamples;
    for (int w = 0; w < kSampleWriters; ++w)
        for (int i = 0; i < kWrites; ++i) {
            const std::string sensor = std::to_string(SensorOf(w, i));
            // A rejected write is left out of what is expected, so the comparison below points at
            // writes that were lost without a report.
            if (!rejected("SENID=" + sensor) && !rejected("(" + sensor + ","))
                expectedSamples[sensor] = std::to_string(LastValue(i));
        }
    const Rows samples = Db().Query("SELECT SENID," + AsText("FACTV") + " FROM RTSQ");
    std::map<std::string, std::string> storedSamples;
    for (const auto& row : samples)
        storedSamples[row[0]] =
            std::to_string(static_cast<float>(std::strtod(row[1].c_str(), nullptr)));
    // The map keeps one entry per sensor, so a sensor stored twice shows as more rows than
    // entries.
    EXPECT_EQ(samples.size(), storedSamples.size());
    EXPECT_EQ(storedSamples, expectedSamples);

    std::set<std::string> expectedPhotos;
    for (int w = 0; w < kPhotoWriters; ++w)
        for (int i = 0; i < kWrites; ++i) {
            const std::string id = ImageId(CameraOf(w), ShotOf(i));
            if (!rejected("'" + id + "'"))
                expectedPhotos.insert(id);
        }
    const Rows photos = Db().Query("SELECT IMGID,IMGURL FROM CAMIMGS");
    std::set<std::string> storedPhotos;
    for (const auto& row : photos) {
        storedPhotos.insert(row[0]);
        // Both saves of a photograph have the same key; "first" here would mean that the second
        // save was lost.
        EXPECT_EQ(row[1], "last") << row[0];
    }
    EXPECT_EQ(photos.size(), storedPhotos.size());
    EXPECT_EQ(storedPhotos, expectedPhotos);

    EXPECT_EQ(stationAnswersOtherThanYes.load(), 0);
    // At least one open before and one after a replacement: without the second, the run would not
    // have tested a change of connection.
    EXPECT_GE(zurbase::GetCounters().openSuccesses, 2u);
}
