// The host base library's ODBC layer on the real drivers: owners that hand
// their handles on, column text of any length, and the one diagnostics text.
#include "host/odbc_handles.h"
#include "host/zurbase.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <gtest/gtest.h>
#include <regex>

using namespace kestotest;

namespace {

class OdbcHandles : public ::testing::TestWithParam<Backend> {
protected:
    CHostEnvironment m_host;
};

INSTANTIATE_TEST_SUITE_P(Backends, OdbcHandles,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return std::string(info.param == Backend::Sqlite ? "Sqlite"
                                                                              : "Postgres");
                         });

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
