// The keys beyond the five: read with them as a person writes them, each
// with where its value in force came from and what was wrong with its text,
// and written back by a save only when the file had them.
#include "settings/settings.h"
#include "tests/support/host_fixture.h"

#include <cctype>
#include <gtest/gtest.h>

using kestotest::CHostEnvironment;

namespace {

struct CKeyCase {
    const char* lines; // the file's lines beside the source
    bool batchWrite, storeForward;
    int memoryMB, limitMB;
    const char* statusFile; // relative to the working directory; "" for none
    const char* reported;   // "KEY=text;" for each key whose text is none of its values
    const char* saved;      // lines the saved file holds ("" : none of the keys)
};

const CKeyCase kCases[] = {
    // None of the keys: no mode, and no status file either.
    {"", false, false, 64, 1024, "", "", ""},
    {"QUERYTIMEOUT=5\n", false, false, 64, 1024, "", "", "QUERYTIMEOUT=5\n"},
    {"STOREFORWARD=1\n", false, true, 64, 1024, "kesto-status.prom", "", "STOREFORWARD=1\n"},
    {"STOREFORWARD=0\n", false, false, 64, 1024, "kesto-status.prom", "", "STOREFORWARD=0\n"},
    {"storeforward = Yes\nBATCHWRITE=on\n", true, true, 64, 1024, "kesto-status.prom", "",
     "storeforward=Yes\nBATCHWRITE=on\n"},
    {"STOREFORWARD=TRUE\nBATCHWRITE=Off\n", false, true, 64, 1024, "kesto-status.prom", "",
     "STOREFORWARD=TRUE\nBATCHWRITE=Off\n"},
    {"STOREFORWARD=no\nBATCHWRITE=false\n", false, false, 64, 1024, "kesto-status.prom", "",
     "STOREFORWARD=no\nBATCHWRITE=false\n"},
    {"STOREFORWARD=maybe\nBATCHWRITE=2\n", false, false, 64, 1024, "kesto-status.prom",
     "BATCHWRITE=2;STOREFORWARD=maybe;", "STOREFORWARD=0\nBATCHWRITE=0\n"},
    {"STOREFORWARD=yes\nSPOOLMEMORY=-1\nSPOOLLIMIT=1GB\nQUERYTIMEOUT=\n", false, true, 64, 1024,
     "kesto-status.prom", "QUERYTIMEOUT=;SPOOLMEMORY=-1;SPOOLLIMIT=1GB;",
     "STOREFORWARD=yes\nSPOOLMEMORY=64\nSPOOLLIMIT=1024\nQUERYTIMEOUT=30\n"},
    {"SPOOLMEMORY=0\nSPOOLLIMIT=0\n", false, false, 0, 0, "kesto-status.prom", "",
     "SPOOLMEMORY=0\nSPOOLLIMIT=0\n"},
    {"[STATUS]\nFILE=\n", false, false, 64, 1024, "", "", "FILE=\n"},
    {"BATCHWRITE=1\n[STATUS]\nFILE=\n", true, false, 64, 1024, "", "", "BATCHWRITE=1\nFILE=\n"},
    {"[STATUS]\nFILE=metrics/kesto.prom\n", false, false, 64, 1024, "metrics/kesto.prom", "",
     "FILE=metrics/kesto.prom\n"},
    {"[STATUS]\nFILE=/var/lib/node_exporter/kesto.prom\n", false, false, 64, 1024,
     "/var/lib/node_exporter/kesto.prom", "", "FILE=/var/lib/node_exporter/kesto.prom\n"},
};

std::string Upper(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

} // namespace

TEST(ModeKeys, ReadAsWrittenWithTheirSourceAndWrittenBackOnlyWhenPresent) {
    for (const CKeyCase& c : kCases) {
        SCOPED_TRACE(c.lines);
        CHostEnvironment host;
        host.WriteFile("KESTO.ini", std::string("[DATABASE]\nSOURCENAME=s\n") + c.lines);
        const ModeSettings modes = LoadSettings();
        EXPECT_EQ(modes.batchWrite, c.batchWrite);
        EXPECT_EQ(modes.storeForward, c.storeForward);
        EXPECT_EQ(modes.spoolMemoryMB, c.memoryMB);
        EXPECT_EQ(modes.spoolLimitMB, c.limitMB);
        EXPECT_EQ(modes.SpoolMemoryBytes(), static_cast<std::uint64_t>(c.memoryMB) << 20);
        EXPECT_EQ(modes.SpoolLimitBytes(), static_cast<std::uint64_t>(c.limitMB) << 20);
        const std::string status = c.statusFile;
        EXPECT_EQ(modes.statusFilePath,
                  status.empty() || status.front() == '/' ? status : host.Dir() + "/" + status);
        EXPECT_EQ(modes.spoolFilePath, host.Dir() + "/kesto-spool.db");
        EXPECT_EQ(modes.NeedsAide(), c.storeForward || !status.empty());

        // Every key is listed; those in the file say so, and those whose text
        // is none of their values name it and the default used instead.
        ASSERT_EQ(modes.keys.size(), std::size(kModeKeys));
        std::string reported;
        for (const KeyInForce& k : modes.keys) {
            const bool inFile = Upper(c.lines).find(Upper(k.key) + "=") != std::string::npos ||
                                Upper(c.lines).find(Upper(k.key) + " =") != std::string::npos;
            EXPECT_EQ(k.source == KeySource::File, inFile) << k.key;
            if (k.problem.empty())
                continue;
            reported += std::string(k.key) + "=" + k.text + ";";
            const std::string line = KeyProblemText(k);
            EXPECT_NE(line.find(std::string(k.key) + "=" + k.text + " is not"), std::string::npos)
                << line;
            EXPECT_NE(line.find("; " + k.value + " is used instead"), std::string::npos) << line;
        }
        EXPECT_EQ(reported, c.reported);

        SaveSettings();
        const std::string saved = host.ReadFile("KESTO.ini");
        const std::string want = c.saved;
        for (const char* key :
             {"QUERYTIMEOUT", "BATCHWRITE", "STOREFORWARD", "SPOOLMEMORY", "SPOOLLIMIT", "FILE"})
            EXPECT_EQ(Upper(saved).find(key) != std::string::npos,
                      Upper(want).find(key) != std::string::npos)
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

// What the host application reads the file by: the same function, fed by a
// reader of its own; a key that is missing, one with blanks around it.
TEST(ModeKeys, TheSharedReaderTakesTextsFromAnyLookup) {
    const ModeSettings m = ReadModeSettings(
        [](const char* section, const char* key) -> std::optional<std::string> {
            if (std::string(key) == kStoreForwardKey)
                return std::string(" ON ");
            if (std::string(section) == kStatusSection)
                return std::string("s.prom");
            return std::nullopt;
        },
        "/plant");
    EXPECT_TRUE(m.storeForward);
    EXPECT_FALSE(m.batchWrite);
    EXPECT_EQ(m.statusFilePath, "/plant/s.prom");
    EXPECT_EQ(m.keys[2].text, "ON");
    EXPECT_EQ(m.keys[2].value, "ON");
    EXPECT_EQ(m.keys[1].source, KeySource::Default);
    EXPECT_EQ(m.keys[1].value, "0");

    // Nothing in the file: the defaults, and the texts that stand for them.
    const ModeSettings none = ReadModeSettings(
        [](const char*, const char*) -> std::optional<std::string> { return std::nullopt; }, "/");
    EXPECT_EQ(none.queryTimeout, kDefaultQueryTimeout);
    EXPECT_EQ(none.spoolMemoryMB, kDefaultSpoolMemoryMB);
    EXPECT_EQ(none.spoolLimitMB, kDefaultSpoolLimitMB);
    EXPECT_EQ(none.statusFilePath, "");
    EXPECT_FALSE(none.NeedsAide());
    for (const KeyInForce& k : none.keys) {
        EXPECT_EQ(k.source, KeySource::Default) << k.key;
        EXPECT_TRUE(k.problem.empty()) << k.key;
    }
}
