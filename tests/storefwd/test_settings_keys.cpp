// The keys of store and forward and of the status file: read with the five
// settings, written back by a save only when the file had them.
#include "settings/settings.h"
#include "tests/support/host_fixture.h"

#include <cctype>
#include <gtest/gtest.h>

using kestotest::CHostEnvironment;

namespace {

struct CKeyCase {
    const char* lines; // the file's lines beside the source
    int storeForward, memoryMB, limitMB;
    const char* statusFile; // relative to the working directory; "" for none
    const char* saved;      // lines the saved file holds ("" : none of the keys)
};

const CKeyCase kCases[] = {
    {"", 0, 64, 1024, "kesto-status.prom", ""},
    {"STOREFORWARD=1\n", 1, 64, 1024, "kesto-status.prom", "STOREFORWARD=1\n"},
    {"STOREFORWARD=0\n", 0, 64, 1024, "kesto-status.prom", "STOREFORWARD=0\n"},
    {"storeforward = 2\nSPOOLMEMORY=8\nSPOOLLIMIT=100\n", 2, 8, 100, "kesto-status.prom",
     "storeforward=2\nSPOOLMEMORY=8\nSPOOLLIMIT=100\n"},
    {"STOREFORWARD=yes\nSPOOLMEMORY=-1\nSPOOLLIMIT=1GB\n", 0, 64, 1024, "kesto-status.prom",
     "STOREFORWARD=0\nSPOOLMEMORY=64\nSPOOLLIMIT=1024\n"},
    {"SPOOLMEMORY=0\nSPOOLLIMIT=0\n", 0, 0, 0, "kesto-status.prom",
     "SPOOLMEMORY=0\nSPOOLLIMIT=0\n"},
    {"[STATUS]\nFILE=\n", 0, 64, 1024, "", "FILE=\n"},
    {"[STATUS]\nFILE=metrics/kesto.prom\n", 0, 64, 1024, "metrics/kesto.prom",
     "FILE=metrics/kesto.prom\n"},
    {"[STATUS]\nFILE=/var/lib/node_exporter/kesto.prom\n", 0, 64, 1024,
     "/var/lib/node_exporter/kesto.prom", "FILE=/var/lib/node_exporter/kesto.prom\n"},
};

} // namespace

TEST(StoreForwardKeys, ReadWithTheFiveAndWrittenBackOnlyWhenPresent) {
    for (const CKeyCase& c : kCases) {
        SCOPED_TRACE(c.lines);
        CHostEnvironment host;
        host.WriteFile("KESTO.ini", std::string("[DATABASE]\nSOURCENAME=s\n") + c.lines);
        const ModeSettings modes = LoadSettings();
        EXPECT_EQ(modes.storeForward, c.storeForward != 0);
        EXPECT_EQ(modes.spoolMemoryMB, c.memoryMB);
        EXPECT_EQ(modes.spoolLimitMB, c.limitMB);
        EXPECT_EQ(modes.SpoolMemoryBytes(), static_cast<std::uint64_t>(c.memoryMB) << 20);
        EXPECT_EQ(modes.SpoolLimitBytes(), static_cast<std::uint64_t>(c.limitMB) << 20);
        const std::string status = c.statusFile;
        EXPECT_EQ(modes.statusFilePath,
                  status.empty() || status.front() == '/' ? status : host.Dir() + "/" + status);
        EXPECT_EQ(modes.spoolFilePath, host.Dir() + "/kesto-spool.db");
        SaveSettings();
        const std::string saved = host.ReadFile("KESTO.ini");
        const std::string want = c.saved;
        const auto upper = [](std::string text) {
            for (char& ch : text)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return text;
        };
        for (const char* key : {"STOREFORWARD", "SPOOLMEMORY", "SPOOLLIMIT", "FILE"})
            EXPECT_EQ(upper(saved).find(key) != std::string::npos,
                      upper(want).find(key) != std::string::npos)
                << key << " in\n"
                << saved;
        EXPECT_EQ(saved.find("[STATUS]") != std::string::npos,
                  want.find("FILE") != std::string::npos);
        std::size_t at = 0;
        for (std::size_t end; (end = want.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = want.substr(at, end - at + 1);
            EXPECT_NE(saved.find(line), std::string::npos) << line << "in\n" << saved;
        }
    }
}
