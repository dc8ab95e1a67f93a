// A TCP relay on loopback that holds every chunk of bytes for a fixed time
// in each direction, order kept: a database server behind it looks as far
// away as one across a network with twice that round trip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDelayProxy {
public:
    // Listens on a free loopback port and relays each connection to
    // host:port. Port() is 0 when the listening socket could not be made.
    CDelayProxy(const std::string& host, int port, std::chrono::microseconds oneWay);
    // Ends every relayed connection and waits for its threads.
    ~CDelayProxy();
    CDelayProxy(const CDelayProxy&) = delete;
    CDelayProxy& operator=(const CDelayProxy&) = delete;

    int Port() const { return m_port; }

    // The median round trip of one byte through a relay with this one's
    // delay to an echo on loopback, over `samples` trips; negative when it
    // could not be measured. What the database's driver meets, less the
    // server's own time.
    std::chrono::microseconds MeasureRoundTrip(int samples);

private:
    // One direction of one connection: a reader stamps each chunk with the
    // time it may leave, a writer sends the chunks in order when it is due.
    struct Direction {
        int from = -1, to = -1;
        std::mutex mutex;
        std::condition_variable ready;
        // An empty chunk stands for the end of the stream.
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
        std::thread reader, writer;
    };
    struct Connection {
        int client = -1, server = -1;
        Direction up, down;
    };

    void AcceptLoop();
    void Start(Direction& d, int from, int to);
    void Read(Direction& d);
    void Write(Direction& d);

    std::string m_host;
    int m_serverPort;
    std::chrono::microseconds m_oneWay;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Connection>> m_connections;
};
