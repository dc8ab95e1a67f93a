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

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    SQLCHAR state[6], text[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len));
         ++i)
        out += std::string(out.empty() ? "" : "; ") + reinterpret_cast<char*>(state) + ": " +
               reinterpret_cast<char*>(text);
    return out.empty() ? "no diagnostics" : out;
}

class CStatement {
public:
    explicit CStatement(SQLHDBC dbc) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &m_h)))
            m_h = SQL_NULL_HSTMT;
    }
    ~CStatement() {
        if (m_h)
            SQLFreeHandle(SQL_HANDLE_STMT, m_h);
    }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;
    SQLHSTMT Get() const { return m_h; }
    bool Run(const std::string& sql, std::string& error) {
        if (!m_h) {
            error = "no statement handle";
            return false;
        }
        std::string text = sql;
        if (SQLExecDirect(m_h, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS) < 0) {
            error = Diagnostics(SQL_HANDLE_STMT, m_h);
            return false;
        }
        return true;
    }

private:
    SQLHSTMT m_h = SQL_NULL_HSTMT;
};

std::string Column(SQLHSTMT h, SQLUSMALLINT c) {
    std::string value;
    char buffer[1024];
    SQLLEN indicator = 0;
    for (;;) {
        const SQLRETURN rc = SQLGetData(h, c, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc))
            break;
        if (indicator == SQL_NULL_DATA)
            return "NULL";
        const bool truncated =
            rc == SQL_SUCCESS_WITH_INFO &&
            (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer));
        value.append(buffer, truncated ? sizeof buffer - 1 : static_cast<std::size_t>(indicator));
        if (!truncated)
            break;
    }
    return value;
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
    if (m_dbc) {
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        m_dbc = SQL_NULL_HDBC;
    }
    if (m_env) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
        m_env = SQL_NULL_HENV;
    }
}

bool CKestoReader::Connect(const CKestoSettings& settings, int loginTimeout, std::string& error) {
    Disconnect();
    m_prefix = settings.tablePrefix;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env))) {
        m_env = SQL_NULL_HENV;
        error = "no ODBC environment";
        return false;
    }
    SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc))) {
        m_dbc = SQL_NULL_HDBC;
        error = "no ODBC connection handle";
        return false;
    }
    SQLSetConnectAttr(m_dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeout)), 0);
    std::string source = settings.sourceName, user = settings.userName, pw = settings.password;
    const SQLRETURN rc = SQLConnect(
        m_dbc, reinterpret_cast<SQLCHAR*>(source.data()), static_cast<SQLSMALLINT>(source.size()),
        reinterpret_cast<SQLCHAR*>(user.data()), static_cast<SQLSMALLINT>(user.size()),
        reinterpret_cast<SQLCHAR*>(pw.data()), static_cast<SQLSMALLINT>(pw.size()));
    if (!SQL_SUCCEEDED(rc)) {
        error = Diagnostics(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        m_dbc = SQL_NULL_HDBC;
        return false;
    }
    return true;
}

std::string CKestoReader::Table(const char* name) const {
    return m_prefix.empty() ? std::string(name) : m_prefix + "." + name;
}

bool CKestoReader::Query(const std::string& sql, CRows& rows, std::string& error) {
    rows.clear();
    if (!m_dbc) {
        error = "not connected";
        return false;
    }
    CStatement s(m_dbc);
    if (!s.Run(sql, error))
        return false;
    SQLSMALLINT columns = 0;
    SQLNumResultCols(s.Get(), &columns);
    for (;;) {
        const SQLRETURN rc = SQLFetch(s.Get());
        if (rc == SQL_NO_DATA)
            return true;
        if (!SQL_SUCCEEDED(rc)) {
            error = Diagnostics(SQL_HANDLE_STMT, s.Get());
            return false;
        }
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= columns; ++c)
            row.push_back(Column(s.Get(), c));
        rows.push_back(std::move(row));
    }
}

bool CKestoReader::Exec(const std::string& sql, std::string& error) {
    if (!m_dbc) {
        error = "not connected";
        return false;
    }
    CStatement s(m_dbc);
    return s.Run(sql, error);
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
