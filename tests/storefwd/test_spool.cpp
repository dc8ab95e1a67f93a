// The spool on a real SQLite file: order, the limit, reservations, and what
// a crashed process leaves behind.
#include "forward/spool.h"
#include "tests/support/host_fixture.h"
#include "tests/support/samples.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using kestotest::CHostEnvironment;

namespace {

SampleRecord Numbered(std::int64_t n) {
    return kestotest::MakeSample(static_cast<std::int32_t>(n),
                                 zur::CDateTime::FromSeconds(1'700'000'000 + n),
                                 static_cast<float>(n) * 0.25f, 0, static_cast<std::int32_t>(n));
}

std::vector<SampleRecord> Range(std::int64_t first, std::size_t count) {
    std::vector<SampleRecord> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Numbered(first + static_cast<std::int64_t>(i)));
    return out;
}

constexpr std::uint64_t kRecord = sizeof(SampleRecord);

// Everything in the spool, oldest first, as the sensor numbers of its
// records; the entries are finished on the way.
std::vector<std::int32_t> DrainAll(CSpool& spool) {
    std::vector<std::int32_t> out;
    std::vector<SpoolEntry> entries;
    while (spool.ReadOldest(1000, entries) && !entries.empty()) {
        std::vector<std::int64_t> ids;
        for (const SpoolEntry& e : entries) {
            ids.push_back(e.id);
            for (const SampleRecord& r : e.records)
                out.push_back(r.sensorId);
        }
        EXPECT_TRUE(spool.Finish(ids, nullptr)) << spool.LastError();
    }
    return out;
}

std::vector<std::int32_t> Numbers(std::int64_t first, std::size_t count) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<std::int32_t>(first + static_cast<std::int64_t>(i)));
    return out;
}

class Spool : public ::testing::Test {
protected:
    std::string Path() const { return m_host.Dir() + "/spool.db"; }
    bool Append(CSpool& spool, std::int64_t first, std::size_t count, double at = 1.0) {
        const auto records = Range(first, count);
        const SpoolInput in{records.data(), records.size(), at};
        return spool.Append(&in, 1, m_dropped);
    }
    CHostEnvironment m_host;
    std::uint64_t m_dropped = 0;
};

} // namespace

TEST_F(Spool, EntriesComeBackWholeInTheirOrderAndEntriesInFrontComeFirst) {
    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    ASSERT_TRUE(Append(spool, 100, 3, 10.0));
    ASSERT_TRUE(Append(spool, 103, 0, 11.0)); // an empty batch is kept as one
    ASSERT_TRUE(Append(spool, 103, 500, 12.0));
    const auto older = Range(10, 90);
    const SpoolInput front[] = {{older.data(), 40, 5.0}, {older.data() + 40, 50, 6.0}};
    ASSERT_TRUE(spool.PushFront(front, 2, m_dropped)) << spool.LastError();
    EXPECT_EQ(spool.Entries(), 5u);
    EXPECT_EQ(spool.Samples(), 593u);
    EXPECT_EQ(spool.Bytes(), 593u * kRecord);
    EXPECT_EQ(spool.OldestQueuedAt(), 5.0);

    std::vector<SpoolEntry> first;
    ASSERT_TRUE(spool.ReadOldest(1, first));
    ASSERT_EQ(first.size(), 1u) << "at least one entry, however small the limit";
    ASSERT_EQ(first[0].records.size(), 40u);
    const SampleRecord expected = Numbered(10);
    EXPECT_EQ(std::memcmp(&first[0].records[0], &expected, sizeof expected), 0)
        << "the 48 bytes come back as they went in";
    spool.Release();

    const std::vector<std::int32_t> all = DrainAll(spool);
    std::vector<std::int32_t> want = Numbers(10, 90);
    const auto rest = Numbers(100, 503);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, want);
    EXPECT_EQ(spool.Entries(), 0u);
    EXPECT_EQ(spool.Samples(), 0u);
    EXPECT_EQ(spool.OldestQueuedAt(), 0.0);
    EXPECT_EQ(m_dropped, 0u);
}

