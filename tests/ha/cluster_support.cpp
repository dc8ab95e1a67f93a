/*
 * Drives a database cluster through its shell script and reads the results back over ODBC.
 * Script() builds the command for both Step and Sql from environment variables under the cluster's
 * prefix; Step then picks figures and node names out of the printed text. The backend decides the
 * SQL dialect and client options. ResetTablesWithAudit has to run before Writes, because it
 * creates RTSQ_WRITES and the triggers that fill it. A failing script is recorded as a test
 * failure without stopping the caller, which still gets whatever could be parsed.
 */
#include "tests/ha/cluster_support.h"

#include "tests/support/shell_text.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>

namespace clustertest {

using kestotest::ShellQuote;

namespace {

std::string Env(const CCluster& c, const char* name) {
    return kestotest::RequireEnv((std::string(c.envPrefix) + name).c_str());
}

// The directory goes between the step's first word and its arguments: "psql n1" becomes SCRIPT
// psql DIR n1. A step without a space is taken whole, since substr accepts npos as its length.
std::string Script(const CCluster& c, const std::string& step) {
    const auto space = step.find(' ');
    return Env(c, "SCRIPT") + " " + step.substr(0, space) + " " + Env(c, "DIR") +
           (space == std::string::npos ? "" : step.substr(space));
}

} // namespace

// The static object outlives the tests, which matters because CClusterControl keeps a reference to
// its cluster and not a copy.
const CCluster& Patroni() {
    static const CCluster c{
        "patroni", "KESTO_TEST_PATRONI_", kestotest::Backend::Postgres, {"n1", "n2", "n3"}};
    return c;
}

const CCluster& Galera() {
    static const CCluster c{
        "galera", "KESTO_TEST_GALERA_", kestotest::Backend::MariaDB, {"g1", "g2", "g3"}};
    return c;
}

// The script prints epoch milliseconds, so 2500 under "name_at" comes back as 2.5. The suffix is
// added here; callers pass the bare name.
double CStep::At(const std::string& name) const {
    const auto it = figures.find(name + "_at");
    return it == figures.end() ? 0 : static_cast<double>(it->second) / 1e3;
}

CStep CClusterControl::Step(const std::string& step) const {
    const faulttest::CommandResult r = faulttest::RunCommand(Script(m_cluster, step));
    EXPECT_EQ(r.status, 0) << m_cluster.name << " " << step << ": " << r.output;
    CStep result;
    result.output = r.output;
    // The suffix stays part of the key: "down_at=2500" is stored as figures["down_at"], which is
    // where At looks. If a name is printed twice, the later figure wins.
    static const std::regex figure(R"(([a-z_]+_(?:at|ms))=(\d+))");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), figure);
         it != std::sregex_iterator(); ++it)
        result.figures[(*it)[1].str()] = std::atoll((*it)[2].str().c_str());
    // Only the first match counts: ": n1 -> n2" sets failed to n1 and successor to n2. A step that
    // prints no such text leaves both empty.
    static const std::regex handover(R"(: (\w+) -> (\w+))");
    if (std::smatch m; std::regex_search(r.output, m, handover)) {
        result.failed = m[1].str();
        result.successor = m[2].str();
    }
    std::printf("[cluster] %s %s", m_cluster.name, r.output.c_str());
    std::fflush(stdout);
    return result;
}

