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
    char probe[2];
    const bool hasKey = zur::GetProfileString(file, kDatabaseSection, kPasswordKey, "\x01", probe,
                                              sizeof probe) != 1 ||
                        probe[0] != '\x01';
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
    Disconnect();
    m_prefix = settings.tablePrefix;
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
    static_cast<void>(m_dbc->SetLoginTimeout(loginTimeout));
    if (!m_dbc->Connect(settings.sourceName, settings.userName, settings.password)) {
        error = m_dbc->Diagnostics();
        m_dbc.reset();
        return false;
    }
    return true;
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
    COdbcStmt s(m_dbc->Get());
    if (!s) {
        error = "no statement handle";
        return false;
    }
    if (s.ExecDirect(sql) < 0) {
        error = s.Diagnostics();
        return false;
    }
    return true;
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

void CWrittenCheck::MarkCheckpoint() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sample && (m_checkpoints.empty() ||
                     std::memcmp(&m_checkpoints.back(), &*m_sample, sizeof(SampleRecord)) != 0))
        m_checkpoints.push_back(*m_sample);
}

std::size_t CWrittenCheck::Checkpoints() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checkpoints.size();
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
    std::vector<SampleRecord> checkpoints;
    std::size_t lo;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkpoints = m_checkpoints;
        lo = m_passed;
    }
    std::size_t hi = checkpoints.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (RowHolds(db, checkpoints[mid]))
            lo = mid + 1;
        else
            hi = mid;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_passed = std::max(m_passed, lo);
    return m_passed;
}

template <typename Done>
bool CWrittenCheck::WaitWhileProgressing(CKestoReader& db, int idleSeconds, Done done) {
    std::size_t seen = Passed(db);
    for (int idle = 0;; idle += 200) {
        if (done())
            return true;
        // A stop request ends acquisition, not this wait: what was handed
        // over is still being written. A second signal ends the process.
        if (idle >= idleSeconds * 1000)
            return false;
        ::usleep(200 * 1000);
        if (const std::size_t now = Passed(db); now > seen) {
            seen = now;
            idle = 0;
        }
    }
}

bool CWrittenCheck::WaitWritten(CKestoReader& db, int idleSeconds) {
    return WaitWhileProgressing(db, idleSeconds, [&] { return Written(db); });
}

bool CWrittenCheck::WaitPassed(CKestoReader& db, std::size_t count, int idleSeconds) {
    return WaitWhileProgressing(db, idleSeconds, [&] { return Passed(db) >= count; });
}

} // namespace zurhost
