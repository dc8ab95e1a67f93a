// The spool on a real SQLite file: order, the limit, reservations, what a
// crashed process leaves behind, damaged entries, a file of the version
// before, and a file deleted under the spool.
#include "forward/spool.h"
#include "tests/support/host_fixture.h"
#include "tests/support/samples.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kestotest::CHostEnvironment;

namespace {

// The number n alone decides every field, so one sensor number tells which record came back, and
// two calls with the same n give records that can be compared byte for byte.
SampleRecord Numbered(std::int64_t n) {
    return kestotest::MakeSample(static_cast<std::int32_t>(n),
                                 zur::CDateTime::FromSeconds(1'700'000'000 + n),
                                 static_cast<float>(n) * 0.25f, 0, static_cast<std::int32_t>(n));
}

// Records first to first + count - 1. A count of 0 gives an empty vector, whose data pointer must
// not be read.
std::vector<SampleRecord> Range(std::int64_t first, std::size_t count) {
    std::vector<SampleRecord> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Numbered(first + static_cast<std::int64_t>(i)));
    return out;
}

// Limits and expected byte counts are multiples of this, because Bytes() counts the records alone:
// 593 samples are 593 * kRecord, whatever SQLite needs around them.
constexpr std::uint64_t kRecord = sizeof(SampleRecord);

// Everything in the spool, oldest first, as the sensor numbers of its
// records; the entries are finished on the way.
std::vector<std::int32_t> DrainAll(CSpool& spool) {
    std::vector<std::int32_t> out;
    std::vector<SpoolEntry> entries;
    // The limit counts samples, not entries, so a large spool takes several rounds. A failed read
    // ends the loop like an empty spool does; the caller then sees it as a list that is too short.
    while (spool.ReadOldest(1000, entries) && !entries.empty()) {
        std::vector<std::int64_t> ids;
        for (const SpoolEntry& e : entries) {
            ids.push_back(e.id);
            for (const SampleRecord& r : e.records)
                out.push_back(r.sensorId);
        }
        // Finishing without a remainder removes the entries just read, which is what lets the next
        // ReadOldest move on to younger ones.
        EXPECT_TRUE(spool.Finish(ids, nullptr)) << spool.LastError();
    }
    return out;
}

// The list DrainAll should return for the records of Range with the same arguments.
std::vector<std::int32_t> Numbers(std::int64_t first, std::size_t count) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<std::int32_t>(first + static_cast<std::int64_t>(i)));
    return out;
}

// Statements on a closed spool file, as an operator's sqlite3 runs them.
void Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper, and the calling test goes on. The spool must be
    // closed before, since it keeps its file to itself.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    sqlite3_close(db);
}

