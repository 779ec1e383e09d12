/*
 * Runs the Python asyncssh server script as a child process, with flags built from
 * AsyncSshOptions, after writing its host keys, SFTP root and authorized_keys under the object's
 * temp directory. Start then polls the child's stdout for the ready line that carries the port it
 * bound. It fails, with Describe in the message, if the process exits or the deadline passes
 * first. Stop, the destructor and each new Start stop a running process; the other members read
 * what Start left behind.
 */
#include "support/AsyncSshServer.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace velunor::test {

namespace {

// How long Start waits for the ready line before it stops the process.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr const char* kReady = "VELUNOR-ASYNCSSH-READY port=";

// Comma-separated with no trailing comma: {"a", "b"} gives "a,b", and an empty list gives "".
std::string Join(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& n : list) s += (s.empty() ? "" : ",") + n;
    return s;
}

// The port from the ready line, 0 while it has not been printed.
uint16_t ReadyPort(const std::string& out) {
    size_t at = out.find(kReady);
    if (at == std::string::npos) return 0;
    size_t end = out.find('\n', at);
    if (end == std::string::npos) return 0;  // the line is not complete yet
    // strtoul stops at the first non-digit, so "port=40123\n" gives 40123; 0 or anything above
    // 65535 counts as not ready.
    unsigned long n = std::strtoul(out.c_str() + at + std::strlen(kReady), nullptr, 10);
    return n > 0 && n < 65536 ? uint16_t(n) : 0;
}

}  // namespace

// Built from the source directory known at build time, so the scripts are found from any working
// directory.
std::string InteropScript(const std::string& name) {
    return std::string(VELUNOR_SOURCE_DIR) + "/tests/interop/servers/" + name;
}

AsyncSshServer::AsyncSshServer() = default;

AsyncSshServer::~AsyncSshServer() { Stop(); }

::testing::AssertionResult AsyncSshServer::Start(const AsyncSshOptions& o) {
    // Stopping first means a second Start on the same object leaves no earlier process running;
    // port reads 0 until the new server is ready.
    Stop();
    port = 0;
    if (dir.Path().empty()) return ::testing::AssertionFailure() << "cannot make a temp directory for asyncssh";
    hostKeys.clear();
    for (const auto& type : o.hostKeyTypes) {
        SshKeyFiles key;
        KeyGenOptions keyOptions;
        keyOptions.comment = "velunor-asyncssh-host-" + type;
        // Shared keys are reused across the test process; fresh ones are generated into this
        // server's directory as host_<type>_key.
        auto r = o.freshHostKeys ? GenerateSshKey(dir.Path(), "host_" + type + "_key", type, key, keyOptions)
                                 : SharedHostKey(type, key);
        if (!r) return r;
        hostKeys.push_back(key);
    }
    // MakeDir and WriteFile report failure with an empty path, which is checked right after each
    // call.
    sftpRoot = o.sftpRoot.empty() ? dir.MakeDir("sftp-root") : o.sftpRoot;
    if (sftpRoot.empty()) return ::testing::AssertionFailure() << "cannot make the SFTP root";
    std::string keys;
    // One line per key; with no keys an empty file is still written, so --authorized-keys always
    // names a path.
    for (const auto& k : o.authorizedKeys) keys += k + "\n";
    authorizedKeysPath = dir.WriteFile("authorized_keys", keys);
    if (authorizedKeysPath.empty()) return ::testing::AssertionFailure() << "cannot write authorized_keys";

    ProcessCommand command;
    command.program = kPython;
    command.workDir = dir.Path();
    // Unbuffered, so the ready line and the log reach their files as they are written.
    command.env = {{"PYTHONUNBUFFERED", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    auto& a = command.args;
    a = {"-W", "ignore", InteropScript("asyncssh_server.py"), "--sftp-root", sftpRoot, "--auth", Join(o.authMethods),
         "--username", o.username, "--password", o.password, "--authorized-keys", authorizedKeysPath};
    for (const auto& k : hostKeys) a.insert(a.end(), {"--host-key", k.privatePath});
    // A flag is added only for a non-empty list, so an empty list leaves that list to the script.
    auto list = [&a](const char* flag, const std::vector<std::string>& names) {
        if (!names.empty()) a.insert(a.end(), {flag, Join(names)});
    };
    list("--encryption", o.encryption);
    list("--mac", o.macs);
    list("--kex", o.kex);
    list("--compression", o.compression);
    list("--signature", o.signatures);
    if (o.defaultAlgorithms) a.push_back("--default-algorithms");
    if (!o.kbdName.empty()) a.insert(a.end(), {"--kbd-name", o.kbdName});
    if (!o.kbdInstructions.empty()) a.insert(a.end(), {"--kbd-instructions", o.kbdInstructions});
    // Each prompt adds its three flags together, so prompt, echo and answer stay matched by
    // position.
    for (const auto& p : o.kbdPrompts)
        a.insert(a.end(), {"--kbd-prompt", p.prompt, "--kbd-echo", p.echo ? "1" : "0", "--kbd-answer", p.answer});
    a.insert(a.end(), {"--log-level", o.logLevel});
    if (!o.scenarioFile.empty()) a.insert(a.end(), {"--scenario-file", o.scenarioFile});
    if (o.rekeyBytes != 0) a.insert(a.end(), {"--rekey-bytes", std::to_string(o.rekeyBytes)});
    if (!o.bannerText.empty()) {
        std::string banner = dir.WriteFile("banner", o.bannerText);
        if (banner.empty()) return ::testing::AssertionFailure() << "cannot write the banner file";
        a.insert(a.end(), {"--banner-file", banner});
    }

    process = std::make_unique<ProcessRunner>(dir.Path());
    if (auto r = process->Start(command); !r) return r;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole stdout so far is searched on each pass, so the ready line is found wherever it
        // falls.
        port = ReadyPort(process->Stdout());
        if (port != 0) return ::testing::AssertionSuccess();
        // A process that has exited without the line ends the wait at once instead of at the
        // deadline.
        if (!process->Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process->Stop();
    return ::testing::AssertionFailure() << "asyncssh server did not report its port in time\n" << Describe();
}

void AsyncSshServer::Stop() {
    if (process) process->Stop();
}

// Matches either the wire name or the ssh-keygen type; the first matching key wins, and an empty
// string means none matched.
std::string AsyncSshServer::HostKeyMd5(const std::string& algorithm) const {
    for (const auto& k : hostKeys)
        if (k.algorithm == algorithm || k.keygenType == algorithm) return k.md5;
    return {};
}

bool AsyncSshServer::AddAuthorizedKey(const std::string& publicLine) const {
    // Fails when Start has not yet written the file.
    return !authorizedKeysPath.empty() && WriteTextFile(authorizedKeysPath, publicLine + "\n", 0644, true);
}

std::string AsyncSshServer::Describe() const {
    // A port of 0 in this text means the server never reported one.
    std::string d = "asyncssh on 127.0.0.1:" + std::to_string(port) + ", sftp root " + sftpRoot;
    if (process) d += "\n" + process->Describe();
    return d;
}

}  // namespace velunor::test
