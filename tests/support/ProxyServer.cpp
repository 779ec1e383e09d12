/*
 * Runs one of five proxy programs as a child process for tests. Prepare turns ProxyOptions into a
 * config file and a command line, and Start launches that command through a fresh ProcessRunner,
 * then waits until its port accepts connections. Prepare reads the member port, so Start picks the
 * port first on each attempt; config and log files go to the object's own directory. Stop and the
 * destructor stop the current child, and Describe reports it for failure messages.
 */
#include "support/ProxyServer.h"

#include "support/LocalPort.h"

#include <sstream>

namespace velunor::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);

// Any colon counts as IPv6, which is enough for numeric addresses such as "::1".
bool IPv6(const std::string& address) { return address.find(':') != std::string::npos; }

// "addr:port" as socat and ssh write a listening address; IPv6 in brackets.
std::string HostPort(const std::string& address, uint16_t port) {
    return (IPv6(address) ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string DanteConfig(const ProxyOptions& o, uint16_t port) {
    std::ostringstream c;
    c << "logoutput: stderr\n";
    c << "internal: " << o.listenAddress << " port = " << port << "\n";
    // Out through loopback only, in both families.
    c << "external: 127.0.0.1\n";
    c << "external: ::1\n";
    c << "clientmethod: none\n";
    c << "socksmethod: " << (o.username.empty() ? "none" : "username") << "\n";
    // Root reads the shadow file to check passwords; the rest runs unprivileged.
    c << "user.privileged: root\n";
    c << "user.unprivileged: nobody\n";
    // With refuseClients the port still listens, so the start succeeds, but the client rules block
    // every source, and the function returns before any socks rule.
    if (o.refuseClients) {
        c << "client block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        c << "client block { from: ::/0 to: ::/0 }\n";
        return c.str();
    }
    c << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    c << "client pass { from: ::1/128 to: ::/0 }\n";
    // Only TCP between loopback addresses of either family passes; the trailing blocks turn away
    // everything else.
    c << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n";
    c << "socks pass { from: 127.0.0.0/8 to: ::1/128 protocol: tcp }\n";
    c << "socks pass { from: ::1/128 to: 127.0.0.0/8 protocol: tcp }\n";
    c << "socks pass { from: ::1/128 to: ::1/128 protocol: tcp }\n";
    c << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    c << "socks block { from: ::/0 to: ::/0 }\n";
    return c.str();
}

std::string TinyproxyConfig(const ProxyOptions& o, uint16_t port) {
    std::ostringstream c;
    c << "Port " << port << "\n";
    c << "Listen " << o.listenAddress << "\n";
    c << "Timeout 60\n";
    c << "MaxClients 20\n";
    c << "Allow 127.0.0.1\n";
    c << "Allow ::1\n";
    c << "LogLevel Info\n";
    if (!o.username.empty()) c << "BasicAuth " << o.username << " " << o.password << "\n";
    return c.str();
}

std::string ProgramName(ProxyProgram program) {
    switch (program) {
    case ProxyProgram::Dante: return "danted";
    case ProxyProgram::Microsocks: return "microsocks";
    case ProxyProgram::Tinyproxy: return "tinyproxy";
    case ProxyProgram::Socat: return "socat";
    case ProxyProgram::SshDynamic: return "ssh -D";
    }
    // Reached only for a value outside the listed enumerators.
    return "proxy";
}

}  // namespace

ProxyServer::ProxyServer() = default;

ProxyServer::~ProxyServer() { Stop(); }

::testing::AssertionResult ProxyServer::Prepare(const ProxyOptions& o, ProcessCommand& command) {
    // Reset so that nothing from an earlier attempt carries over.
    command = {};
    switch (o.program) {
    case ProxyProgram::Dante: {
        std::string config = dir.WriteFile("danted.conf", DanteConfig(o, port));
        if (config.empty()) return ::testing::AssertionFailure() << "cannot write danted.conf";
        command.program = kDanted;
        // One process of each kind is plenty for a test; -N 1 keeps the start quick.
        command.args = {"-f", config, "-N", "1", "-p", dir.Join("danted.pid")};
        break;
    }
    case ProxyProgram::Microsocks:
        command.program = kMicrosocks;
        command.args = {"-i", o.listenAddress, "-p", std::to_string(port)};
        if (!o.username.empty()) command.args.insert(command.args.end(), {"-u", o.username, "-P", o.password});
        break;
    case ProxyProgram::Tinyproxy: {
        std::string config = dir.WriteFile("tinyproxy.conf", TinyproxyConfig(o, port));
        if (config.empty()) return ::testing::AssertionFailure() << "cannot write tinyproxy.conf";
        command.program = kTinyproxy;
        // -d keeps tinyproxy in the foreground, so the runner's pid is the proxy itself.
        command.args = {"-d", "-c", config};
        break;
    }
    case ProxyProgram::Socat:
        if (o.targetPort == 0) return ::testing::AssertionFailure() << "socat needs a target port";
        command.program = kSocat;
        command.args = {std::string(IPv6(o.listenAddress) ? "TCP6" : "TCP4") + "-LISTEN:" + std::to_string(port) +
                            ",bind=" + o.listenAddress + ",reuseaddr,fork",
                        std::string(IPv6(o.targetHost) ? "TCP6:[" + o.targetHost + "]" : "TCP4:" + o.targetHost) +
                            ":" + std::to_string(o.targetPort)};
        break;
    case ProxyProgram::SshDynamic:
        if (o.targetPort == 0 || o.sshUser.empty() || o.identityFile.empty())
            return ::testing::AssertionFailure() << "ssh -D needs an sshd port, a user and a key";
        command.program = kSshClient;
        // ssh runs with no config file and no prompts, opening a SOCKS listener through -D via the
        // sshd at targetHost:targetPort; ExitOnForwardFailure makes it exit when the -D port is
        // taken, which the retry loop in Start then sees.
        command.args = {"-N", "-F", "/dev/null",
                        "-o", "BatchMode=yes",
                        "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "ExitOnForwardFailure=yes",
                        "-o", "LogLevel=ERROR",
                        "-i", o.identityFile,
                        "-p", std::to_string(o.targetPort),
                        "-D", HostPort(o.listenAddress, port),
                        o.sshUser + "@" + o.targetHost};
        break;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ProxyServer::Start(const ProxyOptions& options) {
    // Stops any proxy left from an earlier Start before the port and process are replaced.
    Stop();
    name = ProgramName(options.program);
    if (dir.Path().empty()) return ::testing::AssertionFailure() << "cannot make a temp directory for " << name;

    // The free port can be taken before the proxy binds it; then the proxy exits and another
    // port is tried.
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = PickFreePort();
        if (port == 0) return ::testing::AssertionFailure() << "no free port on 127.0.0.1";
        ProcessCommand command;
        // A failed Prepare or a failed exec returns at once; only a proxy that never listens is
        // retried.
        if (auto r = Prepare(options, command); !r) return r;
        // Each attempt gets a new runner; the old one, already stopped, is destroyed on
        // assignment.
        process = std::make_unique<ProcessRunner>(dir.Path());
        if (auto r = process->Start(command); !r) return r;
        ProcessRunner* p = process.get();
        // The lambda's raw pointer stays valid because process is not replaced until the wait
        // returns; a child that exits ends the wait early.
        if (WaitForTcpPortOn(options.listenAddress, port, kStartTimeout, [p] { return p->Running(); }))
            return ::testing::AssertionSuccess();
        process->Stop();
        // The command, exit code and stderr of each failed attempt are gathered for the final
        // message.
        failures += "\n" + process->Describe();
    }
    return ::testing::AssertionFailure() << name << " did not start listening on "
                                         << HostPort(options.listenAddress, port) << failures;
}

void ProxyServer::Stop() {
    if (process) process->Stop();
}

std::string ProxyServer::Describe() const {
    std::string d = name + " on port " + std::to_string(port);
    if (process) d += "\n" + process->Describe();
    return d;
}

}  // namespace velunor::test
