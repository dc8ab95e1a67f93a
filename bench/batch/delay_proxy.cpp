#include "bench/batch/delay_proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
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
            const ssize_t n = ::read(c, b, sizeof b);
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
            if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::read(fd, &b, 1) != 1)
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
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::read(d.from, buffer.data(), buffer.size());
        std::lock_guard<std::mutex> lock(d.mutex);
        d.chunks.emplace_back(std::chrono::steady_clock::now() + m_oneWay,
                              n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : "");
        d.ready.notify_one();
        if (n <= 0)
            return;
    }
}

void CDelayProxy::Write(Direction& d) {
    for (;;) {
        std::pair<std::chrono::steady_clock::time_point, std::string> chunk;
        {
            std::unique_lock<std::mutex> lock(d.mutex);
            d.ready.wait(lock, [&] { return !d.chunks.empty(); });
            chunk = std::move(d.chunks.front());
            d.chunks.pop_front();
        }
        WaitUntil(chunk.first);
        if (chunk.second.empty()) {
            ::shutdown(d.to, SHUT_WR);
            return;
        }
        for (std::size_t at = 0; at < chunk.second.size();) {
            const ssize_t n =
                ::send(d.to, chunk.second.data() + at, chunk.second.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                // The far side is gone: end the reader too, which ends us.
                ::shutdown(d.from, SHUT_RD);
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    }
}
