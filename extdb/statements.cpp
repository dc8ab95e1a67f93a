// The statements on RTUNODE and RTSQ.
#include "extdb/extdb.h"
#include "extdb/failure.h"

#include "host/zurbase.h"
#include "settings/settings.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace {

// printf into a text of whatever length the result needs.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

} // namespace

std::string QualifiedTableName(const std::string& prefix, const char* table) {
    return prefix.empty() ? std::string(table) : prefix + "." + table;
}

std::string TimeText(const zur::CDateTime& time) {
    return "{ts '" + time.Format("%Y-%m-%d %H:%M:%S") + "'}";
}

std::int32_t CycleOfValue(float value) {
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(static_cast<double>(value));
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

int RTUNodeExists(std::int32_t stationId) {
    CExtDBLock lock;
    const std::string table = QualifiedTableName(g_tablePrefix, "RTUNODE");
    const std::string text =
        Format("SELECT CRTUID FROM %s WHERE CRTUID=%d", table.c_str(), static_cast<int>(stationId));
    return QueryFirstRow(text, kKestoErrorPrefix) == ExtDBRow::kFound;
}

int RTSQExists(std::int32_t sensorId, const zur::CDateTime& time) {
    CExtDBLock lock;
    const std::string table = QualifiedTableName(g_tablePrefix, "RTSQ");
    const std::string text =
        Format("SELECT SENID,TIME FROM %s WHERE SENID=%d AND TIME=%s", table.c_str(),
               static_cast<int>(sensorId), TimeText(time).c_str());
    return QueryFirstRow(text, kSampleQueryErrorPrefix) == ExtDBRow::kFound;
}

void SaveRTSQ(std::int32_t sensorId, const zur::CDateTime& time, float value, std::int32_t cycle,
              std::int32_t state, std::int32_t ts) {
    // Such a sample would reach the database as "{ts ''}" or "nan": one
    // driver rejects it, another stores a row under an empty time.
    if (!time.IsValid()) {
        ReportRefusedData(Format("sample SENID=%d not written: its time is not a valid date-time",
                                 static_cast<int>(sensorId)));
        CountSampleWrite(0, 1, 0);
        return;
    }
    if (!std::isfinite(value)) {
        ReportRefusedData(Format("sample SENID=%d not written: its value is not a finite number",
                                 static_cast<int>(sensorId)));
        CountSampleWrite(0, 1, 0);
        return;
    }
    // Asked under a lock of its own: another writer of the same sensor and
    // time may come in before the write below.
    const int exists = RTSQExists(sensorId, time);
    const bool retrying = InExtDBRetryScope();
    // Under a retry scope a query that met a broken connection ends the
    // sample here: an insert on a new connection could duplicate a row that
    // the query did not get to see. The sample is written again, whole.
    if (retrying && ExtDBTransientNoted())
        return;
    // What counts from here on is the write's own outcome; the query's
    // failure has been reported (or noted) already.
    TakeExtDBOutcome();
    CExtDBLock lock;
    const std::string table = QualifiedTableName(g_tablePrefix, "RTSQ");
    const std::string timeText = TimeText(time);
    const double v = static_cast<double>(value);
    const std::string text =
        exists ? Format("UPDATE %s SET FACTV=%g, STATE=%d, TS=%d WHERE SENID=%d AND TIME=%s",
                        table.c_str(), v, static_cast<int>(state), static_cast<int>(ts),
                        static_cast<int>(sensorId), timeText.c_str())
               : Format("INSERT INTO %s (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES "
                        "(%d,%s,%d,%g,%d,%d,%d)",
                        table.c_str(), static_cast<int>(sensorId), timeText.c_str(), 0, v,
                        static_cast<int>(cycle), static_cast<int>(state), static_cast<int>(ts));
    const int ran = ExecExtDBSQL(text);
    if (retrying && ExtDBTransientNoted())
        return; // held back: neither written nor rejected yet
    const bool dropped = ExtDBTransientNoted() && TakeExtDBOutcome().unreported;
    CountSampleWrite(ran && !dropped ? 1 : 0, ran ? 0 : 1, dropped ? 1 : 0);
}
