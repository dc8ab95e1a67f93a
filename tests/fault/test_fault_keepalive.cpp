// A server that vanishes without closing its connections (a cut cable, a
// host that died) is noticed only by TCP itself. psqlODBC turns keepalive on
// by default but leaves its timing to the kernel (two hours of silence before
// the first probe); the DSN keys KeepaliveTime and KeepaliveInterval, and
// libpq's keepalives_count and tcp_user_timeout passed through Pqopt, bound
// it. What the driver makes of them is read back from the socket itself.
#include "host/zurbase.h"
#include "tests/fault/fault_support.h"
#include "tests/support/odbc_test.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>

using namespace faulttest;
using namespace kestotest;

namespace {

struct CTcpOptions {
    int keepalive = -1, idle = -1, interval = -1, count = -1;
    unsigned userTimeoutMs = ~0u;
    bool operator==(const CTcpOptions&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CTcpOptions& o) {
    return out << "keepalive " << o.keepalive << ", idle " << o.idle << " s, interval "
               << o.interval << " s, count " << o.count << ", user time-out " << o.userTimeoutMs
               << " ms";
}

// The options of this process's one TCP connection to the test server.
bool ServerConnectionOptions(CTcpOptions& out) {
    int found = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return false;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (e->d_name[0] == '.' ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != CPgServer::Port())
            continue;
        ++found;
        socklen_t n = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &out.keepalive, &n);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out.idle, &n);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out.interval, &n);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &out.count, &n);
        socklen_t u = sizeof out.userTimeoutMs;
        ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &out.userTimeoutMs, &u);
    }
    ::closedir(d);
    return found == 1;
}

int KernelSetting(const char* name) {
    std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
    int v = -1;
    in >> v;
    return v;
}

// The test command's DSN once more under `name`, with `keys` added.
std::string DsnCopy(const std::string& name, const std::string& keys) {
    std::stringstream in(ReadWholeFile(RequireEnv("ODBCINI")));
    const std::string header = "[" + Dsn(Backend::Postgres).dsn + "]";
    std::string section = "[" + name + "]\n";
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[')
            inside = line == header;
        else if (inside)
            section += line + "\n";
    }
    return section + keys;
}

} // namespace

TEST(FaultKeepalive, DsnKeysSetTheTimingOfTheServerConnection) {
    const std::string ini = RequireEnv("KESTO_TEST_TMPDIR") + "/keepalive-odbc.ini";
    {
        std::ofstream out(ini);
        out << ReadWholeFile(RequireEnv("ODBCINI")) << "\n"
            << DsnCopy("kesto_pg_keepalive", "KeepaliveTime = 30\nKeepaliveInterval = 10\n"
                                             "Pqopt = keepalives_count=3 tcp_user_timeout=60000\n");
    }
    // Read by the driver manager at each connect; nothing here connected yet.
    ::setenv("ODBCINI", ini.c_str(), 1);
    CHostEnvironment host;

    const struct {
        std::string dsn;
        CTcpOptions expected;
    } cases[] = {
        {Dsn(Backend::Postgres).dsn,
         {1, KernelSetting("tcp_keepalive_time"), KernelSetting("tcp_keepalive_intvl"),
          KernelSetting("tcp_keepalive_probes"), 0}},
        {"kesto_pg_keepalive", {1, 30, 10, 3, 60000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        const DsnInfo pg = Dsn(Backend::Postgres);
        SQLHDBC hdbc = SQL_NULL_HDBC;
        ASSERT_EQ(OpenDatabase(c.dsn, pg.user, pg.password, &hdbc), 1) << host.ErrorLog();
        CTcpOptions seen;
        EXPECT_TRUE(ServerConnectionOptions(seen));
        EXPECT_EQ(seen, c.expected);
        CloseDatabase(&hdbc);
    }
}
