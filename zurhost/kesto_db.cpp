#include "zurhost/kesto_db.h"

#include "platform/core/number_text.h"
#include "platform/core/profile.h"
#include "platform/core/protect.h"
#include "settings/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zurhost {

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// As the plug-in reads a key: what is delivered replaces the value, nothing
// delivered leaves it as it was.
bool ReadKey(const std::string& file, const char* section, const char* key, const char* def,
             std::string& value) {
    char buffer[kSettingsValueCapacity];
    const std::size_t n = zur::GetProfileString(file, section, key, def, buffer, sizeof buffer);
    if (n == 0)
        return false;
    value.assign(buffer, n);
    return true;
}

// Whether the file holds the key at all: asked with a default that no file
// holds, getting it back means the key is missing.
bool HasKey(const std::string& file, const char* section, const char* key) {
    char probe[2];
    return zur::GetProfileString(file, section, key, "\x01", probe, sizeof probe) != 1 ||
           probe[0] != '\x01';
}

} // namespace

CKestoSettings ReadKestoSettings(const std::string& dir) {
    CKestoSettings s;
    const std::string kesto = dir + "/" + kSettingsFile, legacy = dir + "/" + kLegacySettingsFile;
    s.file = Exists(kesto) ? kesto : Exists(legacy) ? legacy : std::string();
    const std::string& file = s.file.empty() ? kesto : s.file;
    const char* envPassword = std::getenv(kDefaultPasswordVariable);
    const std::string defaultPassword = envPassword ? envPassword : "";
    std::string text;
    if (ReadKey(file, kErrorDataSection, kSaveDataKey, kSaveDataDefault, text))
        s.saveAbnormal = SaveAbnormalOfText(text) != 0;
    if (ReadKey(file, kDatabaseSection, kSourceNameKey, kSourceNameDefault, text))
        s.sourceName = text;
    if (ReadKey(file, kDatabaseSection, kPrefixKey, kPrefixDefault, text))
        s.tablePrefix = text;
    if (ReadKey(file, kDatabaseSection, kUserKey, kUserDefault, text))
        s.userName = text;
    const bool hasKey = HasKey(file, kDatabaseSection, kPasswordKey);
    // Read whole: a long password's stored form is longer than the loader's
    // buffer, and the plug-in applies that rule to the opened password only.
    if (zur::GetProfileString(file, kDatabaseSection, kPasswordKey, defaultPassword, text) != 0) {
        std::string clear;
        switch (zur::UnprotectSecret(text, clear)) {
        case zur::UnprotectStatus::NotProtected:
            s.password = KeepLoadedLength(clear);
            s.passwordForm =
                hasKey ? CKestoSettings::Password::Clear : CKestoSettings::Password::Missing;
            break;
        case zur::UnprotectStatus::Opened:
            s.password = KeepLoadedLength(clear);
            s.passwordForm = CKestoSettings::Password::Protected;
            break;
        case zur::UnprotectStatus::Failed:
            s.password = KeepLoadedLength(defaultPassword);
            s.passwordForm = CKestoSettings::Password::Unreadable;
            break;
        }
    }
    const auto fromFile = [&](const char* section, const char* key, std::string value) {
        s.keys.push_back(
            {section,
             key,
             std::move(value),
             HasKey(file, section, key) ? CKeyInForce::Origin::File : CKeyInForce::Origin::Default,
             {},
             {}});
    };
    fromFile(kErrorDataSection, kSaveDataKey, s.saveAbnormal ? "1" : "0");
    fromFile(kDatabaseSection, kSourceNameKey, s.sourceName);
    fromFile(kDatabaseSection, kPrefixKey, s.tablePrefix);
    fromFile(kDatabaseSection, kUserKey, s.userName);
    fromFile(kDatabaseSection, kPasswordKey, "(not shown)");
    // The keys beyond the five by the plug-in's own reader.
    const ModeSettings modes = ReadModeSettings(
        [&](const char* section, const char* key) -> std::optional<std::string> {
            if (!HasKey(file, section, key))
                return std::nullopt;
            std::string text;
            zur::GetProfileString(file, section, key, "", text);
            return text;
        },
        dir);
    s.storeForward = modes.storeForward;
    s.statusFile = modes.statusFilePath;
    for (const KeyInForce& k : modes.keys) {
        CKeyInForce shown{k.section, k.key, k.value, CKeyInForce::Origin::Default, {}, {}};
        if (!k.problem.empty()) {
            shown.origin = CKeyInForce::Origin::DefaultForBadValue;
            shown.written = k.text;
            shown.problem = k.problem;
        } else if (k.source == KeySource::File) {
            shown.origin = CKeyInForce::Origin::File;
        }
        if (std::string_view(k.key) == kStatusFileKey)
            shown.value = s.statusFile.empty() ? "(none)" : s.statusFile;
        s.keys.push_back(std::move(shown));
    }
    return s;
}