std::string CClusterControl::Sql(const std::string& node, const std::string& sql) const {
    const bool pg = m_cluster.backend == kestotest::Backend::Postgres;
    // The client options follow the node name, and the statement is quoted so that the shell hands
    // it over as one argument. Both option sets drop column headings, leaving just the rows.
    const faulttest::CommandResult r = faulttest::RunCommand(
        Script(m_cluster, std::string(pg ? "psql " : "sql ") + node) +
        (pg ? " -Atc " : " --batch --skip-column-names -e ") + ShellQuote(sql));
    EXPECT_EQ(r.status, 0) << node << ": " << sql << ": " << r.output;
    std::string out = r.output;
    // Trailing newlines and blanks go, so a single value can be compared directly: "5\n" becomes
    // "5". Tabs stay, since they separate MariaDB columns and may mark an empty last one.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

kestotest::DsnInfo CClusterControl::Dsn() const {
    return {Env(m_cluster, "DSN"), Env(m_cluster, "USER"), Env(m_cluster, "PASSWORD")};
}

// The extra lines fall under [DATABASE] unless they open a section of their own.
std::string CClusterControl::SettingsFile(const std::string& extra) const {
    const kestotest::DsnInfo d = Dsn();
    return "[DATABASE]\nSOURCENAME=" + d.dsn + "\nUSER=" + d.user + "\nPASSWORD=" + d.password +
           "\n" + extra;
}

// A destructor also runs when a failed ASSERT leaves the test early, so declare the guard before
// the first step that disturbs a node.
CClusterGuard::~CClusterGuard() {
    m_control.Step("heal");
}

void ResetTablesWithAudit(const CCluster& cluster) {
    const CClusterControl control(cluster);
    kestotest::ResetKestoTablesOn(control.Dsn(), cluster.backend);
    kestotest::COdbcConnection c(control.Dsn());
    ASSERT_TRUE(c.Connected());
    // An audit table left by an earlier run would make the CREATE TABLE below fail and mix old
    // writes with new.
    c.Exec("DROP TABLE IF EXISTS RTSQ_WRITES");
    // The node is the server's own name for itself: after a failover every
    // node's writes are in the survivors' copy.
    const std::vector<std::string> pg = {
        "CREATE TABLE RTSQ_WRITES (SENID INTEGER, TIME TIMESTAMP(0), OP TEXT, NODE TEXT, AT "
        "DOUBLE PRECISION DEFAULT extract(epoch FROM clock_timestamp()))",
        "CREATE OR REPLACE FUNCTION RTSQ_AUDIT() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO RTSQ_WRITES (SENID, TIME, OP, NODE) VALUES (NEW.SENID, NEW.TIME, TG_OP, "
        "host(inet_server_addr())); RETURN NEW; END $$",
        "CREATE TRIGGER RTSQ_AUDIT AFTER INSERT OR UPDATE ON RTSQ FOR EACH ROW EXECUTE FUNCTION "
        "RTSQ_AUDIT()"};
    // A key of its own: Galera replicates a table without one badly.
    const std::vector<std::string> maria = {
        "CREATE TABLE RTSQ_WRITES (ID BIGINT AUTO_INCREMENT PRIMARY KEY, SENID INTEGER, TIME "
        "DATETIME, OP VARCHAR(8), NODE VARCHAR(16), AT DECIMAL(17,6))",
        "CREATE TRIGGER RTSQ_AUDIT_I AFTER INSERT ON RTSQ FOR EACH ROW INSERT INTO RTSQ_WRITES "
        "(SENID, TIME, OP, NODE, AT) VALUES (NEW.SENID, NEW.TIME, 'INSERT', @@wsrep_node_name, "
        "UNIX_TIMESTAMP(SYSDATE(6)))",
        "CREATE TRIGGER RTSQ_AUDIT_U AFTER UPDATE ON RTSQ FOR EACH ROW INSERT INTO RTSQ_WRITES "
        "(SENID, TIME, OP, NODE, AT) VALUES (NEW.SENID, NEW.TIME, 'UPDATE', @@wsrep_node_name, "
        "UNIX_TIMESTAMP(SYSDATE(6)))"};
    std::string error;
    // The order of the list matters: the table comes first, and for PostgreSQL the function
    // precedes the trigger that names it. RTSQ itself must already exist, hence the reset above.
    for (const std::string& sql : cluster.backend == kestotest::Backend::Postgres ? pg : maria)
        EXPECT_TRUE(c.Exec(sql, &error)) << sql << ": " << error;
}

std::vector<CWrite> Writes(const CCluster& cluster, std::int32_t fromSensor,
                           std::int32_t toSensor) {
    kestotest::COdbcConnection c(CClusterControl(cluster).Dsn());
    std::vector<CWrite> out;
    for (const auto& row : c.Query("SELECT SENID, OP, NODE, AT FROM RTSQ_WRITES WHERE SENID >= " +
                                   std::to_string(fromSensor) + " AND SENID < " +
                                   std::to_string(toSensor) + " ORDER BY AT"))
        if (row.size() == 4)
            out.push_back({std::atoi(row[0].c_str()), row[1], row[2], std::atof(row[3].c_str())});
    return out;
}

// Both format strings give the same year-to-second text, so keys compare equal whichever backend
// supplied them. The sensor range excludes toSensor.
std::map<RowKey, std::string> RtsqRows(const CCluster& cluster, std::int32_t fromSensor,
                                       std::int32_t toSensor) {
    kestotest::COdbcConnection c(CClusterControl(cluster).Dsn());
    const bool pg = cluster.backend == kestotest::Backend::Postgres;
    std::map<RowKey, std::string> rows;
    for (const auto& row :
         c.Query(std::string("SELECT SENID, ") +
                 (pg ? "to_char(TIME, 'YYYY-MM-DD HH24:MI:SS')"
                     : "DATE_FORMAT(TIME, '%Y-%m-%d %H:%i:%s')") +
                 ", FACTV FROM RTSQ WHERE SENID >= " + std::to_string(fromSensor) +
                 " AND SENID < " + std::to_string(toSensor)))
        if (row.size() == 3)
            rows[{std::atoi(row[0].c_str()), row[1]}] = row[2];
    return rows;
}

} // namespace clustertest
