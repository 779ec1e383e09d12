#include "CDelayRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>

namespace velunor::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 50;  // the longest any thread sleeps before it looks at stopping

void Tune(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    Tune(fd);
    return fd;
}

// Bytes read at one moment, due at that moment plus the delay; an empty chunk is the end of the
// stream, passed on as a half close when it falls due.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
    bool end = false;
};

}  // namespace

struct CDelayRelay::Connection {
    int client = -1;
    int server = -1;
    std::atomic<int> running{2};  // directions still forwarding
    std::atomic<bool> broken{false};
    std::thread up, down;

    ~Connection() {
        if (up.joinable()) up.join();
        if (down.joinable()) down.join();
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

CDelayRelay::CDelayRelay(uint16_t target, int delay) : targetPort(target), delayMs(delay) {}

CDelayRelay::~CDelayRelay() { Stop(); }

bool CDelayRelay::Start() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(listener);
        listener = -1;
        return false;
    }
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { Accept(); });
    return true;
}

void CDelayRelay::Stop() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    std::lock_guard<std::mutex> g(lock);
    connections.clear();  // joins each connection's threads, then closes its sockets
    if (listener >= 0) close(listener);
    listener = -1;
}

void CDelayRelay::Accept() {
    while (!stopping) {
        {
            // Finished connections are let go here, so a long run keeps no dead threads.
            std::lock_guard<std::mutex> g(lock);
            connections.remove_if([](const std::unique_ptr<Connection>& c) { return c->running == 0; });
        }
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        Tune(client);
        int server = ConnectTo(targetPort);
        if (server < 0) {
            close(client);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->client = client;
        connection->server = server;
        Connection& c = *connection;
        c.up = std::thread([this, &c] { Forward(c, c.client, c.server); });
        c.down = std::thread([this, &c] { Forward(c, c.server, c.client); });
        std::lock_guard<std::mutex> g(lock);
        connections.push_back(std::move(connection));
    }
}

// Reads from one socket while fewer than MaxHeldBytes wait, and writes each chunk to the other
// once its time has come, first in first out. A reset or error on either side ends both
// directions; an orderly end is passed on after the delay like any other byte.
void CDelayRelay::Forward(Connection& c, int from, int to) {
    const auto delay = std::chrono::milliseconds(delayMs);
    std::deque<Chunk> held;
    size_t heldBytes = 0;
    size_t sentOfFront = 0;
    bool readEnded = false;
    std::string buffer(256 * 1024, '\0');
    while (!stopping && !c.broken) {
        auto now = Clock::now();
        bool frontDue = !held.empty() && held.front().due <= now;
        if (frontDue && held.front().end) {
            shutdown(to, SHUT_WR);
            break;
        }
        pollfd p[2];
        int n = 0;
        int readIndex = -1, writeIndex = -1;
        if (!readEnded && heldBytes < MaxHeldBytes) {
            p[n] = {from, POLLIN, 0};
            readIndex = n++;
        }
        if (frontDue) {
            p[n] = {to, POLLOUT, 0};
            writeIndex = n++;
        }
        int timeout = kPollMs;
        if (!held.empty() && !frontDue) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count() + 1;
            timeout = int(std::min<long long>(wait, kPollMs));
        }
        if (poll(p, nfds_t(n), timeout) < 0 && errno != EINTR) break;
        if (readIndex >= 0 && (p[readIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                held.push_back({Clock::now() + delay, buffer.substr(0, size_t(got)), false});
                heldBytes += size_t(got);
            } else if (got == 0) {
                held.push_back({Clock::now() + delay, std::string(), true});
                readEnded = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                c.broken = true;
            }
        }
        if (writeIndex >= 0 && (p[writeIndex].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            // Everything due goes out now, as far as the socket takes it.
            while (!held.empty() && !held.front().end && held.front().due <= Clock::now()) {
                Chunk& front = held.front();
                ssize_t sent = send(to, front.bytes.data() + sentOfFront, front.bytes.size() - sentOfFront,
                                    MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.broken = true;
                    break;
                }
                sentOfFront += size_t(sent);
                if (sentOfFront < front.bytes.size()) break;
                heldBytes -= front.bytes.size();
                sentOfFront = 0;
                held.pop_front();
            }
        }
    }
    if (c.broken) {
        // Wake the other direction's peer too: a broken connection is over both ways.
        shutdown(c.client, SHUT_RDWR);
        shutdown(c.server, SHUT_RDWR);
    }
    --c.running;
}

}  // namespace velunor::bench
