// The statements on RTUNODE and RTSQ.
#include "extdb/extdb.h"
#include "extdb/failure.h"
#include "extdb/rejection_hook.h"

#include "host/zurbase.h"
#include "platform/core/number_text.h"
#include "settings/settings.h"

#include <cmath>

using zur::FormatGeneral;
using zur::FormatInteger;

std::string QualifiedTableName(const std::string& prefix, const char* table) {
    return prefix.empty() ? std::string(table) : prefix + "." + table;
}

std::string ProbeStatement(ExtDBProbe probe) {
    const std::string table = QualifiedTableName(g_tablePrefix, "RTSQ");
    const std::string photos = QualifiedTableName(g_tablePrefix, "CAMIMGS");
    constexpr const char* kColumns = "SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS";
    switch (probe) {
    case ExtDBProbe::kRtsqQuery:
        return "SELECT SENID,TIME FROM " + table + " WHERE 1=0";
    case ExtDBProbe::kRtsqInsert:
        return std::string("INSERT INTO ") + table + " (" + kColumns + ") SELECT " + kColumns +
               " FROM " + table + " WHERE 1=0";
    case ExtDBProbe::kRtsqUpdate:
        return "UPDATE " + table + " SET FACTV=FACTV, STATE=STATE, TS=TS WHERE 1=0";
    case ExtDBProbe::kCamimgsQuery:
        return "SELECT IMGID FROM " + photos + " WHERE 1=0";
    case ExtDBProbe::kCamimgsInsert:
        return "INSERT INTO " + photos +
               " (IMGID,IMGURL,CAMID,IMGTIME) SELECT IMGID,IMGURL,CAMID," + "IMGTIME FROM " +
               photos + " WHERE 1=0";
    case ExtDBProbe::kCamimgsUpdate:
        return "UPDATE " + photos + " SET IMGURL=IMGURL, CAMID=CAMID, IMGTIME=IMGTIME WHERE 1=0";
    case ExtDBProbe::kNone:
        break;
    }
    return "SELECT 1";
}

ExtDBRow QueryRTUNode(std::int32_t stationId) {
    CExtDBLock lock;
    const std::string table = QualifiedTableName(g_tablePrefix, "RTUNODE");
    const std::string text =
        "SELECT CRTUID FROM " + table + " WHERE CRTUID=" + FormatInteger(stationId);
    return QueryFirstRow(text, kKestoErrorPrefix);
}

int RTUNodeExists(std::int32_t stationId) {
    return QueryRTUNode(stationId) == ExtDBRow::kFound;
}

int RTSQExists(std::int32_t sensorId, const zur::CDateTime& time) {
    CExtDBLock lock;
    const std::string table = QualifiedTableName(g_tablePrefix, "RTSQ");
    const std::string text = "SELECT SENID,TIME FROM " + table +
                             " WHERE SENID=" + FormatInteger(sensorId) +
                             " AND TIME=" + TimeText(time);
    return QueryFirstRow(text, kSampleQueryErrorPrefix) == ExtDBRow::kFound;
}

namespace {
bool WriteRTSQ(std::int32_t sensorId, const zur::CDateTime& time, float value, std::int32_t cycle,
               std::int32_t state, std::int32_t ts, int exists, bool retrying);
} // namespace

void SaveRTSQ(std::int32_t sensorId, const zur::CDateTime& time, float value, std::int32_t cycle,
              std::int32_t state, std::int32_t ts) {
    // Such a sample would reach the database as "{ts ''}" or "nan": one
    // driver rejects it, another stores a row under an empty time.
    if (!time.IsValid()) {
        ReportRefusedData("sample SENID=" + FormatInteger(sensorId) +
                          " not written: its time is not a valid date-time");
        CountSampleWrite(0, 1, 0);
        return;
    }
    if (!std::isfinite(value)) {
        ReportRefusedData("sample SENID=" + FormatInteger(sensorId) +
                          " not written: its value is not a finite number");
        CountSampleWrite(0, 1, 0);
        return;
    }
    // Asked under a lock of its own: another writer of the same sensor and
    // time may come in before the write below.
    const bool retrying = InExtDBRetryScope();
    int exists = 0;
    {
        CExtDBProbeScope probe(ExtDBProbe::kRtsqQuery);
        exists = RTSQExists(sensorId, time);
    }
    // Under a retry scope a query that met a broken connection ends the
    // sample here: an insert on a new connection could duplicate a row that
    // the query did not get to see. The sample is written again, whole.
    if (retrying && ExtDBTransientNoted())
        return;
    // What counts from here on is the write's own outcome; the query's
    // failure has been reported (or noted) already.
    TakeExtDBOutcome();
    // The quarantine's keeping comes after the lock is given up: it writes
    // to the spool file, under the spool's own lock.
    if (!WriteRTSQ(sensorId, time, value, cycle, state, ts, exists, retrying))
        CallSampleRejected({sensorId, time, value, state, ts}, LastReportedRejection());
}

namespace {

// The write of SaveRTSQ after its query; false when the database rejected
// it (reported).
bool WriteRTSQ(std::int32_t sensorId, const zur::CDateTime& time, float value, std::int32_t cycle,
               std::int32_t state, std::int32_t ts, int exists, bool retrying) {
    CExtDBLock lock;
    const std::string table = QualifiedTableName(g_tablePrefix, "RTSQ");
    const std::string timeText = TimeText(time);
    // %g of the value widened to double, in the C locale's form: under a
    // decimal comma the insert would get one value too many.
    const std::string v = FormatGeneral(static_cast<double>(value));
    const std::string text =
        exists
            ? "UPDATE " + table + " SET FACTV=" + v + ", STATE=" + FormatInteger(state) +
                  ", TS=" + FormatInteger(ts) + " WHERE SENID=" + FormatInteger(sensorId) +
                  " AND TIME=" + timeText
            : "INSERT INTO " + table + " (SENID,TIME,IFCH,FACTV,CYCLE,STATE,TS) VALUES (" +
                  FormatInteger(sensorId) + "," + timeText + ",0," + v + "," +
                  FormatInteger(cycle) + "," + FormatInteger(state) + "," + FormatInteger(ts) + ")";
    CExtDBProbeScope probe(exists ? ExtDBProbe::kRtsqUpdate : ExtDBProbe::kRtsqInsert);
    const int ran = ExecExtDBSQL(text);
    if (retrying && ExtDBTransientNoted())
        return true; // held back: neither written nor rejected yet
    const bool dropped = ExtDBTransientNoted() && TakeExtDBOutcome().unreported;
    CountSampleWrite(ran && !dropped ? 1 : 0, ran ? 0 : 1, dropped ? 1 : 0);
    return ran != 0;
}

} // namespace
