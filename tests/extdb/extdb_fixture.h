// The external database writer run in this process against the test
// command's databases: the fixture plays start-up and shutdown (the database
// lock, the settings values) and the host (error log, message view).
#pragma once

#include "extdb/extdb.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kestotest {

// Every suite of this folder runs once per backend; the CTest entries pick
// one with a filter on the last part of the name.
std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info);
#define KESTO_ON_BOTH_BACKENDS(Suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Backends, Suite, ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendParamName)

// One report of a rejected statement as the error log holds it: the message
// (prefix, statement, line feed) and the diagnostics entry written after it.
struct LoggedReport {
    std::string message, diagnostics;
};

class ExtDBTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override;
    void TearDown() override;

    bool OnPostgres() const { return GetParam() == Backend::Postgres; }
    DsnInfo Source() const { return Dsn(GetParam()); }
    COdbcConnection& Db() { return *m_db; }

    // The settings dialog's confirm step without the file: these values in
    // force, the flag as it was, the connection closed.
    static void ApplySettings(const DsnInfo& source, const std::string& prefix = "");
    static void ApplyPrefix(const std::string& prefix);

    std::vector<LoggedReport> Reports() const;
    // The messages of Reports(), which the message view must show the same.
    std::vector<std::string> ReportMessages() const;
    // The one rejection a case expects, in the log (with diagnostics) and in
    // the message view, and nothing else reported.
    void ExpectOnlyReport(const std::string& message) const;
    void ExpectNoReport() const;

    // A second set of KESTO tables that statements reach as NAME.TABLE: a
    // schema on PostgreSQL; on SQLite a copy of the empty KESTO database
    // attached under NAME, on the plug-in's connection (opened for it) and on
    // Db().
    void MakeSecondSchema(const std::string& name);
    // Run on Db() at the end of the test, failed or not, to undo a case's
    // changes that the next test's table reset would not; errors are ignored.
    void AtTearDown(std::string sql) { m_cleanup.push_back(std::move(sql)); }

    CHostEnvironment m_host;

private:
    std::unique_ptr<COdbcConnection> m_db;
    std::vector<std::string> m_cleanup;
};

// The first row of a query on Db(), every column as text; empty when none.
std::vector<std::string> FirstRow(COdbcConnection& db, const std::string& sql);

// What the driver itself answers to executing `sql` on a connection of its
// own: the cases that rely on a rare answer show first that they get it.
SQLRETURN DriverAnswer(const DsnInfo& source, const std::string& sql);

// A second login role on the PostgreSQL server (made once, by the server's
// superuser, which the throwaway server trusts on loopback), granted the
// KESTO tables of the public schema as they are now.
DsnInfo SecondPgRole(COdbcConnection& owner);

// The backend id of the plug-in's open PostgreSQL connection, found by a row
// that the connection writes about itself; terminates it from Db() and waits
// until the server has let it go.
void TerminatePluginBackend(COdbcConnection& db);

// Runs `work` on a thread of its own; a run that has not ended after
// `seconds` is a deadlock, which ends the test program with a message (the
// stuck thread could not be joined).
void RunsToTheEnd(const std::function<void()>& work, int seconds);

} // namespace kestotest