CKestoReader::~CKestoReader() {
    Disconnect();
}

void CKestoReader::Disconnect() {
    m_dbc.reset();
    m_env.reset();
}

bool CKestoReader::Connect(const CKestoSettings& settings, int loginTimeout, std::string& error) {
    m_settings = settings;
    m_loginTimeout = loginTimeout;
    m_lastTry = std::chrono::steady_clock::now();
    return Open(error);
}

bool CKestoReader::Open(std::string& error) {
    Disconnect();
    m_prefix = m_settings->tablePrefix;
    m_env = std::make_unique<COdbcEnv>();
    if (!*m_env) {
        error = "no ODBC environment";
        return false;
    }
    m_dbc = std::make_unique<COdbcDbc>(m_env->Get());
    if (!*m_dbc) {
        error = "no ODBC connection handle";
        return false;
    }
    // A driver without a login time-out still connects, only without that
    // bound.
    static_cast<void>(m_dbc->SetLoginTimeout(m_loginTimeout));
    if (!m_dbc->Connect(m_settings->sourceName, m_settings->userName, m_settings->password)) {
        error = m_dbc->Diagnostics();
        m_dbc.reset();
        return false;
    }
    return true;
}

bool CKestoReader::Reconnect() {
    if (Connected())
        return true;
    if (!m_settings)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastTry < std::chrono::seconds(1))
        return false;
    m_lastTry = now;
    std::string error;
    if (!Open(error))
        return false;
    if (m_lost) {
        m_lost = false;
        ++m_reconnects;
    }
    return true;
}

void CKestoReader::DropIfBroken() {
    if (!Connected())
        return;
    {
        COdbcStmt probe(m_dbc->Get());
        if (probe && SQL_SUCCEEDED(probe.ExecDirect("SELECT 1")))
            return;
    }
    m_dbc.reset();
    m_lost = true;
}

std::string CKestoReader::Table(const char* name) const {
    return m_prefix.empty() ? std::string(name) : m_prefix + "." + name;
}

bool CKestoReader::Query(const std::string& sql, CRows& rows, std::string& error) {
    rows.clear();
    if (!Connected()) {
        error = "not connected";
        return false;
    }
    const bool done = Fetch(sql, rows, error);
    if (!done)
        DropIfBroken();
    return done;
}

bool CKestoReader::Fetch(const std::string& sql, CRows& rows, std::string& error) {
    COdbcStmt s(m_dbc->Get());
    SQLSMALLINT columns = 0;
    if (!s) {
        error = "no statement handle";
        return false;
    }
    if (s.ExecDirect(sql) < 0 || !s.ColumnCount(columns)) {
        error = s.Diagnostics();
        return false;
    }
    for (;;) {
        const SQLRETURN rc = s.Fetch();
        if (rc == SQL_NO_DATA)
            return true;
        if (!SQL_SUCCEEDED(rc)) {
            error = s.Diagnostics();
            return false;
        }
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            std::string value;
            bool isNull = false;
            if (!s.ColumnText(c, value, isNull)) {
                error = s.Diagnostics();
                return false;
            }
            row.push_back(isNull ? "NULL" : value);
        }
        rows.push_back(std::move(row));
    }
}

