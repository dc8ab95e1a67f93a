// The status file: its text as the Prometheus text format has it, its
// replacement as one step, a temporary file that is always made new, and a
// file that cannot be written said in the error log once.
#include "forward/status.h"
#include "tests/support/host_fixture.h"

#include <atomic>
#include <clocale>
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    s.spoolLimitBytes = 12345 * 48 * 4;
    s.lastWrite = 1766399999.5;
    s.damagedEntries = 2;
    s.damagedSamples = 910;
    s.updated = 1766400000.125;
    return s;
}

// Names in `dir` that hold `part`.
std::vector<std::string> NamesWith(const std::string& dir, const std::string& part) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name).find(part) != std::string::npos)
                out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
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
    std::vector<std::string> order;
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
        order.push_back(h[1]);
    }
    EXPECT_EQ(names.size(), 33u);
    // In the order of the writer's table, which the monitoring check reads.
    EXPECT_EQ(order, StatusMetricNames());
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
        {kSpoolLimitBytes, "2370240"},
        {kSpoolFillRatio, "0.250"},
        {kSpoolDamagedEntries, "2"},
        {kSpoolDamagedSamples, "910"},
        {kLastWrite, "1766399999.500"},
        {kStatusPeriod, "5"},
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

TEST(StatusText, TheFillRatioIsZeroWithoutALimit) {
    ForwardStatusSnapshot s = Sample();
    s.spoolLimitBytes = 0;
    EXPECT_EQ(ParseStatusText(FormatStatusText(s)).at(kestometric::kSpoolFillRatio), "0.000");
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
    EXPECT_EQ(NamesWith(host.Dir(), ".tmp."), std::vector<std::string>{});
}

TEST(StatusFile, AnUnwritablePlaceIsAFailureAndLeavesNothing) {
    CHostEnvironment host;
    EXPECT_FALSE(WriteStatusFile(host.Dir() + "/no/such/dir/kesto-status.prom", "x\n"));
    EXPECT_FALSE(WriteStatusFile("", "x\n"));
}

// A link planted where the temporary file goes would let another local user
// have the plug-in write (as the host's user) wherever the link points. The
// names are drawn at random, so the test plants where it can: at the name a
// process id gives, and, racing the writer, in place of each temporary file
// the moment it appears (the writer has it open by then: the link is what
// the rename moves, never what is written through).
TEST(StatusFile, APlantedLinkIsNeverWrittenThrough) {
    CHostEnvironment host;
    const std::string path = host.Dir() + "/kesto-status.prom";
    const std::string victim = host.Dir() + "/victim";
    host.WriteFile("victim", "untouched\n");
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp." + std::to_string(::getpid())).c_str()), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, host.Dir().c_str(), IN_CREATE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> planted{0};
    std::thread planter([&] {
        alignas(inotify_event) char buffer[4096];
        while (!stop) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? e->name : "";
                if (name.rfind("kesto-status.prom.tmp.", 0) != 0)
                    continue;
                const std::string full = host.Dir() + "/" + name;
                struct stat st {};
                if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    ::unlink(full.c_str()) == 0 && ::symlink(victim.c_str(), full.c_str()) == 0)
                    ++planted;
            }
            if (n <= 0)
                std::this_thread::yield();
        }
    });
    const std::string text = FormatStatusText(Sample());
    for (int i = 0; i < 400; ++i)
        WriteStatusFile(path, text);
    stop = true;
    planter.join();
    ::close(watch);
    std::printf("links planted in place of %d of 400 temporary files\n", planted.load());
    EXPECT_EQ(host.ReadFile("victim"), "untouched\n");
    // After the race the next write puts a file of its own in place.
    ASSERT_TRUE(WriteStatusFile(path, text));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(host.ReadFile("kesto-status.prom"), text);
}

TEST(StatusFile, AFileThatCannotBeWrittenIsSaidOnceAndSoIsItsReturn) {
    CHostEnvironment host;
    const std::string path = host.Dir() + "/kesto-status.prom";
    // A folder where the file goes: nothing can be renamed over it.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(WriteStatusFile(path, "x 1\n"));
    EXPECT_EQ(NamesWith(host.Dir(), ".tmp."), std::vector<std::string>{});
    const std::string failing = host.ErrorLog();
    EXPECT_EQ(Count(failing, "cannot be written"), 1u) << failing;
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(WriteStatusFile(path, "x 1\n"));
    const std::string log = host.ErrorLog();
    EXPECT_EQ(Count(log, "cannot be written"), 1u) << log;
    EXPECT_EQ(Count(log, "is written again"), 1u) << log;
}
