/*
 * Helpers for finding a loopback TCP port, waiting for a server to listen on one, and reading the
 * first line a server sends. Each probe opens a fresh connection through ConnectLoopback and
 * closes it again through the Fd guard.
 */
#include "support/LocalPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velunor::test {

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Owns one descriptor and closes it at scope exit, so every early return below releases the
// socket.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A connected socket to address:port, or -1. Loopback connects answer at once, refused or not.
int ConnectLoopback(uint16_t port, const std::string& address = "127.0.0.1") {
    sockaddr_storage to{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&to), length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which getsockname reads back; the Fd guard then
// closes the socket on return, releasing the port for the caller.
uint16_t PickFreePort() {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return 0;
    sockaddr_in a = Loopback(0);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds timeout, const std::function<bool()>& stillAlive) {
    return WaitForTcpPortOn("127.0.0.1", port, timeout, stillAlive);
}

bool WaitForTcpPortOn(const std::string& address, uint16_t port, std::chrono::milliseconds timeout,
                      const std::function<bool()>& stillAlive) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The connect comes before the liveness and deadline checks, so a zero timeout still tries
    // once, and a server already listening counts even if stillAlive would report false; attempts
    // are 20 ms apart.
    for (;;) {
        Fd s(ConnectLoopback(port, address));
        if (s.fd >= 0) return true;
        if (stillAlive && !stillAlive()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ReadFirstLine(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Fd s(ConnectLoopback(port));
    if (s.fd < 0) return {};
    std::string line;
    // Reads one byte per call, with poll given the time left, recomputed each round, so the whole
    // read stays within timeout; 1024 bytes without a newline gives empty.
    while (line.size() < 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{s.fd, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        char c;
        ssize_t n = read(s.fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        if (c == '\n') {
            // A CR is stripped only right before the LF, so "SSH-2.0-x\r\n" yields "SSH-2.0-x"; an
            // empty line also yields empty, the same as a failure.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
    return {};
}

}  // namespace velunor::test
