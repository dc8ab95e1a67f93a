// The host base library's ODBC layer on the real drivers: owners that hand
// their handles on, column text of any length, and the one diagnostics
// reader with the text the error log writes.
#include "host/odbc_handles.h"
#include "host/zurbase.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>

using namespace kestotest;

namespace {

class OdbcHandles : public ::testing::TestWithParam<Backend> {
protected:
    CHostEnvironment m_host;
};

INSTANTIATE_TEST_SUITE_P(Backends, OdbcHandles,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::MariaDB),
                         BackendParamName);

} // namespace

TEST_P(OdbcHandles, ARejectedStatementHasTheDiagnosticsTextOfTheErrorLog) {
    COdbcEnv env;
    ASSERT_TRUE(env);
    COdbcDbc dbc(env.Get());
    const DsnInfo source = Dsn(GetParam());
    ASSERT_TRUE(dbc.Connect(source.dsn, source.user, source.password)) << dbc.Diagnostics();
    COdbcStmt stmt(dbc.Get());
    ASSERT_TRUE(stmt);
    EXPECT_EQ(stmt.Diagnostics(), "no diagnostics available");
    EXPECT_LT(stmt.ExecDirect("SELEKT 1"), 0);
    const std::vector<std::string> records = OdbcDiagnostics(SQL_HANDLE_STMT, stmt.Get());
    ASSERT_FALSE(records.empty());
    static const std::regex form(R"(SQLSTATE [0-9A-Z]{5} \(native -?[0-9]+\): [\s\S]+)");
    for (const std::string& r : records)
        EXPECT_TRUE(std::regex_match(r, form)) << r;
    EXPECT_EQ(stmt.Diagnostics().rfind(records[0], 0), 0u);
    // The error log writes the same records, one entry each.
    WriteSQLErrorInfo(dbc.Get(), stmt.Get());
    EXPECT_NE(m_host.ErrorLog().find(" " + records[0] + "\n"), std::string::npos)
        << m_host.ErrorLog();
}

// The records come whole, as each driver gives them: the SQLSTATE and native
// code of a missing table, and its message; one longer than the error log
// keeps comes cut to 1023 bytes. Reading them leaves them on the handle.
TEST_P(OdbcHandles, TheReaderGivesEachRecordWhole) {
    struct Case {
        Backend backend;
        const char* sqlState;
        SQLINTEGER native;
        const char* inMessage;
    };
    static const Case kCases[] = {
        {Backend::Sqlite, "HY000", 1, "no such table: nosuch_"},
        {Backend::Postgres, "42P01", 1, "relation \"nosuch_"},
        {Backend::MariaDB, "42S02", 1146, ".nosuch_"},
    };
    const Case& expected = *std::find_if(std::begin(kCases), std::end(kCases),
                                         [](const Case& c) { return c.backend == GetParam(); });
    COdbcConnection db(Dsn(GetParam()));
    ASSERT_TRUE(db.Connected());
    // A name that its database keeps whole: MariaDB and PostgreSQL cut or
    // refuse identifiers beyond 64 and 63 characters.
    const std::string name = "nosuch_" + std::string(40, 'x');
    COdbcStmt stmt(db.Get());
    ASSERT_LT(stmt.ExecDirect("SELECT * FROM " + name), 0);
    const std::vector<OdbcDiagRecord> records = ReadOdbcDiagnostics(SQL_HANDLE_STMT, stmt.Get());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].sqlState, expected.sqlState) << records[0].message;
    EXPECT_EQ(records[0].native, expected.native) << records[0].message;
    EXPECT_NE(records[0].message.find(expected.inMessage), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(name), std::string::npos) << records[0].message;
    // The text form, record by record; read a second time, the same.
    const std::vector<std::string> texts = OdbcDiagnostics(SQL_HANDLE_STMT, stmt.Get());
    ASSERT_EQ(texts.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(texts[i], "SQLSTATE " + records[i].sqlState + " (native " +
                                std::to_string(records[i].native) + "): " + records[i].message);

    // A message of some 3,000 bytes comes cut. Only PostgreSQL gives one
    // whole: the SQLite driver cuts its own at 512 bytes, and MariaDB names
    // a long identifier by its first 64 characters.
    if (GetParam() != Backend::Postgres)
        return;
    COdbcStmt longStmt(db.Get());
    ASSERT_LT(longStmt.ExecDirect("DO $$BEGIN RAISE EXCEPTION '%', repeat('y', 3000); END$$"), 0);
    const std::vector<OdbcDiagRecord> cut = ReadOdbcDiagnostics(SQL_HANDLE_STMT, longStmt.Get());
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut[0].sqlState, "P0001");
    EXPECT_EQ(cut[0].message.size(), 1023u) << cut[0].message;
    EXPECT_EQ(cut[0].message.rfind("ERROR: yyy", 0), 0u) << cut[0].message;
}

TEST(OdbcHandlesNull, ANullHandleHasNoRecords) {
    EXPECT_TRUE(ReadOdbcDiagnostics(SQL_HANDLE_STMT, SQL_NULL_HSTMT).empty());
    EXPECT_TRUE(OdbcDiagnostics(SQL_HANDLE_DBC, SQL_NULL_HDBC).empty());
    EXPECT_EQ(OdbcDiagnosticsText(SQL_HANDLE_DBC, SQL_NULL_HDBC), "no diagnostics available");
}

TEST_P(OdbcHandles, ColumnTextComesWholeAndNullSaysSo) {
    COdbcConnection db(Dsn(GetParam()));
    ASSERT_TRUE(db.Connected());
    const std::string longText(5000, 'x');
    const auto rows = db.Query("SELECT '" + longText + "', NULL, 'a'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{longText, "NULL", "a"}));
}

TEST_P(OdbcHandles, HandedOverHandlesBelongToTheirNewOwner) {
    const DsnInfo source = Dsn(GetParam());
    SQLHDBC hdbc = SQL_NULL_HDBC;
    ASSERT_EQ(OpenDatabase(source.dsn, source.user, source.password, &hdbc), 1);
    SQLHSTMT hstmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocStmtWithErrorInfo(hdbc, &hstmt), 1);
    EXPECT_TRUE(SQL_SUCCEEDED(OdbcExecDirect(hstmt, "SELECT 1")));
    SQLFreeStmtWithErrorInfo(hdbc, hstmt);
    CloseDatabase(&hdbc);
    EXPECT_TRUE(hdbc == SQL_NULL_HDBC);
    EXPECT_EQ(m_host.ErrorLog(), "");
}

TEST(OdbcHandlesDown, AFailedConnectLeavesTheDriversWordsAndNoConnection) {
    COdbcEnv env;
    COdbcDbc dbc(env.Get());
    const DsnInfo down = UnreachableDsn();
    ASSERT_TRUE(dbc.SetLoginTimeout(2));
    EXPECT_FALSE(dbc.Connect(down.dsn, down.user, down.password));
    EXPECT_FALSE(dbc.Connected());
    EXPECT_EQ(dbc.Diagnostics().rfind("SQLSTATE ", 0), 0u) << dbc.Diagnostics();
}
