/*
 * Runs a single-threaded TCP man-in-the-middle on an ephemeral loopback port. The worker accepts
 * one client at a time and opens a fresh connection to the target port for it. Each chunk read
 * from one side goes through that direction's hook, is appended to the matching record under the
 * mutex, and then is sent on. Every poll waits at most 50 ms, so the stopping flag set by Stop is
 * checked at least that often between reads.
 */
#include "support/TcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velunor::test {

namespace {

// Upper bound on each poll wait, and so how long a poll can hold back the worker from seeing Stop.
constexpr int kPollMs = 50;

// Returns -1 on any failure. TCP_NODELAY is set so small chunks such as protocol banners are
// passed on at once rather than coalesced.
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
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t target) : targetPort(target) {}

TcpRelay::~TcpRelay() { Stop(); }

void TcpRelay::SetHooks(Hook server, Hook client) {
    toServerHook = std::move(server);
    toClientHook = std::move(client);
}

// The zeroed address has port 0, so the kernel picks a free port, and getsockname reads it back.
bool TcpRelay::Start() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(listener);
        listener = -1;
        return false;
    }
    port = ntohs(a.sin_port);
    // Starts the worker only after port is set, so Port() is valid as soon as Start returns true.
    worker = std::thread([this] { Run(); });
    return true;
}

// Can be called more than once: join runs only while joinable, and the listener is closed only
// while it is still open.
void TcpRelay::Stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
    if (listener >= 0) close(listener);
    listener = -1;
}

// Returns a copy made under the lock, so the test thread can read while the worker is still
// appending.
std::string TcpRelay::SentToServer() const {
    std::lock_guard<std::mutex> g(lock);
    return toServer;
}

std::string TcpRelay::SentToClient() const {
    std::lock_guard<std::mutex> g(lock);
    return toClient;
}

// Each client is handled to the end inside Relay before the next accept. If the target refuses,
// the client is simply closed.
void TcpRelay::Run() {
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = ConnectTo(targetPort);
        if (server >= 0) Relay(client, server);
        close(client);
        if (server >= 0) close(server);
    }
}

// The 64 KiB buffer is shared by both directions and by drain.
void TcpRelay::Relay(int client, int server) {
    char buffer[65536];
    // Either end closing ends the relayed connection; what the other end had already sent is
    // still read and recorded, so a test sees every byte a client wrote before it gave up.
    auto drain = [&](int side) {
        // Reads whatever the other side has already queued, with a zero timeout and at most 64
        // reads (64 × 65536 bytes = 4 MiB). It records these bytes through the hook but no longer
        // forwards them.
        const int fd = side == 0 ? client : server;
        for (int i = 0; i < 64; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return;
            std::string chunk(buffer, size_t(n));
            Hook& hook = side == 0 ? toServerHook : toClientHook;
            if (hook) hook(chunk);
            std::lock_guard<std::mutex> g(lock);
            (side == 0 ? toServer : toClient) += chunk;
        }
    };
    while (!stopping) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, kPollMs) <= 0) continue;
        for (int side = 0; side < 2; ++side) {
            // Hang-up and error events also lead to a recv, whose result of 0 or -1 is how a
            // closed side is detected.
            if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = recv(p[side].fd, buffer, sizeof buffer, 0);
            // One side closed or failed: keep what the other side had already sent, then end this
            // connection.
            if (n <= 0) {
                drain(1 - side);
                return;
            }
            std::string chunk(buffer, size_t(n));
            const bool upstream = side == 0;
            Hook& hook = upstream ? toServerHook : toClientHook;
            if (hook) hook(chunk);
            {
                std::lock_guard<std::mutex> g(lock);
                (upstream ? toServer : toClient) += chunk;
            }
            // A hook that empties the chunk holds it back; nothing is sent for it.
            if (!chunk.empty() && !SendAll(upstream ? server : client, chunk)) {
                drain(1 - side);
                return;
            }
        }
    }
    // On Stop, both sides are drained so the records include bytes still in flight.
    drain(0);
    drain(1);
}

}  // namespace velunor::test
