// velsftp's invocation: the one-file download form host:file [local], a destination directory
// to start in, the password from the environment, and the exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CliPeers.h"
#include "support/LocalPort.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

namespace {

namespace fs = std::filesystem;
using namespace velunor::test;

// One fixture per server name; each test gets its own remote directory named after the test.
class Invocation : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        peer = CliPeers::Find(GetParam());
        ASSERT_NE(peer, nullptr);
        // A parameterised test's name contains a slash, as in
        // "HostColonFileDownloadsAndExits/sshd", which becomes
        // "HostColonFileDownloadsAndExits-sshd" so that it is one path component.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';
        // AsyncSSH's base is "/", so its directory is "/Name-asyncssh" rather than
        // "//Name-asyncssh"; sshd's is its cli-<pid> directory followed by "/Name-sshd".
        remoteDir = peer->remoteBase == "/" ? "/" + name : peer->remoteBase + "/" + name;
        serverDir = peer->localBase + "/" + name;
        fs::create_directories(serverDir);
    }

    // A password login (no key: HOME is empty) that accepts the host key.
    CommandResult Run(std::vector<std::string> args, const std::string& password = TestAccount::kPassword,
                      const std::string& stdinText = {}) {
        // Port, accept-new and -q come before the caller's arguments, so each test passes only the
        // destination and local name.
        VelsftpCall call;
        call.args = {"-P", std::to_string(peer->port), "-o", "StrictHostKeyChecking=accept-new", "-q"};
        call.args.insert(call.args.end(), args.begin(), args.end());
        // work belongs to this fixture instance, so a download without a local name lands in a
        // fresh directory.
        call.workDir = work.Path();
        call.home = work.Join("home");
        fs::create_directories(call.home);
        // The password comes from the environment, since nothing reads the terminal.
        call.env = {{"VELSFTP_PASSWORD", password}};
        call.stdinText = stdinText;
        return RunVelsftp(call);
    }

    std::string Destination(const std::string& path) const {
        return std::string(TestAccount::kUser) + "@127.0.0.1:" + path;
    }

    const CliPeer* peer = nullptr;
    TempDir work;
    std::string remoteDir;
    std::string serverDir;
};

TEST_P(Invocation, HostColonFileDownloadsAndExits) {
    const std::string data = Pattern(400000, 11);
    WriteAll(serverDir + "/report.bin", data);
    // sshd's session runs as the test account, which must be able to read the file the test
    // process wrote; AsyncSSH needs no hand-over.
    if (peer->name == "sshd") {
        ASSERT_TRUE(TestAccount::GiveTo(serverDir));
    }
    // With no local name the file is saved under its remote base name in the working directory.
    CommandResult intoHere = Run({Destination(remoteDir + "/report.bin")});
    ASSERT_EQ(intoHere.exitCode, 0) << intoHere.description << "\n" << intoHere.err;
    EXPECT_EQ(ReadAll(work.Join("report.bin")), data);

    fs::create_directories(work.Join("elsewhere"));
    CommandResult named = Run({Destination(remoteDir + "/report.bin"), "elsewhere/copy.bin"});
    ASSERT_EQ(named.exitCode, 0) << named.description << "\n" << named.err;
    EXPECT_EQ(ReadAll(work.Join("elsewhere/copy.bin")), data);

    // A missing remote file exits with 1, names the error with its code, and leaves no empty local
    // file behind.
    CommandResult missing = Run({Destination(remoteDir + "/absent.bin")});
    EXPECT_EQ(missing.exitCode, 1) << missing.description;
    EXPECT_NE(missing.err.find("No such file or folder [30018]"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(work.Join("absent.bin")));
}

TEST_P(Invocation, HostColonDirectoryStartsThere) {
    // A directory destination starts the shell there; "pwd" on stdin prints it and end of input
    // ends the session.
    CommandResult r = Run({Destination(remoteDir)}, TestAccount::kPassword, "pwd\n");
    EXPECT_EQ(r.exitCode, 0) << r.description << "\n" << r.err;
    EXPECT_NE(r.out.find("Remote working directory: " + remoteDir + "\n"), std::string::npos) << r.out;
}

// The name generator makes the suffixes "sshd" and "asyncssh", which SetUp turns into directory
// names.
INSTANTIATE_TEST_SUITE_P(Servers, Invocation, ::testing::Values("sshd", "asyncssh"),
                         [](const auto& info) { return info.param; });

struct StatusCase {
    const char* name;
    std::vector<std::string> args;  // "PORT" stands for the server's port, "FREE" for an unused one
    const char* password;
    int exitCode;
    const char* message;  // on standard error (standard output for --help)
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

// Every case runs against AsyncSSH only.
TEST_P(ExitStatus, Is) {
    const StatusCase& c = GetParam();
    const CliPeer* peer = CliPeers::Find("asyncssh");
    ASSERT_NE(peer, nullptr);
    TempDir work;
    VelsftpCall call;
    // Each "FREE" asks PickFreePort again, so nothing is listening on that port when velsftp
    // connects.
    for (const auto& a : c.args)
        call.args.push_back(a == "PORT"   ? std::to_string(peer->port)
                            : a == "FREE" ? std::to_string(PickFreePort())
                                          : a);
    call.workDir = work.Path();
    // An empty home: no key or known_hosts of the user is found.
    call.home = work.Path();
    call.env = {{"VELSFTP_PASSWORD", c.password}};
    // After a successful login "pwd" prints the line the Success case looks for.
    call.stdinText = "pwd\n";
    CommandResult r = RunVelsftp(call);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.description << "\n" << r.out << r.err;
    // Only the zero-status cases, Success and Help, print their text on standard output.
    const std::string& where = c.exitCode == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.message), std::string::npos) << where;
}

const std::string kUser = std::string(TestAccount::kUser) + "@127.0.0.1";
const char* const kAccept = "StrictHostKeyChecking=accept-new";

// Usage errors exit with 1; failures to connect, authenticate or verify the host exit with 255.
// NobodyListening needs no host-key option because no key exchange is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        StatusCase{"Success", {"-P", "PORT", "-o", kAccept, kUser}, TestAccount::kPassword, 0,
                   "Remote working directory"},
        StatusCase{"Help", {"--help"}, "", 0, "Exit status: 0 when everything succeeded"},
        StatusCase{"NoDestination", {"-P", "PORT"}, "", 1, "no destination"},
        StatusCase{"UnknownOption", {"-Z", kUser}, "", 1, "unknown option -Z"},
        StatusCase{"BadSetting", {"-o", "StrictHostKeyChecking=maybe", kUser}, "", 1, "bad value 'maybe'"},
        StatusCase{"WrongPassword", {"-P", "PORT", "-o", kAccept, kUser}, "not-the-password", 255, "refused"},
        StatusCase{"NobodyListening", {"-P", "FREE", kUser}, "", 255, "[10061]"},
        StatusCase{"UnknownHostKeyRefused", {"-P", "PORT", "-o", "StrictHostKeyChecking=yes", kUser},
                   TestAccount::kPassword, 255, "Host key verification failed."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
