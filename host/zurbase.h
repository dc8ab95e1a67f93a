// The host base library's operations as plug-ins use them.
#pragma once

#include "host/records.h"
#include "platform/core/message.h"

#include <sql.h>
#include <sqlext.h>
#include <string>

// Connects to an ODBC data source; non-zero on success with *hdbc set.
int OpenDatabase(std::string source, std::string user, std::string password, SQLHDBC* hdbc);
// Closes and empties *hdbc; an empty handle stays empty.
void CloseDatabase(SQLHDBC* hdbc);
// Non-zero on success with *hstmt set; failures go to the error log.
int SQLAllocStmtWithErrorInfo(SQLHDBC hdbc, SQLHSTMT* hstmt);
void SQLFreeStmtWithErrorInfo(SQLHDBC hdbc, SQLHSTMT hstmt);

// Appends one entry to the host's error log.
void WriteErrorInfo(std::string text);
// Appends the statement's ODBC diagnostics to the error log.
void WriteSQLErrorInfo(SQLHDBC hdbc, SQLHSTMT hstmt);

class CZURAcqThread {
public:
    // Shows a message in the host's message view. Never waits for the host's
    // user-interface thread.
    static void ReportMsg(int kind, int level, std::string source, int code, int flags,
                          std::string message, zur::WindowHandle window);
};

// Fills `objects` with the host's records of `kind` that match `clause`
// (appended to the kind's query; ODBC timestamp escapes are understood).
int OutDBObj(int kind, std::string clause, CObArray& objects);
void DestroyObA(CObArray& objects);

// The host's station type record (host-owned), or none.
CRTUType* GetRTUType(int typeNo);
// Stores an object; the host takes it over.
int SaveDBObj(int a, int b, CDBObj* object);

class CSensorDefRT {
public:
    // The host's definition (host-owned), or none.
    static const CSensorDef* GetSensorDefRTByID(int id);
};

// The id of a list text "name(id)"; greater than 0 when valid.
int GetIDFromNameID(std::string text);