std::int64_t SqlNumber(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    // Stays -1 when the open, the prepare or the step fails, so a missing table is not mistaken
    // for a count of 0.
    std::int64_t n = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

// Each test gets a fixture of its own, and with it a new host environment and a drop count of 0.
class Spool : public ::testing::Test {
protected:
    std::string Path() const { return m_host.Dir() + "/spool.db"; }
    bool Append(CSpool& spool, std::int64_t first, std::size_t count, double at = 1.0) {
        const auto records = Range(first, count);
        // The input only points at the records, so the vector has to live until the spool's Append
        // returns.
        const SpoolInput in{records.data(), records.size(), at};
        return spool.Append(&in, 1, m_dropped);
    }
    CHostEnvironment m_host;
    // Append adds to this count and does not set it: two appends that drop 10 samples each leave
    // 20. A test that wants a fresh count sets it to 0 itself.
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
    // Two neighbouring slices of one vector, 10..49 and 50..99. They must come out in this order,
    // ahead of everything appended earlier.
    const SpoolInput front[] = {{older.data(), 40, 5.0}, {older.data() + 40, 50, 6.0}};
    ASSERT_TRUE(spool.PushFront(front, 2, m_dropped)) << spool.LastError();
    EXPECT_EQ(spool.Entries(), 5u);
    // 3 + 0 + 500 appended and 40 + 50 put in front; the empty batch adds an entry but no sample.
    EXPECT_EQ(spool.Samples(), 593u);
    EXPECT_EQ(spool.Bytes(), 593u * kRecord);
    // The time belongs to the first entry in the queue's order, here the first slice put in front.
    EXPECT_EQ(spool.OldestQueuedAt(), 5.0);

    std::vector<SpoolEntry> first;
    ASSERT_TRUE(spool.ReadOldest(1, first));
    ASSERT_EQ(first.size(), 1u) << "at least one entry, however small the limit";
    ASSERT_EQ(first[0].records.size(), 40u);
    const SampleRecord expected = Numbered(10);
    EXPECT_EQ(std::memcmp(&first[0].records[0], &expected, sizeof expected), 0)
        << "the 48 bytes come back as they went in";
    // Gives back the entry that ReadOldest reserved without removing it, so the drain below starts
    // at 10 again.
    spool.Release();

    const std::vector<std::int32_t> all = DrainAll(spool);
    std::vector<std::int32_t> want = Numbers(10, 90);
    // 100..102 and 103..602 follow on without a gap, as the empty entry between them holds no
    // number.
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
    // Two entries of 10 fill the limit of 20 exactly, so the third stays in the spool.
    ASSERT_TRUE(spool.ReadOldest(20, taken));
    ASSERT_EQ(taken.size(), 2u);
    // Samples 0..12 were written before the connection broke.
    const SpoolInput remainder{taken[1].records.data() + 3, 7, taken[1].queuedAt};
    // Both entries go and the remainder comes in by one call. Of the second entry 10..12 are
    // written, so the remainder starts at index 3 and holds 13..19; it points into taken, which
    // must outlive the call. 30 - 20 + 7 leaves 17 samples.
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
    // This would make 30 records where 25 fit. The oldest entry is reserved, so the next oldest
    // goes and 20 remain.
    ASSERT_TRUE(Append(spool, 20, 10));
    EXPECT_EQ(m_dropped, 10u) << "10..19 went; 0..9 are reserved";
    // The same again: 20..29 go, which leaves the reserved 0..9 and the new 30..39.
    ASSERT_TRUE(Append(spool, 30, 10));
    EXPECT_EQ(m_dropped, 20u);
    EXPECT_EQ(spool.Bytes(), 20u * kRecord);
    ASSERT_TRUE(spool.Finish({taken[0].id}, nullptr));
    EXPECT_EQ(DrainAll(spool), Numbers(30, 10));

    // An entry larger than the whole limit goes at once, and is counted.
    m_dropped = 0;
    // The spool is empty here, so nothing older could make room for 30 records. Append still
    // returns true: the loss shows in the count, not in the result.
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
        // Opened only after the fork, since an SQLite connection must not be carried from a parent
        // into its child.
        CSpool spool;
        std::uint64_t dropped = 0;
        // The child reports by exit code, 2 for the open and 3 for an append; _exit also skips the
        // destructors, so it does not clean up what belongs to the parent.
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
    // Only death by SIGKILL shows that all 50 appends returned true; an exit code here names the
    // step that failed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    EXPECT_EQ(spool.Entries(), 50u);
    EXPECT_EQ(spool.Samples(), 5000u);
    EXPECT_EQ(spool.OldestQueuedAt(), 1.0);
    EXPECT_EQ(DrainAll(spool), Numbers(0, 5000));
    // Needed before the next open, because a second opener of the same file is refused.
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
    // An object whose Open failed refuses appends instead of failing in some other way, and it can
    // be opened later, as below.
    EXPECT_FALSE(second.Append(&in, 1, dropped));
    first.Close();
    EXPECT_TRUE(second.Open(Path(), 0)) << second.LastError();
    EXPECT_EQ(second.Samples(), 5u);
}

TEST_F(Spool, AFileThatIsNoDatabaseIsReportedNotUsed) {
    // 4096 bytes without the header that SQLite expects at the start of a database.
    m_host.WriteFile("spool.db", std::string(4096, 'x'));
    CSpool spool;
    EXPECT_FALSE(spool.Open(Path(), 0));
    EXPECT_FALSE(spool.LastError().empty());
}

// Damage as a disk or a hand gives it: the records, the count, the time.
struct CDamage {
    // Names the test case and also selects the expected sample count, so a renamed "Count" changes
    // what is checked.
    const char* what;
    const char* sql; // on the second of three entries
};
// ID 2 is the second append to a new spool. "Records" overwrites bytes 41 to 48 and keeps the
// length, so a check of the size alone would not find it; "Truncated" leaves 100 bytes of ten
// records.
const CDamage kDamages[] = {
    {"Records", "UPDATE SPOOL SET RECORDS = CAST(substr(RECORDS, 1, 40) || x'ffffffffffffffff' || "
                "substr(RECORDS, 49) AS BLOB) WHERE ID = 2"},
    {"Count", "UPDATE SPOOL SET SAMPLES = 9 WHERE ID = 2"},
    {"QueuingTime", "UPDATE SPOOL SET QUEUED = 99 WHERE ID = 2"},
    {"Truncated", "UPDATE SPOOL SET RECORDS = substr(RECORDS, 1, 100) WHERE ID = 2"},
};

class SpoolDamage : public Spool, public ::testing::WithParamInterface<CDamage> {};

TEST_P(SpoolDamage, IsNeverHandedOutButCountedAndKeptAside) {
    {
        // The block ends the spool's life, and so closes the file, before Sql changes it.
        CSpool spool;
        ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
        ASSERT_TRUE(Append(spool, 0, 10));
        ASSERT_TRUE(Append(spool, 10, 10));
        ASSERT_TRUE(Append(spool, 20, 10));
    }
    Sql(Path(), GetParam().sql);
    CSpool spool;
    // One damaged entry does not stop the open, and the entries on both sides of it are still
    // delivered.
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    std::vector<std::int32_t> want = Numbers(0, 10);
    const auto last = Numbers(20, 10);
    want.insert(want.end(), last.begin(), last.end());
    EXPECT_EQ(DrainAll(spool), want);
    std::uint64_t entries = 0, samples = 0;
    spool.TakeDamaged(entries, samples);
    EXPECT_EQ(entries, 1u);
    // The loss is counted by the SAMPLES column, not by the length of the blob: 9 where that
    // column was changed, 10 even where the blob was cut.
    EXPECT_EQ(samples, std::string(GetParam().what) == "Count" ? 9u : 10u);
    spool.TakeDamaged(entries, samples);
    EXPECT_EQ(entries, 0u) << "counted once";
    spool.Close();
    // The damaged entry has left SPOOL but is kept in DAMAGED under its former id.
    EXPECT_EQ(SqlNumber(Path(), "SELECT count(*) FROM DAMAGED WHERE SPOOLID = 2"), 1);
    EXPECT_EQ(SqlNumber(Path(), "SELECT count(*) FROM SPOOL"), 0);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores only.
INSTANTIATE_TEST_SUITE_P(Of, SpoolDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Spool, AFileOfTheVersionBeforeKeepsItsEntries) {
    // The layout before checksums, with two entries of 3 and 2 samples.
    const auto records = Range(0, 5);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE SPOOL (ID INTEGER PRIMARY KEY, QUEUED REAL NOT NULL, "
                               "SAMPLES INTEGER NOT NULL, RECORDS BLOB NOT NULL)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "INSERT INTO SPOOL (QUEUED, SAMPLES, RECORDS) VALUES (1, ?, ?)",
                               -1, &s, nullptr),
            SQLITE_OK);
        // Start and length of each entry: records 0..2, then 3..4.
        for (auto [from, n] : {std::pair{0, 3}, std::pair{3, 2}}) {
            sqlite3_bind_int(s, 1, n);
            // SQLITE_STATIC makes SQLite read the records in place, so they must stay unchanged
            // until the step is done.
            sqlite3_bind_blob(s, 2, records.data() + from, n * static_cast<int>(kRecord),
                              SQLITE_STATIC);
            ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        // Wider rights than the spool gives, so that the 0600 found below can only come from Open.
        ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
    }
    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    EXPECT_EQ(spool.Samples(), 5u);
    ASSERT_TRUE(Append(spool, 5, 4));
    EXPECT_EQ(DrainAll(spool), Numbers(0, 9));
    // Start at 1, so the 0 below shows that TakeDamaged set it. Entries written without a checksum
    // do not count as damaged.
    std::uint64_t entries = 1, samples = 1;
    spool.TakeDamaged(entries, samples);
    EXPECT_EQ(entries, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the older file is the owner's only from now on";
    spool.Close();
    EXPECT_EQ(SqlNumber(Path(), "PRAGMA user_version"), 2);
}

TEST_F(Spool, ANewFileIsTheOwnersAndALinkInItsPlaceIsRefused) {
    {
        CSpool spool;
        ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
        ASSERT_TRUE(Append(spool, 0, 3));
        struct stat st {};
        ASSERT_EQ(::stat(Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Looked at while the spool is open, because SQLite normally deletes the -wal file when
        // the last connection closes.
        ASSERT_EQ(::stat((Path() + "-wal").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    const std::string link = m_host.Dir() + "/linked.db";
    // The target is a good spool that is closed by now, so the link itself is the only reason left
    // to refuse.
    ASSERT_EQ(::symlink(Path().c_str(), link.c_str()), 0);
    CSpool spool;
    EXPECT_FALSE(spool.Open(link, 0));
    EXPECT_NE(spool.LastError().find("link"), std::string::npos) << spool.LastError();
}

TEST_F(Spool, AFileDeletedUnderTheSpoolIsMadeAnewAndWhatItHeldIsLost) {
    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    std::uint64_t lost = 0;
    EXPECT_EQ(spool.CheckFile(lost), CSpool::Check::kSame);
    ASSERT_TRUE(Append(spool, 0, 10));
    ASSERT_TRUE(Append(spool, 10, 20));
    ASSERT_TRUE(spool.KeepSession("pg 42 1766400000.5"));
    std::vector<SpoolEntry> inHand;
    ASSERT_TRUE(spool.ReadOldest(10, inHand)); // 0..9 are being written
    ASSERT_EQ(::unlink(Path().c_str()), 0);
    EXPECT_EQ(spool.CheckFile(lost), CSpool::Check::kRenewed);
    // 30 samples were spooled and 10 of them are in the reader's memory, so 20 are gone.
    EXPECT_EQ(lost, 20u) << "the ones in hand are not lost";
    EXPECT_EQ(spool.Samples(), 0u);
    struct stat st {};
    EXPECT_EQ(::stat(Path().c_str(), &st), 0);
    // The reader's entries are finished against the new file, the rest of
    // them put in front.
    const SpoolInput rest{inHand[0].records.data() + 4, 6, inHand[0].queuedAt};
    // The id comes from the deleted file, yet Finish must accept it: inHand holds the only copy of
    // 4..9, and these have to end up before the later 30..34.
    ASSERT_TRUE(spool.Finish({inHand[0].id}, &rest)) << spool.LastError();
    ASSERT_TRUE(Append(spool, 30, 5));
    // The session was kept in the deleted file and is gone with it.
    EXPECT_EQ(spool.Session(), "");
    std::vector<std::int32_t> want = Numbers(4, 6);
    const auto after = Numbers(30, 5);
    want.insert(want.end(), after.begin(), after.end());
    EXPECT_EQ(DrainAll(spool), want);

    // Another file put in its place is a replacement too.
    ASSERT_TRUE(Append(spool, 40, 7));
    m_host.WriteFile("other.db", "");
    // The path exists all the time here, so looking only for a missing file would not notice the
    // change.
    ASSERT_EQ(::rename((m_host.Dir() + "/other.db").c_str(), Path().c_str()), 0);
    EXPECT_EQ(spool.CheckFile(lost), CSpool::Check::kRenewed);
    // CheckFile sets the count and does not add to it: 7, not 27.
    EXPECT_EQ(lost, 7u);
}

TEST_F(Spool, AClosedSpoolStillTellsWhatItsFileHolds) {
    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    ASSERT_TRUE(Append(spool, 0, 30, 7.0));
    spool.Close();
    // The totals outlive Close, while Entries() drops to 0.
    EXPECT_EQ(spool.Samples(), 30u);
    EXPECT_EQ(spool.Bytes(), 30u * kRecord);
    EXPECT_EQ(spool.OldestQueuedAt(), 7.0);
    EXPECT_EQ(spool.Entries(), 0u) << "what this run's queue waits behind";
}

TEST_F(Spool, TheSessionKeptIsThereAtTheNextOpen) {
    {
        CSpool spool;
        ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
        EXPECT_EQ(spool.Session(), "");
        ASSERT_TRUE(spool.KeepSession("pg 1 2.5"));
        // A second KeepSession replaces the first; only the last text is there after the next
        // open.
        ASSERT_TRUE(spool.KeepSession("mariadb 17 1766400000"));
    }
    CSpool spool;
    ASSERT_TRUE(spool.Open(Path(), 0)) << spool.LastError();
    EXPECT_EQ(spool.Session(), "mariadb 17 1766400000");
}
