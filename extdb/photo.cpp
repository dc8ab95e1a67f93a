// Photograph records in CAMIMGS.
#include "extdb/extdb.h"
#include "extdb/rejection_hook.h"

#include "host/zurbase.h"
#include "platform/core/number_text.h"
#include "settings/settings.h"

using zur::FormatInteger;

std::string ImageId(std::int32_t camId, const zur::CDateTime& time) {
    zur::DateParts p;
    time.GetParts(p);
    return FormatInteger(camId) + "_" + FormatInteger(p.year) + FormatInteger(p.month, 2) +
           FormatInteger(p.day, 2) + FormatInteger(p.hour, 2) + FormatInteger(p.minute, 2) +
           FormatInteger(p.second, 2);
}

namespace {

// SavePhotoRecord's statements; `rejected` when the database rejected one
// (reported).
PhotoWrite WritePhotoRecord(const PhotoRecord& photo, bool& rejected);

} // namespace

PhotoWrite SavePhotoRecord(const PhotoRecord& photo) {
    bool rejected = false;
    const PhotoWrite result = WritePhotoRecord(photo, rejected);
    // After the database lock is given up: the quarantine writes to the
    // spool file, under the spool's own lock.
    if (rejected)
        CallPhotoRejected(photo, LastReportedRejection());
    return result;
}

namespace {

PhotoWrite WritePhotoRecord(const PhotoRecord& photo, bool& rejected) {
    if (!photo.imgTime.IsValid()) {
        ReportRefusedData("photo CAMID=" + FormatInteger(photo.camId) +
                          " not written: its time is not a valid date-time");
        return PhotoWrite::kRejected;
    }
    // Held from the query to the end of the write, so that no statement of
    // the plug-in can change the query's answer in between.
    CExtDBLock lock;
    const std::string imageId = ImageId(photo.camId, photo.imgTime);
    const std::string table = QualifiedTableName(g_tablePrefix, "CAMIMGS");
    const std::string query = "SELECT IMGID FROM " + table + " WHERE IMGID='" + imageId + "'";
    const bool retrying = InExtDBRetryScope();
    if (retrying)
        TakeExtDBOutcome();
    // Without a statement the photograph counts as new, and the write below
    // tries the connection once more.
    ExtDBRow row = ExtDBRow::kNone;
    {
        CExtDBProbeScope probe(ExtDBProbe::kCamimgsQuery);
        row = QueryFirstRow(query, kKestoErrorPrefix);
    }
    // Under a retry scope a query that met a broken connection ends the
    // photograph here, unreported: it is tried again whole, query first, so
    // that a write that did commit is found and not made twice.
    if (retrying && ExtDBTransientNoted())
        return PhotoWrite::kHeldBack;
    if (row == ExtDBRow::kRejected) {
        rejected = true;
        return PhotoWrite::kRejected;
    }
    const std::string timeText = TimeText(photo.imgTime);
    const std::string camId = FormatInteger(photo.camId);
    // The URL travels as a bound parameter only: whatever it holds, it cannot
    // change the statement.
    const std::string write = row == ExtDBRow::kFound
                                  ? "UPDATE " + table + " SET IMGURL=?, CAMID=" + camId +
                                        ", IMGTIME=" + timeText + " WHERE IMGID='" + imageId + "'"
                                  : "INSERT INTO " + table +
                                        " (IMGID,IMGURL,CAMID,IMGTIME) VALUES ('" + imageId +
                                        "',?," + camId + "," + timeText + ")";
    CExtDBProbeScope probe(row == ExtDBRow::kFound ? ExtDBProbe::kCamimgsUpdate
                                                   : ExtDBProbe::kCamimgsInsert);
    const int ran = ExecExtDBSQL(write, {photo.imgUrl});
    if (retrying && ExtDBTransientNoted())
        return PhotoWrite::kHeldBack;
    if (!ran) {
        rejected = true;
        return PhotoWrite::kRejected;
    }
    return PhotoWrite::kWritten;
}

} // namespace
