/*
 * Makes up an installation of stations and sensors by calculation alone and puts it into two
 * databases. DemoLayout derives ids, names and measurement kinds from two counts, and the seeding
 * functions take its result as their input. SeedLocalStore writes it to the SQLite store in a
 * single transaction, with past readings computed by DemoValue, while SeedRtuNode lists the marked
 * stations over the KESTO connection. Both look for what is there already and add the rest, so
 * they can run at each start. There is no random state: the same sensor, kind and time give the
 * same reading.
 */
#include "zurhost/demo_data.h"

#include "zurhost/sqlite_file.h"

#include <cmath>
#include <cstdint>

namespace zurhost {

namespace {

// A reading moves around base by up to swing, plus noise of at most 6 % of swing. Wind speed, at
// 6.0 and 3.5, thus stays between 2.3 and 9.7.
struct CMeasureKind {
    const char* name;
    double base, swing;
};

// What the monitoring stations of a transmission line measure.
constexpr CMeasureKind kKinds[] = {
    {"导线温度", 38.0, 9.0}, {"风速", 6.0, 3.5},       {"环境温度", 17.0, 6.0},
    {"覆冰厚度", 2.0, 1.5},  {"相对湿度", 62.0, 18.0}, {"杆塔倾斜", 1.2, 0.4},
};
// Taken from the table's size, so a row added there joins the rotation in DemoLayout without
// further change.
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// Scrambles the input so that times 600 s apart or neighbouring sensor numbers give results
// without a visible pattern, yet the same input gives the same result.
std::uint32_t Mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

// One in 37 historical readings lies outside its limits.
constexpr std::int32_t HistoryState(long long n) {
    // n counts the readings of one sensor from 0, so the first abnormal one is n = 36, and a full
    // history of 432 readings has 11 of them.
    return n % 37 == 36 ? 3001 : 0;
}

// Runs a statement that returns no rows; a row would count as failure. The reset makes it ready
// for the next binding, and after a failed step it leaves that step's error on the connection for
// sqlite3_errmsg.
bool Step(sqlite3_stmt* s, std::string& error) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(sqlite3_db_handle(s));
        return false;
    }
    return true;
}

// The caller must have opened the transaction and must roll back on false, since rows inserted
// before the failure are still pending then.
bool SeedInTransaction(sqlite3* db, const std::vector<CDemoStation>& layout,
                       const zur::CDateTime& now, CSeedReport& report, std::string& error) {
    auto station =
        PrepareSqlite(db, "INSERT OR IGNORE INTO RTU (ID, NAME, TYPENO) VALUES (?, ?, 200)", error);
    auto sensor = PrepareSqlite(
        db, "INSERT OR IGNORE INTO SENSORDEF (ID, RTUID, SENSORNO, NAME) VALUES (?, ?, ?, ?)",
        error);
    auto hasHistory =
        PrepareSqlite(db, "SELECT 1 FROM HISDATA WHERE SENSORDEFID = ? LIMIT 1", error);
    auto history = PrepareSqlite(db,
                                 "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, TS, VALUE, STATE) "
                                 "VALUES (?, ?, ?, 0, ?, ?)",
                                 error);
    if (!station || !sensor || !hasHistory || !history)
        return false;
    // Rounds down to the ten-minute grid: at 12:34:56 the end is 12:30:00. The end itself is
    // excluded, so the last reading is at 12:20:00, and three days make 432 readings.
    const std::int64_t end = now.ToSeconds() / kHistoryStepSeconds * kHistoryStepSeconds;
    const std::int64_t start = end - std::int64_t{kHistoryDays} * 86400;
    for (const auto& st : layout) {
        sqlite3_bind_int(station.get(), 1, st.id);
        sqlite3_bind_text(station.get(), 2, st.name.c_str(), -1, SQLITE_TRANSIENT);
        if (!Step(station.get(), error))
            return false;
        // The change count is 1 for an inserted row and 0 when OR IGNORE skipped it.
        report.stationsAdded += sqlite3_changes(db);
        for (const auto& se : st.sensors) {
            sqlite3_bind_int(sensor.get(), 1, se.defId);
            sqlite3_bind_int(sensor.get(), 2, st.id);
            sqlite3_bind_int(sensor.get(), 3, se.sensorNo);
            sqlite3_bind_text(sensor.get(), 4, se.name.c_str(), -1, SQLITE_TRANSIENT);
            if (!Step(sensor.get(), error))
                return false;
            report.sensorsAdded += sqlite3_changes(db);
            sqlite3_bind_int(hasHistory.get(), 1, se.defId);
            // One row of history is enough to skip the sensor, so a later run neither duplicates
            // readings nor extends the series up to the new time.
            const bool known = sqlite3_step(hasHistory.get()) == SQLITE_ROW;
            // The statement stopped on a row and has to be reset before it can be bound again for
            // the next sensor.
            sqlite3_reset(hasHistory.get());
            if (known)
                continue;
            long long n = 0;
            for (std::int64_t t = start; t < end; t += kHistoryStepSeconds, ++n) {
                const std::string text = zur::CDateTime::FromSeconds(t).Format("%Y-%m-%d %H:%M:%S");
                sqlite3_bind_int(history.get(), 1, st.id);
                sqlite3_bind_int(history.get(), 2, se.defId);
                sqlite3_bind_text(history.get(), 3, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_double(history.get(), 4, DemoValue(se.kind, t, se.sensorNo));
                sqlite3_bind_int(history.get(), 5, HistoryState(n));
                if (!Step(history.get(), error))
                    return false;
            }
            report.historyAdded += n;
        }
    }
    return true;
}

} // namespace