bool CKestoReader::Exec(const std::string& sql, std::string& error) {
    if (!Connected()) {
        error = "not connected";
        return false;
    }
    bool done = false;
    {
        COdbcStmt s(m_dbc->Get());
        if (!s)
            error = "no statement handle";
        else if (s.ExecDirect(sql) < 0)
            error = s.Diagnostics();
        else
            done = true;
    }
    if (!done)
        DropIfBroken();
    return done;
}

std::optional<long long> CKestoReader::Count(const char* table) {
    CRows rows;
    std::string error;
    if (!Query("SELECT COUNT(*) FROM " + Table(table), rows, error) || rows.empty() ||
        rows[0].empty())
        return std::nullopt;
    return std::atoll(rows[0][0].c_str());
}

void CWrittenCheck::NoteSample(const SampleRecord& sample) {
    if (!m_saveAbnormal && IsAbnormalState(sample.state))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sample = sample;
}

void CWrittenCheck::NotePhoto(std::int32_t camId, const zur::CDateTime& time,
                              const std::string& url) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_photo = CPhotoNote{camId, time, url};
}

std::string CWrittenCheck::Describe() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sample)
        return "no sample";
    return "sensor " + std::to_string(m_sample->sensorId) + " at " +
           m_sample->time.Format(kTimeTextFormat);
}

namespace {
// Whether RTSQ holds the sample as the plug-in writes it: the value as %g
// prints it (read back, it prints the same), the state and the ts. Read and
// printed in the C locale's form, as the plug-in writes it: the host with
// windows runs under the operator's locale.
bool RowHolds(CKestoReader& db, const SampleRecord& sample) {
    const std::string sql = "SELECT FACTV, STATE, TS FROM " + db.Table("RTSQ") +
                            " WHERE SENID=" + std::to_string(sample.sensorId) +
                            " AND TIME=" + TimeText(sample.time);
    CRows rows;
    std::string error;
    double stored = 0;
    return db.Query(sql, rows, error) && rows.size() == 1 && rows[0].size() == 3 &&
           zur::ParseDecimal(rows[0][0], stored) &&
           zur::FormatGeneral(stored) == zur::FormatGeneral(static_cast<double>(sample.value)) &&
           std::atoll(rows[0][1].c_str()) == sample.state &&
           std::atoll(rows[0][2].c_str()) == sample.ts;
}
} // namespace

void CWrittenCheck::MarkCheckpoint(std::size_t handedOver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sample)
        return;
    if (m_lastMarked && std::memcmp(&*m_lastMarked, &*m_sample, sizeof(SampleRecord)) == 0) {
        // The same sample ends this batch too (only abnormal ones came since):
        // its checkpoint now stands for more samples.
        if (!m_checkpoints.empty())
            m_checkpoints.back().handedOver = handedOver;
        return;
    }
    m_lastMarked = m_sample;
    m_checkpoints.push_back({*m_sample, handedOver});
}

std::size_t CWrittenCheck::Checkpoints() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passed + m_checkpoints.size();
}

std::size_t CWrittenCheck::CheckpointsSeenPassed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passed;
}

std::size_t CWrittenCheck::SamplesPassed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samplesPassed;
}

bool CWrittenCheck::Written(CKestoReader& db) {
    std::optional<SampleRecord> sample;
    std::optional<CPhotoNote> photo;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sample = m_sample;
        photo = m_photo;
    }
    if (sample && !RowHolds(db, *sample))
        return false;
    if (photo) {
        CRows rows;
        std::string error;
        const std::string sql = "SELECT IMGURL FROM " + db.Table("CAMIMGS") +
                                " WHERE CAMID=" + std::to_string(photo->camId) +
                                " AND IMGTIME=" + TimeText(photo->time);
        if (!db.Query(sql, rows, error) || rows.size() != 1 || rows[0].at(0) != photo->url)
            return false;
    }
    return true;
}

