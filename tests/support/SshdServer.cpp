/*
 * Runs a throwaway OpenSSH server for tests. Prepare fills the temp directory with host keys
 * (fresh or shared), an empty authorized_keys, an optional banner and an sshd_config on a free
 * port. Start needs root: it ensures /run/sshd exists, runs Prepare, checks the config with `sshd
 * -t`, then launches sshd in the foreground and waits until the first listen address accepts
 * connections. If the port is taken before sshd binds it, Start rewrites the Port line and tries
 * again, up to three attempts. HostKeyMd5, AddAuthorizedKey and Describe read or extend the state
 * that Prepare leaves.
 */
#include "support/SshdServer.h"

#include "support/LocalPort.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace velunor::test {

namespace {

// Bounds each attempt's wait separately, so a Start that uses all three attempts can wait about 45
// seconds.
constexpr auto kStartTimeout = std::chrono::seconds(15);

// sshd refuses to start without its privilege-separation directory; a fresh machine where
// the service never ran has none.
::testing::AssertionResult EnsurePrivsepDir() {
    // EEXIST counts as success, so a directory left by the service or by another test process is
    // reused as it is.
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
        return ::testing::AssertionFailure() << "cannot create /run/sshd: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

// The line order matters: extraConfig comes first because sshd keeps the first value it reads for
// a keyword. The Port line must keep the exact form "Port N" on its own line, because Start's
// retry finds and replaces it by that text.
std::string ConfigText(const SshdOptions& o, const std::vector<SshKeyFiles>& hostKeys, uint16_t port,
                       const std::string& dir, const std::string& authorizedKeys, const std::string& bannerPath) {
    std::ostringstream c;
    auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    // Writes nothing for an empty value, so sshd keeps its own default for that keyword.
    auto line = [&c](const char* keyword, const std::string& value) {
        if (!value.empty()) c << keyword << " " << value << "\n";
    };
    for (const auto& extra : o.extraConfig) c << extra << "\n";
    for (const auto& address : o.listenAddresses) c << "ListenAddress " << address << "\n";
    c << "Port " << port << "\n";
    for (const auto& k : hostKeys) c << "HostKey " << k.privatePath << "\n";
    c << "PidFile " << dir << "/sshd.pid\n";
    c << "LogLevel " << o.logLevel << "\n";
    // PAM is on because the test account logs in as a real system account.
    c << "UsePAM yes\n";
    c << "PasswordAuthentication " << yesNo(o.passwordAuthentication) << "\n";
    c << "KbdInteractiveAuthentication " << yesNo(o.kbdInteractiveAuthentication) << "\n";
    c << "PubkeyAuthentication " << yesNo(o.pubkeyAuthentication) << "\n";
    c << "AuthorizedKeysFile " << authorizedKeys << "\n";
    // Turns off sshd's ownership and permission checks on authorized_keys, which lives in a temp
    // directory owned by root.
    c << "StrictModes no\n";
    c << "PermitRootLogin no\n";
    c << "UseDNS no\n";
    c << "PrintMotd no\n";
    c << "X11Forwarding no\n";
    c << "LoginGraceTime 60\n";
    c << "Compression " << yesNo(o.compression) << "\n";
    line("Ciphers", o.ciphers);
    line("MACs", o.macs);
    line("KexAlgorithms", o.kexAlgorithms);
    line("HostKeyAlgorithms", o.hostKeyAlgorithms);
    line("PubkeyAcceptedAlgorithms", o.pubkeyAcceptedAlgorithms);
    line("AuthenticationMethods", o.authenticationMethods);
    line("RekeyLimit", o.rekeyLimit);
    line("Banner", bannerPath);
    c << "Subsystem sftp " << o.sftpSubsystem << "\n";
    return c.str();
}

}  // namespace

SshdServer::SshdServer() = default;

SshdServer::~SshdServer() { Stop(); }

::testing::AssertionResult SshdServer::Prepare(const SshdOptions& options) {
    // An empty path means TempDir could not create its directory.
    if (dir.Path().empty()) return ::testing::AssertionFailure() << "cannot make a temp directory for sshd";
    // Clears the keys first so that a second Prepare on the same object does not add more HostKey
    // lines.
    hostKeys.clear();
    for (const auto& type : options.hostKeyTypes) {
        SshKeyFiles key;
        KeyGenOptions keyOptions;
        keyOptions.comment = "velunor-host-" + type;
        // With freshHostKeys false, every server in the process reuses the same key per type, so
        // its fingerprint stays the same across tests.
        auto r = options.freshHostKeys
                     ? GenerateSshKey(dir.Path(), "ssh_host_" + type + "_key", type, key, keyOptions)
                     : SharedHostKey(type, key);
        if (!r) return r;
        hostKeys.push_back(key);
    }
    authorizedKeysPath = dir.Join("authorized_keys");
    // Starts the file empty; AddAuthorizedKey appends to it later.
    if (!WriteTextFile(authorizedKeysPath, "", 0644))
        return ::testing::AssertionFailure() << "cannot write " << authorizedKeysPath;
    std::string bannerPath;
    if (!options.bannerText.empty()) {
        bannerPath = dir.WriteFile("banner", options.bannerText);
        if (bannerPath.empty()) return ::testing::AssertionFailure() << "cannot write the banner file";
    }
    // The port is only known to be free at this moment; Start handles the case where another
    // process takes it first.
    port = PickFreePort();
    if (port == 0) return ::testing::AssertionFailure() << "no free port on 127.0.0.1";
    configPath = dir.WriteFile("sshd_config", ConfigText(options, hostKeys, port, dir.Path(), authorizedKeysPath,
                                                         bannerPath));
    if (configPath.empty()) return ::testing::AssertionFailure() << "cannot write sshd_config";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SshdServer::Start(const SshdOptions& options) {
    // Stops any earlier sshd first, so calling Start again replaces the old server instead of
    // leaking it.
    Stop();
    if (geteuid() != 0)
        return ::testing::AssertionFailure() << "the sshd fixture needs root (privilege separation, PAM logins)";
    if (auto r = EnsurePrivsepDir(); !r) return r;
    if (auto r = Prepare(options); !r) return r;
    // Rejects a bad config up front with sshd's message and the full config text, instead of
    // showing up later as a timeout.
    if (CommandResult check = CheckSshdConfig(configPath); !check.Ok())
        return ::testing::AssertionFailure() << "sshd rejects its config:\n"
                                             << check.description << "\n--- config ---\n"
                                             << ReadTextFile(configPath);

    // The free port can be taken before sshd binds it; then sshd exits and another port is tried.
    std::string failures;
    // Attempt 0 uses the port Prepare wrote. Later attempts pick a new port and patch it into the
    // file. If there is no new port, the line is not found, or the write fails, the loop ends and
    // the failure report below is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            uint16_t next = PickFreePort();
            std::string text = ReadTextFile(configPath);
            std::string from = "\nPort " + std::to_string(port) + "\n";
            size_t at = text.find(from);
            if (next == 0 || at == std::string::npos) break;
            text.replace(at, from.size(), "\nPort " + std::to_string(next) + "\n");
            if (!WriteTextFile(configPath, text)) break;
            port = next;
        }
        // Makes a new runner for each attempt, running in the temp directory, so each failed run's
        // description is kept separately.
        process = std::make_unique<ProcessRunner>(dir.Path());
        ProcessCommand command;
        command.program = kSshd;
        // -D keeps sshd in the foreground so its pid is the one started here; -e sends its log to
        // stderr, which Log() returns.
        command.args = {"-D", "-e", "-f", configPath};
        if (auto r = process->Start(command); !r) return r;
        ProcessRunner* p = process.get();
        // Waits only on the first listen address; any other addresses use the same port and are
        // not checked.
        const std::string first = options.listenAddresses.empty() ? "127.0.0.1" : options.listenAddresses.front();
        // Also passes a check on whether sshd is still running, alongside the port wait.
        if (WaitForTcpPortOn(first, port, kStartTimeout, [p] { return p->Running(); }))
            return ::testing::AssertionSuccess();
        // Stops the failed sshd and adds its command line and log tail to the failure text.
        process->Stop();
        failures += "\n" + process->Describe();
    }
    return ::testing::AssertionFailure() << "sshd did not start listening on 127.0.0.1:" << port << failures;
}

