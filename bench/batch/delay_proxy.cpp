#include "bench/batch/delay_proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Without it the kernel holds small writes back for the acknowledgement of
// earlier ones, a delay of its own on top of ours.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int ConnectTo(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

// Until `due` on the monotonic clock, to within some microseconds: a sleep
// to an absolute time (a relative one would add each wake-up's lateness to
// the next), ended that much early, then a spin for the rest, since a
// sleeping thread wakes some 50 to 100 µs late on an ordinary kernel and
// its lateness grows with the machine's load.
void WaitUntil(std::chrono::steady_clock::time_point due) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    const auto sleepTo = due - kSpin;
    if (std::chrono::steady_clock::now() < sleepTo) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(sleepTo.time_since_epoch())
                .count();
        timespec at{};
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        // steady_clock is CLOCK_MONOTONIC with libstdc++ on Linux.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    while (std::chrono::steady_clock::now() < due) {
    }
}

// Reads what has arrived on `fd` into `buffer` and sets `arrived` to when
// the kernel took it in. The time our reader wakes is later than that by
// its wake-up, tens of microseconds on a loaded machine and twice in each
// round trip, so the kernel's own receive stamp (SO_TIMESTAMPNS, on the
// wall clock) is carried over to the monotonic one; without a stamp, now.
ssize_t ReadStamped(int fd, std::string& buffer, std::chrono::steady_clock::time_point& arrived) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    arrived = std::chrono::steady_clock::now();
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const auto ago = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
        // A wall clock stepped meanwhile gives nonsense: keep now then.
        if (ago > std::chrono::nanoseconds::zero() && ago < std::chrono::seconds(1))
            arrived -= ago;
    }
    return n;
}

// Waits for one or more bytes on `fd` without sleeping: the probe times the
// relay, and a blocked reader would add its own wake-up at both ends.
ssize_t SpinRead(int fd, char* b, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd, b, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return n;
    }
}

} // namespace

std::chrono::microseconds CDelayProxy::MeasureRoundTrip(int samples) {
    // A connection of our own to an echo on the far side would measure the
    // relay, not the server: so a relay of its own to a local echo socket
    // pair is made, timed, and torn down.
    const int echo = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (echo < 0 || ::bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(echo, 1) != 0 ||
        ::getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (echo >= 0)
            ::close(echo);
        return std::chrono::microseconds(-1);
    }
    std::thread echoer([echo] {
        const int c = ::accept(echo, nullptr, nullptr);
        if (c < 0)
            return;
        NoDelay(c);
        char b[64];
        for (;;) {
            const ssize_t n = SpinRead(c, b, sizeof b);
            if (n <= 0 || ::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::close(c);
    });
    std::chrono::microseconds best(-1);
    {
        CDelayProxy relay("127.0.0.1", ntohs(addr.sin_port), m_oneWay);
        const int fd = relay.Port() ? ConnectTo("127.0.0.1", relay.Port()) : -1;
        std::vector<std::chrono::nanoseconds> times;
        for (int i = 0; fd >= 0 && i < samples; ++i) {
            char b = 'x';
            const auto t0 = std::chrono::steady_clock::now();
            if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || SpinRead(fd, &b, 1) != 1)
                break;
            times.push_back(std::chrono::steady_clock::now() - t0);
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            best = std::chrono::duration_cast<std::chrono::microseconds>(times[times.size() / 2]);
        }
        if (fd >= 0)
            ::close(fd);
    }
    ::shutdown(echo, SHUT_RDWR);
    echoer.join();
    ::close(echo);
    return best;
}

CDelayProxy::CDelayProxy(const std::string& host, int port, std::chrono::microseconds oneWay)
    : m_host(host), m_serverPort(port), m_oneWay(oneWay) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

CDelayProxy::~CDelayProxy() {
    if (m_listen < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Wakes the accept, then every reader, whose end-of-stream ends its writer.
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listen);
    for (auto& c : m_connections) {
        ::shutdown(c->client, SHUT_RDWR);
        ::shutdown(c->server, SHUT_RDWR);
        for (Direction* d : {&c->up, &c->down}) {
            d->reader.join();
            d->writer.join();
        }
        ::close(c->client);
        ::close(c->server);
    }
}

void CDelayProxy::AcceptLoop() {
    for (;;) {
        const int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        const int server = m_stopping ? -1 : ConnectTo(m_host, m_serverPort);
        if (server < 0) {
            ::close(client);
            if (m_stopping)
                return;
            continue;
        }
        NoDelay(client);
        auto c = std::make_unique<Connection>();
        c->client = client;
        c->server = server;
        Start(c->up, client, server);
        Start(c->down, server, client);
        m_connections.push_back(std::move(c));
    }
}

void CDelayProxy::Start(Direction& d, int from, int to) {
    d.from = from;
    d.to = to;
    d.reader = std::thread([this, &d] { Read(d); });
    d.writer = std::thread([this, &d] { Write(d); });
}

void CDelayProxy::Read(Direction& d) {
    int one = 1;
    ::setsockopt(d.from, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        std::chrono::steady_clock::time_point arrived;
        const ssize_t n = ReadStamped(d.from, buffer, arrived);
        std::lock_guard<std::mutex> lock(d.mutex);
        d.chunks.emplace_back(arrived + m_oneWay,
                              n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : "");
        d.ready.notify_one();
        if (n <= 0)
            return;
    }
}

void CDelayProxy::Write(Direction& d) {
    // How long a send of ours takes to hand the bytes to the far side's
    // socket: on loopback the kernel delivers them within the call. The
    // relay is one hop more than the path it stands for, so each chunk is
    // sent that much before it is due and arrives when it is.
    std::chrono::nanoseconds lead(0);
    for (;;) {
        std::pair<std::chrono::steady_clock::time_point, std::string> chunk;
        {
            std::unique_lock<std::mutex> lock(d.mutex);
            d.ready.wait(lock, [&] { return !d.chunks.empty(); });
            chunk = std::move(d.chunks.front());
            d.chunks.pop_front();
        }
        WaitUntil(chunk.first - lead);
        if (chunk.second.empty()) {
            ::shutdown(d.to, SHUT_WR);
            return;
        }
        for (std::size_t at = 0; at < chunk.second.size();) {
            const auto t0 = std::chrono::steady_clock::now();
            const ssize_t n =
                ::send(d.to, chunk.second.data() + at, chunk.second.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                // The far side is gone: end the reader too, which ends us.
                ::shutdown(d.from, SHUT_RD);
                break;
            }
            // Only a send that took all at once tells the hop's time; one
            // that met a full buffer waited for the far side to read. A
            // smoothed mean, bounded, so that one preempted call does not
            // pull the next chunks early.
            if (at == 0 && static_cast<std::size_t>(n) == chunk.second.size()) {
                const auto took = std::min<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - t0, std::chrono::microseconds(50));
                lead += (took - lead) / 8;
            }
            at += static_cast<std::size_t>(n);
        }
    }
}