std::size_t CWrittenCheck::Passed(CKestoReader& db) {
    // Only this thread lets checkpoints go, so the indexes below stay valid
    // while others add at the end; each one is copied out under the lock.
    const auto at = [&](std::size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checkpoints[i];
    };
    std::size_t lo = 0, hi;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hi = m_checkpoints.size();
    }
    // The newest first: a database that keeps up passes the search in one
    // query. Else a gallop from the oldest not yet seen passed: the cost
    // follows how far the writing got since the last look, not the length
    // of the file.
    if (hi > 0 && RowHolds(db, at(hi - 1).sample)) {
        lo = hi;
    } else if (hi > 0) {
        --hi;
        std::size_t step = 1;
        while (lo + step - 1 < hi && RowHolds(db, at(lo + step - 1).sample)) {
            lo += step;
            step *= 2;
        }
        hi = std::min(hi, lo + step - 1);
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (RowHolds(db, at(mid).sample))
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (lo > 0) {
        m_samplesPassed = m_checkpoints[lo - 1].handedOver;
        m_checkpoints.erase(m_checkpoints.begin(),
                            m_checkpoints.begin() + static_cast<std::ptrdiff_t>(lo));
        m_passed += lo;
    }
    return m_passed;
}

template <typename Look>
bool CWrittenCheck::WaitWhileProgressing(CKestoReader& db, int idleSeconds, int lookMs, Look look) {
    using Clock = std::chrono::steady_clock;
    // A reconnect may take the whole login time-out: time is what counts,
    // not the number of looks.
    Clock::time_point progressed = Clock::now();
    for (;;) {
        const CLook seen = look();
        if (seen == CLook::Done)
            return true;
        if (seen == CLook::Progressed)
            progressed = Clock::now();
        if (m_onLook)
            m_onLook();
        // A stop request ends acquisition, not this wait: what was handed
        // over is still being written. A second signal ends the process.
        if (Clock::now() - progressed >= std::chrono::seconds(idleSeconds))
            return false;
        ::usleep(static_cast<useconds_t>(lookMs) * 1000);
        db.Reconnect();
    }
}

bool CWrittenCheck::WaitWritten(CKestoReader& db, int idleSeconds) {
    std::size_t seen = Passed(db);
    return WaitWhileProgressing(db, idleSeconds, 200, [&] {
        if (Written(db))
            return CLook::Done;
        const std::size_t now = Passed(db);
        const bool further = now > seen;
        seen = now;
        return further ? CLook::Progressed : CLook::Nothing;
    });
}

bool CWrittenCheck::PassedUpTo(CKestoReader& db, std::size_t count) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_passed >= count)
            return true;
        index = count - 1 - m_passed;
        if (index >= m_checkpoints.size())
            return false;
    }
    const CCheckpoint target = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checkpoints[index];
    }();
    if (!RowHolds(db, target.sample))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samplesPassed = target.handedOver;
    m_checkpoints.erase(m_checkpoints.begin(),
                        m_checkpoints.begin() + static_cast<std::ptrdiff_t>(index + 1));
    m_passed = count;
    return true;
}

bool CWrittenCheck::WaitPassed(CKestoReader& db, std::size_t count, int idleSeconds) {
    // Pacing only keeps the hand-over from running far ahead, so a look asks
    // no more than it needs: whether the checkpoint waited for has passed,
    // else whether the oldest one not yet seen has (progress, for the
    // give-up rule). Two queries at most, twice a second.
    return WaitWhileProgressing(db, idleSeconds, 500, [&] {
        if (PassedUpTo(db, count))
            return CLook::Done;
        std::size_t next;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            next = m_passed + 1;
        }
        return next < count && PassedUpTo(db, next) ? CLook::Progressed : CLook::Nothing;
    });
}

} // namespace zurhost