void SshdServer::Stop() {
    if (process) process->Stop();
}

// Accepts either the wire name such as "ssh-rsa" or the ssh-keygen type such as "rsa". The first
// matching key wins, and an empty string means no such key.
std::string SshdServer::HostKeyMd5(const std::string& algorithm) const {
    for (const auto& k : hostKeys)
        if (k.algorithm == algorithm || k.keygenType == algorithm) return k.md5;
    return {};
}

bool SshdServer::AddAuthorizedKey(const std::string& publicLine) const {
    // Returns false before Prepare has set the path. Otherwise it appends one line with mode 0644.
    return !authorizedKeysPath.empty() && WriteTextFile(authorizedKeysPath, publicLine + "\n", 0644, true);
}

std::string SshdServer::Describe() const {
    std::string d = "sshd on 127.0.0.1:" + std::to_string(port) + ", config " + configPath;
    if (process) d += "\n" + process->Describe();
    return d;
}

// `sshd -t` is bounded at 30 seconds so a hung sshd cannot stall the test.
CommandResult CheckSshdConfig(const std::string& configPath) {
    return RunCommand(SshdServer::kSshd, {"-t", "-f", configPath}, std::chrono::seconds(30));
}

CommandResult DumpSshdConfig(const std::string& configPath) {
    return RunCommand(SshdServer::kSshd, {"-T", "-f", configPath}, std::chrono::seconds(30));
}

}  // namespace velunor::test
