// Photograph records in CAMIMGS.
#include "extdb/extdb.h"

#include "host/zurbase.h"
#include "settings/settings.h"

#include <cstdio>

std::string ImageId(std::int32_t camId, const zur::CDateTime& time) {
    zur::DateParts p;
    time.GetParts(p);
    char id[64];
    std::snprintf(id, sizeof id, "%d_%d%02d%02d%02d%02d%02d", static_cast<int>(camId), p.year,
                  p.month, p.day, p.hour, p.minute, p.second);
    return id;
}

void SavePhotoRecord(const PhotoRecord& photo) {
    if (!photo.imgTime.IsValid()) {
        ReportRefusedData("photo CAMID=" + std::to_string(photo.camId) +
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
    const ExtDBRow row = QueryFirstRow(query, kKestoErrorPrefix);
    if (row == ExtDBRow::kRejected)
        return;
    const std::string timeText = TimeText(photo.imgTime);
    const std::string camId = std::to_string(photo.camId);
    // The URL travels as a bound parameter only: whatever it holds, it cannot
    // change the statement.
    const std::string write = row == ExtDBRow::kFound
                                  ? "UPDATE " + table + " SET IMGURL=?, CAMID=" + camId +
                                        ", IMGTIME=" + timeText + " WHERE IMGID='" + imageId + "'"
                                  : "INSERT INTO " + table +
                                        " (IMGID,IMGURL,CAMID,IMGTIME) VALUES ('" + imageId +
                                        "',?," + camId + "," + timeText + ")";
    ExecExtDBSQL(write, {photo.imgUrl});
}
