#include "tests/ha/ha_support.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace hatest {

namespace {

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string Script(const std::string& step) {
    return kestotest::RequireEnv("KESTO_TEST_HA_SCRIPT") + " " + step.substr(0, step.find(' ')) +
           " " + kestotest::RequireEnv("KESTO_TEST_HA_DIR") +
           (step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ')));
}

} // namespace

kestotest::DsnInfo HaDsn() {
    return {kestotest::RequireEnv("KESTO_TEST_HA_DSN"), kestotest::RequireEnv("KESTO_TEST_HA_USER"),
            kestotest::RequireEnv("KESTO_TEST_HA_PASSWORD")};
}

std::string HaSettingsFile(const std::string& extra) {
    const kestotest::DsnInfo ha = HaDsn();
    return "[DATABASE]\nSOURCENAME=" + ha.dsn + "\nUSER=" + ha.user + "\nPASSWORD=" + ha.password +
           "\n" + extra;
}

CStepResult CHaPair::Step(const std::string& step) {
    const faulttest::CommandResult r = faulttest::RunCommand(Script(step));
    EXPECT_EQ(r.status, 0) << "pg-ha.sh " << step << ": " << r.output;
    CStepResult result{r.output, {}};
    static const std::regex figure(R"(([a-z_]+_ms)=(\d+))");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), figure);
         it != std::sregex_iterator(); ++it)
        result.ms[(*it)[1].str()] = std::atol((*it)[2].str().c_str());
    std::printf("[ha] %s", r.output.c_str());
    std::fflush(stdout);
    return result;
}

std::string CHaPair::Psql(const std::string& sql, bool standby) {
    const faulttest::CommandResult r =
        faulttest::RunCommand(Script(std::string("psql ") + (standby ? "standby" : "primary")) +
                              " -Atc " + ShellQuote(sql));
    EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
    return Trim(r.output);
}

std::string CHaPair::PrimaryAddress() {
    return Trim(faulttest::RunCommand(Script("primary")).output);
}

CHaGuard::~CHaGuard() {
    CHaPair::Step("heal");
}

void ResetTablesWithAudit() {
    kestotest::ResetKestoTablesOn(HaDsn(), kestotest::Backend::Postgres);
    faulttest::InstallWriteAudit(HaDsn());
}

std::map<RowKey, std::string> RtsqRows(std::int32_t fromSensor, std::int32_t toSensor) {
    std::map<RowKey, std::string> rows;
    std::stringstream in(CHaPair::Psql(
        "SELECT senid, to_char(time, 'YYYY-MM-DD HH24:MI:SS'), factv FROM rtsq WHERE senid >= " +
        std::to_string(fromSensor) + " AND senid < " + std::to_string(toSensor)));
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find('|'), b = line.rfind('|');
        if (a == std::string::npos || a == b)
            continue;
        rows[{std::atoi(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1)}] =
            line.substr(b + 1);
    }
    return rows;
}

std::vector<std::string> RepeatedWrites() {
    std::vector<std::string> out;
    std::stringstream in(CHaPair::Psql(
        "SELECT senid || ' ' || time || ' ' || string_agg(op || '@' || node, ',') FROM "
        "rtsq_writes GROUP BY senid, time HAVING count(*) > 1 OR bool_or(op <> 'INSERT') ORDER "
        "BY senid"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

double FirstWriteOn(const std::string& address, std::int32_t fromSensor, std::int32_t toSensor) {
    return std::atof(CHaPair::Psql("SELECT coalesce(extract(epoch FROM "
                                   "min(pg_xact_commit_timestamp(xmin))), 0) FROM "
                                   "rtsq_writes WHERE node = '" +
                                   address + "' AND senid >= " + std::to_string(fromSensor) +
                                   " AND senid < " + std::to_string(toSensor))
                         .c_str());
}

std::map<std::int32_t, double> WriteTimes(std::int32_t fromSensor, std::int32_t toSensor) {
    std::map<std::int32_t, double> times;
    std::stringstream in(
        CHaPair::Psql("SELECT senid, extract(epoch FROM min(at)) FROM rtsq_writes WHERE senid >= " +
                      std::to_string(fromSensor) + " AND senid < " + std::to_string(toSensor) +
                      " GROUP BY senid"));
    for (std::string line; std::getline(in, line);)
        if (const auto bar = line.find('|'); bar != std::string::npos)
            times[std::atoi(line.substr(0, bar).c_str())] = std::atof(line.c_str() + bar + 1);
    return times;
}

} // namespace hatest