TEST_F(Spool, FinishPutsTheUnwrittenRemainderBackInFront) {
    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    ASSERT_TRUE(Append(spool, 0, 10));
    ASSERT_TRUE(Append(spool, 10, 10));
    ASSERT_TRUE(Append(spool, 20, 10));
    std::vector<SpoolEntry> taken;
    ASSERT_TRUE(spool.ReadOldest(20, taken));
    ASSERT_EQ(taken.size(), 2u);
    // Samples 0..12 were written before the connection broke.
    const SpoolInput remainder{taken[1].records.data() + 3, 7, taken[1].queuedAt};
    ASSERT_TRUE(spool.Finish({taken[0].id, taken[1].id}, &remainder)) << spool.LastError();
    EXPECT_EQ(spool.Samples(), 17u);
    EXPECT_EQ(DrainAll(spool), Numbers(13, 17));
}

TEST_F(Spool, TheLimitDropsTheOldestButNeverWhatIsBeingWritten) {
    CSpool spool;
    // Room for 25 records: five entries of 10 do not fit.
    ASSERT_TRUE(spool.Open(Path(), 25 * kRecord)) << spool.LastError();
    ASSERT_TRUE(Append(spool, 0, 10));
    ASSERT_TRUE(Append(spool, 10, 10));
    EXPECT_EQ(m_dropped, 0u);
    std::vector<SpoolEntry> taken;
    ASSERT_TRUE(spool.ReadOldest(10, taken)); // the worker has 0..9 in hand
    ASSERT_TRUE(Append(spool, 20, 10));
    EXPECT_EQ(m_dropped, 10u) << "10..19 went; 0..9 are reserved";
    ASSERT_TRUE(Append(spool, 30, 10));
    EXPECT_EQ(m_dropped, 20u);
    EXPECT_EQ(spool.Bytes(), 20u * kRecord);
    ASSERT_TRUE(spool.Finish({taken[0].id}, nullptr));
    EXPECT_EQ(DrainAll(spool), Numbers(30, 10));

    // An entry larger than the whole limit goes at once, and is counted.
    m_dropped = 0;
    ASSERT_TRUE(Append(spool, 40, 30));
    EXPECT_EQ(m_dropped, 30u);
    EXPECT_EQ(spool.Entries(), 0u);
}

TEST_F(Spool, WhatACrashedProcessSpooledIsThereAtTheNextOpen) {
    // The child spools and dies by SIGKILL without closing anything, as a host
    // killed with kill -9 does.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CSpool spool;
        std::uint64_t dropped = 0;
        if (!spool.Open(Path(), 0))
            ::_exit(2);
        for (int k = 0; k < 50; ++k) {
            const auto records = Range(k * 100, 100);
            const SpoolInput in{records.data(), records.size(), 1.0 + k};
            if (!spool.Append(&in, 1, dropped))
                ::_exit(3);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    EXPECT_EQ(spool.Entries(), 50u);
    EXPECT_EQ(spool.Samples(), 5000u);
    EXPECT_EQ(spool.OldestQueuedAt(), 1.0);
    EXPECT_EQ(DrainAll(spool), Numbers(0, 5000));
    spool.Close();

    // Reopened once more: the drained spool stays empty.
    CSpool again;
    ASSERT_TRUE(again.Open(Path(), 0)) << again.LastError();
    EXPECT_EQ(again.Entries(), 0u);
}

TEST_F(Spool, ASecondOpenerOfTheSameFileIsRefused) {
    CSpool first;
    ASSERT_TRUE(first.Open(Path(), 0)) << first.LastError();
    ASSERT_TRUE(Append(first, 0, 5));
    CSpool second;
    EXPECT_FALSE(second.Open(Path(), 0));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_FALSE(second.LastError().empty());
    std::uint64_t dropped = 0;
    const auto records = Range(5, 1);
    const SpoolInput in{records.data(), 1, 1.0};
    EXPECT_FALSE(second.Append(&in, 1, dropped));
    first.Close();
    EXPECT_TRUE(second.Open(Path(), 0)) << second.LastError();
    EXPECT_EQ(second.Samples(), 5u);
}

TEST_F(Spool, AFileThatIsNoDatabaseIsReportedNotUsed) {
    m_host.WriteFile("spool.db", std::string(4096, 'x'));
    CSpool spool;
    EXPECT_FALSE(spool.Open(Path(), 0));
    EXPECT_FALSE(spool.LastError().empty());
}
