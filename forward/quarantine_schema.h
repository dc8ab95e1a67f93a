// The quarantine table of the spool file: records the KESTO database
// rejected for themselves, kept with why, for an operator to mend and hand
// over again (`zurhost quarantine`). One header for the plug-in that writes
// the table and the host command that reads it.
#pragma once

namespace quarantine {

constexpr const char* kTable = "QUARANTINE";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS QUARANTINE ("
    " ID INTEGER PRIMARY KEY,"  // the order they were kept in
    " KEPT REAL NOT NULL,"      // wall-clock seconds since 1970
    " SQLSTATE TEXT NOT NULL,"  // of the rejection
    " NATIVE INTEGER NOT NULL," // the database's own code
    " MESSAGE TEXT NOT NULL,"   // the database's own words
    " KIND TEXT NOT NULL,"      // 'sample' or 'photo'
    " SENID INTEGER,"           // a sample's sensor, or a photo's camera
    " TIME TEXT NOT NULL,"      // YYYY-MM-DD HH:MM:SS, local time as handed over
    " FACTV REAL,"              // a sample's value (a float, exact in a double)
    " STATE INTEGER,"
    " TS INTEGER,"
    " URL TEXT,"                // a photo's URL
    " BYTES INTEGER NOT NULL)"; // what the row counts against SPOOLLIMIT

constexpr const char* kSample = "sample";
constexpr const char* kPhoto = "photo";

} // namespace quarantine
