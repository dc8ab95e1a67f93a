// The statements on RTUNODE and RTSQ.
#include "extdb/extdb.h"

#include "host/zurbase.h"
#include "platform/core/number_text.h"
#include "settings/settings.h"

#include <cmath>

using zur::FormatGeneral;
using zur::FormatInteger;

std::string QualifiedTableName(const std::string& prefix, const char* table) {
    return prefix.empty() ? std::string(table) : prefix + "." + table;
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

void SaveRTSQ(std::int32_t sensorId, const zur::CDateTime& time, float value, std::int32_t cycle,
              std::int32_t state, std::int32_t ts) {
    // Such a sample would reach the database as "{ts ''}" or "nan": one
    // driver rejects it, another stores a row under an empty time.
    if (!time.IsValid()) {
        ReportRefusedData("sample SENID=" + FormatInteger(sensorId) +
                          " not written: its time is not a valid date-time");
        return;
    }
    if (!std::isfinite(value)) {
        ReportRefusedData("sample SENID=" + FormatInteger(sensorId) +
                          " not written: its value is not a finite number");
        return;
    }
    // Asked under a lock of its own: another writer of the same sensor and
    // time may come in before the write below.
    const int exists = RTSQExists(sensorId, time);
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
    ExecExtDBSQL(text);
}
