// What the cluster suites share: the test command's Patroni and Galera
// clusters (tools/lib/patroni-cluster.sh, galera-cluster.sh) driven from
// outside, an audit of every write with the node that took it and when, and
// the figures of a failover read back from it.
#pragma once

#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace clustertest {

using faulttest::RowKey;
using faulttest::WallNow;

struct CCluster {
    const char* name;      // "patroni", "galera"
    const char* envPrefix; // KESTO_TEST_PATRONI_, KESTO_TEST_GALERA_
    kestotest::Backend backend;
    std::vector<const char*> nodes;
};
const CCluster& Patroni();
const CCluster& Galera();

// What a step of the cluster's script did: the node that failed and the one
// that took over, and the "name_at" (epoch ms) and "name_ms" figures.
struct CStep {
    std::string output, failed, successor;
    std::map<std::string, long long> figures;
    double At(const std::string& name) const; // seconds of the wall clock; 0 when absent
};

class CClusterControl {
public:
    explicit CClusterControl(const CCluster& cluster) : m_cluster(cluster) {}
    // Fails the test when the script does.
    CStep Step(const std::string& step) const;
    // One statement on a node (psql or mariadb as superuser); rows as
    // tab- or bar-separated lines.
    std::string Sql(const std::string& node, const std::string& sql) const;
    kestotest::DsnInfo Dsn() const;
    std::string SettingsFile(const std::string& extra) const;

private:
    const CCluster& m_cluster;
};

// Whatever a test did, once the guard is gone every node runs and is synced.
class CClusterGuard {
public:
    explicit CClusterGuard(const CCluster& cluster) : m_control(cluster) {}
    ~CClusterGuard();
    CClusterGuard(const CClusterGuard&) = delete;
    CClusterGuard& operator=(const CClusterGuard&) = delete;

private:
    CClusterControl m_control;
};

// Drops and creates the KESTO tables through the cluster's data source, and
// RTSQ_WRITES: every insert or update of a row of RTSQ leaves a line with the
// node that took it and when (seconds of the wall clock).
void ResetTablesWithAudit(const CCluster& cluster);

struct CWrite {
    std::int32_t sensor;
    std::string op, node;
    double at;
};
// Every audited write of [fromSensor, toSensor), in the order they were made.
std::vector<CWrite> Writes(const CCluster& cluster, std::int32_t fromSensor, std::int32_t toSensor);
std::map<RowKey, std::string> RtsqRows(const CCluster& cluster, std::int32_t fromSensor,
                                       std::int32_t toSensor);

} // namespace clustertest
