#pragma once

#include "support/ProcessRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velunor::test {

// The real proxies the connection tests go through, each from its Debian package.
enum class ProxyProgram {
    Dante,       // danted: SOCKS4 and SOCKS5, user name and password checked against system accounts
    Microsocks,  // SOCKS5, credentials from its command line
    Tinyproxy,   // HTTP CONNECT, Basic credentials from its config
    Socat,       // a plain TCP relay to one fixed target
    SshDynamic,  // OpenSSH's client forwarding dynamically (ssh -D): SOCKS4, SOCKS4A and SOCKS5
};

struct ProxyOptions {
    ProxyProgram program = ProxyProgram::Dante;
    // Credentials the proxy demands; an empty user name demands none. Dante takes only a system
    // account's (TestAccount's).
    std::string username;
    std::string password;
    // Dante only: every client is shut out right after it connects, before any answer.
    bool refuseClients = false;
    // Numeric address the proxy listens on.
    std::string listenAddress = "127.0.0.1";
    // Socat: where it relays to. SshDynamic: the sshd it logs in to, as sshUser with the
    // private key file identityFile.
    std::string targetHost = "127.0.0.1";
    uint16_t targetPort = 0;
    std::string sshUser;
    std::string identityFile;
};

// One proxy process on a free loopback port, started and stopped by its pid. Every proxy lets
// its clients reach loopback addresses only: Dante refuses every other destination (so a SOCKS4A
// request, whose address 0.0.0.1 is no loopback address, is refused), the others are given
// nothing else to reach.
class ProxyServer {
public:
    ProxyServer();
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Writes the config, starts the proxy and waits (bounded) until it accepts connections.
    ::testing::AssertionResult Start(const ProxyOptions& options);
    void Stop();

    uint16_t Port() const { return port; }
    pid_t Pid() const { return process ? process->Pid() : -1; }
    std::string Describe() const;

private:
    ::testing::AssertionResult Prepare(const ProxyOptions& options, ProcessCommand& command);

    TempDir dir;
    std::unique_ptr<ProcessRunner> process;
    std::string name;
    uint16_t port = 0;
};

// Where the proxy programs live (all from scripts/install-deps.sh's packages).
inline constexpr const char* kDanted = "/usr/sbin/danted";
inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline constexpr const char* kSocat = "/usr/bin/socat";
inline constexpr const char* kSshClient = "/usr/bin/ssh";

}  // namespace velunor::test
