/*
 * Starts one AsyncSSH server and one OpenSSH sshd as a gtest environment, both accepting a single
 * generated ed25519 client key, and records each server that came up as a CliPeer under its name
 * in one function-static Running state. SetUp does not fail the program when something will not
 * start; it appends the reason to a failures text, and Find reports that text in whichever test
 * asks for the missing server. TearDown stops the servers before deleting their directories.
 */
#include "CliPeers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "support/AsyncSshServer.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

namespace velunor::test {

namespace fs = std::filesystem;

namespace {

// Small enough that the suite's larger transfers run through several key exchanges.
constexpr uint64_t kRekeyBytes = 1 << 20;

// Everything the environment owns, shared by the static members through State().
struct Running {
    std::unique_ptr<TempDir> keys;
    SshKeyFiles clientKey;
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<AsyncSshServer> asyncssh;
    std::string sshdFiles;
    std::map<std::string, CliPeer> peers;
    std::string failures;
};

// Built on the first call and kept until the program ends, so static members reach it without a
// CliPeers instance.
Running& State() {
    static Running r;
    return r;
}

}  // namespace

void CliPeers::SetUp() {
    Running& r = State();
    r.keys = std::make_unique<TempDir>();
    // Without the client key neither server can be given an authorized key, so nothing starts,
    // peers stays empty and every Find fails with this reason.
    if (!GenerateSshKey(r.keys->Path(), "id_ed25519", "ed25519", r.clientKey)) {
        r.failures += "cannot make the client key\n";
        return;
    }

    r.asyncssh = std::make_unique<AsyncSshServer>();
    AsyncSshOptions a;
    a.defaultAlgorithms = true;
    a.hostKeyTypes = {"ed25519"};
    a.freshHostKeys = true;
    a.authorizedKeys = {r.clientKey.publicLine};
    a.rekeyBytes = kRekeyBytes;
    a.logLevel = "DEBUG";  // every key exchange shows as "Beginning key exchange"
    if (auto started = r.asyncssh->Start(a); started) {
        // AsyncSSH shows its SFTP root as "/" to the client, while localBase is that root's real
        // directory here.
        r.peers["asyncssh"] = {"asyncssh", r.asyncssh->Port(), "/", r.asyncssh->SftpRoot(), r.asyncssh->HostKeys(), {}};
    } else {
        // No return here: sshd is still tried when AsyncSSH failed.
        r.failures += std::string("asyncssh: ") + started.message() + "\n" + r.asyncssh->Describe() + "\n";
    }

    // sshd logs in as the test account, so without it only sshd is skipped.
    if (auto account = TestAccount::Ensure(); !account) {
        r.failures += std::string("test account: ") + account.message() + "\n";
        return;
    }
    r.sshd = std::make_unique<SshdServer>();
    SshdOptions s;
    s.hostKeyTypes = {"ed25519", "rsa"};
    s.freshHostKeys = true;
    // The same 1 MiB as kRekeyBytes, so both servers rekey during the larger transfers.
    s.rekeyLimit = "1M";
    s.compression = true;
    s.logLevel = "DEBUG1";  // logs the algorithms of each key exchange
    if (auto started = r.sshd->Start(s); !started) {
        r.failures += std::string("sshd: ") + started.message() + "\n" + r.sshd->Describe() + "\n";
        return;
    }
    r.sshd->AddAuthorizedKey(r.clientKey.publicLine);
    // The pid keeps concurrent runs of the test program out of each other's directory.
    r.sshdFiles = std::string(TestAccount::kHome) + "/cli-" + std::to_string(getpid());
    std::error_code ec;
    fs::create_directories(r.sshdFiles, ec);
    // The directory must belong to the test account for its sshd session to write there; on
    // failure sshd runs but is not listed in peers.
    if (ec || !TestAccount::GiveTo(r.sshdFiles)) {
        r.failures += "cannot make " + r.sshdFiles + "\n";
        return;
    }
    r.peers["sshd"] = {"sshd", r.sshd->Port(), r.sshdFiles, r.sshdFiles, r.sshd->HostKeys(), {}};
}

void CliPeers::TearDown() {
    Running& r = State();
    // Servers go first, so nothing is still using the files being removed.
    r.asyncssh.reset();
    r.sshd.reset();
    std::error_code ec;
    if (!r.sshdFiles.empty()) fs::remove_all(r.sshdFiles, ec);
    r.keys.reset();
    r.peers.clear();
}

// The pointer is into peers and stays valid until TearDown clears it; ADD_FAILURE is non-fatal, so
// callers assert on the null themselves.
const CliPeer* CliPeers::Find(const std::string& name) {
    Running& r = State();
    auto it = r.peers.find(name);
    if (it == r.peers.end()) {
        ADD_FAILURE() << "the " << name << " server is not running:\n" << r.failures;
        return nullptr;
    }
    return &it->second;
}

const SshKeyFiles& CliPeers::ClientKey() { return State().clientKey; }

std::string CliPeers::Log(const std::string& name) {
    Running& r = State();
    // A server object that exists but failed to start still gives its log; an unknown name gives
    // an empty string.
    if (name == "sshd" && r.sshd) return r.sshd->Log();
    if (name == "asyncssh" && r.asyncssh) return r.asyncssh->Log();
    return {};
}

std::string VelsftpPath() { return VELSFTP_BINARY; }

CommandResult RunVelsftp(const VelsftpCall& call) {
    ProcessCommand command;
    // setsid(1) makes the new session in place (the child is no group leader), so the pid
    // the runner stops is velsftp's own.
    command.program = "/usr/bin/setsid";
    command.args = {VelsftpPath()};
    command.args.insert(command.args.end(), call.args.begin(), call.args.end());
    command.workDir = call.workDir;
    command.stdinText = call.stdinText;
    command.env = call.env;
    // Added after call.env, so HOME comes last in the list.
    command.env.emplace_back("HOME", call.home);
    return RunCommand(command, call.timeout);
}

// Deterministic for a given n and seed: each byte is the low byte of a 32-bit xorshift state
// advanced once per byte.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x & 0xFF);
    }
    return s;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

}  // namespace velunor::test
