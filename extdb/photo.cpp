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

void SavePhotoRecord(const PhotoRecord& photo) {
    if (!photo.imgTime.IsValid()) {
        ReportRefusedData("photo CAMID=" + FormatInteger(photo.camId) +
                          " not written: its time is not a valid date-time");
        return;
    }
    // Held from the query to the end of the write, so that no statement of
    // the plug-in can change the query's answer in between.
    CExtDBLock lock;
    const std::string imageId = ImageId(photo.camId, photo.imgTime);
    const std::string table = QualifiedTableName(g_tablePrefix, "CAMIMGS");
    const std::string query = "SELECT IMGID FROM " + table + " WHERE IMGID='" + imageId + "'";
    // Without a statement the photograph counts as new, and the write below
    // tries the connection once more.
    const bool keeping = RejectionHooksSet();
    if (keeping)
        TakeExtDBOutcome();
    const ExtDBRow row = QueryFirstRow(query, kKestoErrorPrefix);
    if (row == ExtDBRow::kRejected) {
        CallPhotoRejected(photo, LastReportedRejection());
        return;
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
    if (!ExecExtDBSQL(write, {photo.imgUrl})) {
        CallPhotoRejected(photo, LastReportedRejection());
        return;
    }
    // With store and forward, a photograph that found no connection at all
    // (no statement ran, so none was reported) is kept like a rejected one,
    // with the state an open failure counts as.
    if (keeping && ExtDBTransientNoted() && TakeExtDBOutcome().unreported)
        CallPhotoRejected(photo, {kOpenFailedState, 0, "no connection to the KESTO database"});
}
