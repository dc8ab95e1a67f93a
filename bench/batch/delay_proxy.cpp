#include "bench/batch/delay_proxy.h"

#include <arpa/inet.h>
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

} // namespace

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
        std::this_thread::sleep_until(chunk.first);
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
