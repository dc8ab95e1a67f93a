// The status file: its text as the Prometheus text format has it, and its
// replacement as one step.
#include "forward/status.h"
#include "tests/support/host_fixture.h"

#include <atomic>
#include <clocale>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using kestotest::CHostEnvironment;

namespace {

ForwardStatusSnapshot Sample() {
    ForwardStatusSnapshot s;
    s.handedOver = 1'000'000'000'123ull;
    s.written = 990;
    s.filtered = 3;
    s.rejected = 2;
    s.retried = 40;
    s.lost = 0;
    s.dropped = 5;
    s.queuedMemory = 17;
    s.queuedMemoryBytes = 65536;
    s.spooled = 12345;
    s.spoolBytes = 12345 * 48;
    s.oldestAgeSeconds = 61.25;
    s.reconnects = 11;
    s.outages = 4;
    s.outageActive = true;
    s.outageSeconds = 30.5;
    s.lastSqlState = "08S01";
    s.storeForward = true;
    s.updated = 1766400000.125;
    return s;
}

} // namespace

TEST(StatusText, EveryMetricHasHelpTypeAndOneSampleLine) {
    const std::string text = FormatStatusText(Sample());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    static const std::regex help(R"(# HELP (kesto_[a-z_]+) \S.*)");
    static const std::regex type(R"(# TYPE (kesto_[a-z_]+) (counter|gauge))");
    static const std::regex sample(R"((kesto_[a-z_]+)(\{[a-z]+="[^"]*"\})? -?[0-9]+(\.[0-9]+)?)");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size() % 3, 0u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < lines.size(); i += 3) {
        std::smatch h, t, s;
        ASSERT_TRUE(std::regex_match(lines[i], h, help)) << lines[i];
        ASSERT_TRUE(std::regex_match(lines[i + 1], t, type)) << lines[i + 1];
        ASSERT_TRUE(std::regex_match(lines[i + 2], s, sample)) << lines[i + 2];
        EXPECT_EQ(h[1], t[1]);
        EXPECT_EQ(h[1], s[1]);
        // Counters end in _total, as the format's convention has them.
        EXPECT_EQ(t[2] == "counter", h[1].str().ends_with("_total")) << h[1];
        EXPECT_TRUE(names.insert(h[1]).second) << "twice: " << h[1];
    }
    EXPECT_EQ(names.size(), 27u);
}

TEST(StatusText, TheReaderGetsBackWhatWasWrittenWhateverTheLocale) {
    // A locale with a decimal comma must not reach the file.
    const char* had = std::setlocale(LC_NUMERIC, nullptr);
    const std::string previous = had ? had : "C";
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    const auto values = ParseStatusText(FormatStatusText(Sample()));
    std::setlocale(LC_NUMERIC, previous.c_str());
    using namespace kestometric;
    const std::map<std::string, std::string> want = {
        {kHandedOver, "1000000000123"},
        {kWritten, "990"},
        {kFiltered, "3"},
        {kRejected, "2"},
        {kRetried, "40"},
        {kLost, "0"},
        {kDropped, "5"},
        {kQueuedMemory, "17"},
        {kQueuedMemoryBytes, "65536"},
        {kSpooled, "12345"},
        {kSpoolBytes, "592560"},
        {kOldestAge, "61.250"},
        {kReconnects, "11"},
        {kOutages, "4"},
        {kOutageActive, "1"},
        {kOutageSeconds, "30.500"},
        {std::string(kLastError) + "{sqlstate=\"08S01\"}", "1"},
        {kStoreForward, "1"},
        {kUpdated, "1766400000.125"},
        // The quarantine's own, process-wide: nothing kept in this program.
        {kQuarantineSamples, "0"},
        {kQuarantinePhotos, "0"},
        {kQuarantineBytes, "0"},
        {kQuarantineNotKept, "0"},
        {kPhotosKept, "0"},
        {kPhotosWritten, "0"},
        {kPhotosWaiting, "0"},
        {kPhotosDropped, "0"},
    };
    EXPECT_EQ(values, want) << (comma ? "with" : "without") << " a decimal-comma locale";
}

TEST(StatusText, ALabelValueIsEscaped) {
    ForwardStatusSnapshot s;
    s.lastSqlState = "a\"b\\c\nd";
    const auto values = ParseStatusText(FormatStatusText(s));
    EXPECT_EQ(values.count(std::string(kestometric::kLastError) + R"({sqlstate="a\"b\\c\nd"})"),
              1u);
}

TEST(StatusFile, AReaderNeverSeesAPartOfTheFile) {
    CHostEnvironment host;
    const std::string path = host.Dir() + "/kesto-status.prom";
    ForwardStatusSnapshot small;
    ForwardStatusSnapshot large = Sample();
    large.lastSqlState = std::string(200'000, 'x'); // a text that takes several writes
    const std::string a = FormatStatusText(small), b = FormatStatusText(large);
    ASSERT_TRUE(WriteStatusFile(path, a));
    std::atomic<bool> stop{false};
    std::size_t reads = 0, torn = 0;
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = kestotest::ReadWholeFile(path);
            ++reads;
            torn += seen != a && seen != b;
        }
    });
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(WriteStatusFile(path, i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_GT(reads, 10u);
    EXPECT_EQ(torn, 0u);
    // No temporary file is left behind.
    struct stat st;
    EXPECT_NE(::stat((path + ".tmp." + std::to_string(::getpid())).c_str(), &st), 0);
}

TEST(StatusFile, AnUnwritablePlaceIsAFailureAndLeavesNothing) {
    CHostEnvironment host;
    EXPECT_FALSE(WriteStatusFile(host.Dir() + "/no/such/dir/kesto-status.prom", "x\n"));
    EXPECT_FALSE(WriteStatusFile("", "x\n"));
}
