/*
 * Gives tests a real TCP peer on loopback. LoopbackServer listens, accepts one connection at a
 * time and exchanges bytes with it, and LoopbackPair uses a temporary server to build a connected
 * socket pair. The server holds at most one peer: Accept closes the previous one, and TakePeer
 * hands it off so that neither a later Accept nor the destructor closes it.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velunor::test {
namespace {

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads back the port the kernel bound, so wantedPort 0 yields the actual ephemeral port; the
// bound address family decides which structure holds it.
uint16_t BoundPort(int s) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

LoopbackServer::LoopbackServer(Family family, uint16_t wantedPort) {
    listener = socket(family == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("socket");
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (family == Family::IPv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(wantedPort);
        a.sin6_addr = in6addr_loopback;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        bound = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a = LoopbackAddress(wantedPort);
        bound = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0 || listen(listener, 8) != 0) throw std::runtime_error("bind/listen");
    port = BoundPort(listener);
}

LoopbackServer::~LoopbackServer() {
    ClosePeer();
    if (listener >= 0) ::close(listener);
}

bool LoopbackServer::Accept(int timeoutMs) {
    if (!WaitFor(listener, POLLIN, timeoutMs)) return false;
    ClosePeer();
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return peer >= 0;
}

bool LoopbackServer::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops because send may write only part of the bytes; MSG_NOSIGNAL makes a closed peer
        // return an error instead of raising SIGPIPE in the test process.
        ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string LoopbackServer::Receive(int timeoutMs) {
    if (peer < 0 || !WaitFor(peer, POLLIN, timeoutMs)) return {};
    char buffer[4096];
    // A single recv of up to 4096 bytes, so a message may arrive in pieces and callers wanting
    // more call Receive again.
    ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

int LoopbackServer::TakePeer() {
    int s = peer;
    peer = -1;
    return s;
}

void LoopbackServer::ClosePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
}

uint16_t LoopbackServer::UnusedPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint16_t p = BoundPort(s);
    ::close(s);
    return p;
}

LoopbackPair::LoopbackPair() {
    // The listening socket closes when this local server goes out of scope at the end of the
    // constructor, while the accepted end, taken by TakePeer, stays open in server.
    LoopbackServer listener;
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(listener.Port());
    // A loopback connect completes once the kernel queues it on the listener, so it returns before
    // Accept runs.
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    if (!listener.Accept(5000)) throw std::runtime_error("accept");
    server = listener.TakePeer();
}

LoopbackPair::~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
}

int LoopbackPair::ReleaseClient() {
    int s = client;
    client = -1;
    return s;
}

}  // namespace velunor::test