std::vector<CDemoStation> DemoLayout(int stations, int sensorsPerStation) {
    std::vector<CDemoStation> layout;
    for (int i = 1; i <= stations; ++i) {
        CDemoStation st{100 + i, "青山线" + std::to_string(i) + "号塔", i % 2 == 1, {}};
        for (int k = 1; k <= sensorsPerStation; ++k) {
            // Kinds repeat after the sixth sensor: sensor 7 measures the same as sensor 1. For
            // station 2, sensor 3 the result is definition 10203, number 2003 and kind 2.
            const int kind = (k - 1) % kKindCount;
            st.sensors.push_back({st.id * 100 + k, i * 1000 + k, kind, kKinds[kind].name});
        }
        layout.push_back(std::move(st));
    }
    return layout;
}

// The kind must not be negative, as it indexes the table. For kind 0 and sensor 1001 at 06:00 the
// sine is 1, so the value is 38 + 9 = 47 with noise of up to 0.54 either way.
float DemoValue(int kind, std::int64_t seconds, std::int32_t sensorNo) {
    const CMeasureKind& k = kKinds[kind % kKindCount];
    constexpr double kTwoPi = 6.283185307179586;
    const double day = static_cast<double>(seconds % 86400) / 86400.0;
    // The remainder 0 to 2000 becomes -1 to 1 before it is scaled.
    const double noise = (static_cast<double>(Mix(static_cast<std::uint64_t>(seconds) * 131u +
                                                  static_cast<std::uint64_t>(sensorNo)) %
                                              2001u) /
                              1000.0 -
                          1.0) *
                         0.06 * k.swing;
    // The sensor number shifts the phase, in radians, so that sensors of one kind do not all peak
    // together.
    const double v = k.base + k.swing * std::sin(kTwoPi * day + sensorNo % 7) + noise;
    return static_cast<float>(std::round(v * 10.0) / 10.0);
}

bool SeedLocalStore(const std::string& storePath, const std::vector<CDemoStation>& layout,
                    const zur::CDateTime& now, CSeedReport& report, std::string& error) {
    CSqliteFile db = OpenSqliteFile(storePath, false, error);
    // IMMEDIATE takes the write lock at once, so another writer is noticed here and not halfway
    // through the inserts.
    if (!db || !ExecSqlite(db.get(), "BEGIN IMMEDIATE", error))
        return false;
    // Counted apart and copied after the commit, so the caller's report does not show rows that
    // were rolled back.
    CSeedReport added;
    if (!SeedInTransaction(db.get(), layout, now, added, error)) {
        // The rollback gets its own string, which keeps the reason for the failure in error.
        std::string ignored;
        ExecSqlite(db.get(), "ROLLBACK", ignored);
        return false;
    }
    if (!ExecSqlite(db.get(), "COMMIT", error))
        return false;
    report = added;
    return true;
}

// No transaction is opened here: on failure the stations inserted so far are left to the
// connection, added tells their number, and another call skips those it finds.
bool SeedRtuNode(CKestoReader& db, const std::vector<CDemoStation>& layout, int& added,
                 std::string& error) {
    added = 0;
    for (const auto& st : layout) {
        if (!st.inRtuNode)
            continue;
        CRows rows;
        const std::string id = std::to_string(st.id);
        if (!db.Query("SELECT CRTUID FROM " + db.Table("RTUNODE") + " WHERE CRTUID=" + id, rows,
                      error))
            return false;
        if (!rows.empty())
            continue;
        // The names are the demonstration's own and hold no quote.
        if (!db.Exec("INSERT INTO " + db.Table("RTUNODE") + " (CRTUID, NAME) VALUES (" + id +
                         ", '" + st.name + "')",
                     error))
            return false;
        ++added;
    }
    return true;
}

} // namespace zurhost
