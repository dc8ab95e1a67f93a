// zurhost replay of a long file on a pseudo-terminal, as a person at a
// console runs it, into the test command's PostgreSQL KESTO database.
#include "tests/e2e/e2e_support.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>
#include <regex>

using namespace kestotest;

namespace {
using Rows = std::vector<std::vector<std::string>>;
}

// On a terminal a long replay draws one progress line again and again in
// place and ends with its summary; --quiet leaves the line out.
TEST(E2ePg, ALongReplayOnATerminalShowsItsProgressInPlace) {
    struct Case {
        long long samples;
        bool quiet;
    };
    const DsnInfo pg = Dsn(Backend::Postgres);
    for (const Case c : {Case{1'000'000, false}, Case{50'000, true}}) {
        SCOPED_TRACE(c.quiet ? "--quiet" : "progress");
        ResetKestoTables(Backend::Postgres);
        CTempDir dir;
        dir.Write("KESTO.ini", "[DATABASE]\nSOURCENAME=" + pg.dsn + "\nUSER=" + pg.user +
                                   "\nPASSWORD=" + pg.password +
                                   "\nBATCHWRITE=1\n[STATUS]\nFILE=kesto-status.prom\n");
        WriteSampleFile(dir.Path("samples.csv"), c.samples);
        std::vector<std::string> args{"replay", "--samples", "samples.csv", "--batch",
                                      "1000",   "--drain",   "20"};
        if (c.quiet)
            args.push_back("--quiet");
        const CHostRun run = RunZurhostOnTerminal(args, dir.Path(), {}, 300);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        const std::string total = c.samples == 1'000'000 ? "1,000,000" : "50,000";
        // Each update starts at the line's beginning and clears what is left.
        const std::regex update("\r(handed over [0-9,]+ of " + total +
                                ", written [0-9,?]+[^\r\n]* samples/s[^\r\n]*)\x1b\\[K");
        std::vector<std::string> updates;
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), update), end; it != end; ++it)
            updates.push_back((*it)[1]);
        if (c.quiet) {
            EXPECT_TRUE(updates.empty()) << run.out;
            EXPECT_EQ(run.out.find(" of " + total + ", written"), std::string::npos) << run.out;
        } else {
            EXPECT_GE(updates.size(), 3u) << run.out;
            EXPECT_FALSE(LinesWith(run.out, "left").empty()) << "the time left is shown";
        }
        const auto summary = run.out.find("every sample handed over was written or filtered");
        EXPECT_NE(summary, std::string::npos) << run.out;
        EXPECT_NE(run.out.find("samples.csv: " + std::to_string(c.samples) + " lines read, " +
                               std::to_string(c.samples) + " samples handed over, 0 skipped"),
                  std::string::npos)
            << run.out;
        COdbcConnection db(pg);
        EXPECT_EQ(db.Query("SELECT COUNT(*) FROM RTSQ"), (Rows{{std::to_string(c.samples)}}));
    }
}
