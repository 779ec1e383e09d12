// The interactive shell through a pseudo-terminal, as a person at a terminal meets it: the host
// key question, the password asked without echo, the prompt, the progress meter redrawn in
// place, and tab completion of a command and of a remote name.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "CliPeers.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velunor::test;
using Clock = std::chrono::steady_clock;

// A program on the child side of a pseudo-terminal, its controlling terminal; stopped by its pid.
class PtySession {
public:
    ~PtySession() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }

    ::testing::AssertionResult Start(const std::vector<std::string>& argv,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::string& workDir) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("VELSFTP_", 0) == 0) continue;  // no password or passphrase from outside
            bool replaced = false;
            for (const auto& [k, v] : env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
            if (!replaced) envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        std::vector<std::string> argStrings = argv;
        for (auto& a : argStrings) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) return ::testing::AssertionFailure() << "forkpty: " << std::strerror(errno);
        if (pid == 0) {
            if (chdir(workDir.c_str()) != 0) _exit(126);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        return ::testing::AssertionSuccess();
    }

    // Reads until token appears after what earlier Expects consumed; the text up to and
    // including it is consumed and returned in *seen.
    bool Expect(const std::string& token, std::string* seen = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t at = output.find(token, consumed);
            if (at != std::string::npos) {
                if (seen) *seen = output.substr(consumed, at + token.size() - consumed);
                consumed = at + token.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(std::min<long long>(left, 200))) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) return output.find(token, consumed) != std::string::npos && Expect(token, seen, timeout);
                output.append(buf, size_t(n));
            }
        }
    }

    void Send(const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size())); }

    // The exit status once the program has ended (draining the terminal meanwhile); -1 on time-out.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) output.append(buf, size_t(n));
            }
        }
        return -1;
    }

    std::string output;

private:
    pid_t pid = -1;
    int master = -1;
    size_t consumed = 0;
};

TEST(Shell, AsksHostKeyAndPasswordThenTransfersWithMeterAndCompletes) {
    const CliPeer* peer = CliPeers::Find("sshd");
    ASSERT_NE(peer, nullptr);
    const std::string remoteDir = peer->remoteBase + "/shell";
    fs::create_directories(peer->localBase + "/shell");
    const std::string remoteData = Pattern(250000, 21);
    WriteAll(peer->localBase + "/shell/uniquely-named.bin", remoteData);
    WriteAll(peer->localBase + "/shell/other.txt", "other\n");
    ASSERT_TRUE(TestAccount::GiveTo(peer->localBase + "/shell"));

    TempDir work;
    const std::string big = Pattern(3000000, 22);
    WriteAll(work.Join("big.bin"), big);
    const std::string knownHosts = work.Join("known_hosts");

    PtySession s;
    ASSERT_TRUE(s.Start({VelsftpPath(), "-P", std::to_string(peer->port), "-o", "UserKnownHostsFile=" + knownHosts,
                         "-o", "GlobalKnownHostsFile=none",
                         std::string(TestAccount::kUser) + "@127.0.0.1:" + remoteDir},
                        {{"HOME", work.Path()}, {"TERM", "xterm"}}, work.Path()));
    std::string question;
    ASSERT_TRUE(s.Expect("(yes/no/[fingerprint])? ", &question)) << s.output;
    EXPECT_NE(question.find("[127.0.0.1]:" + std::to_string(peer->port) + " is not known"), std::string::npos)
        << question;
    bool fingerprintShown = false;
    for (const auto& key : peer->hostKeys) fingerprintShown = fingerprintShown || question.find(key.sha256) != std::string::npos;
    EXPECT_TRUE(fingerprintShown) << question;
    s.Send("yes\r");

    ASSERT_TRUE(s.Expect("'s password: ")) << s.output;
    s.Send(std::string(TestAccount::kPassword) + "\r");
    ASSERT_TRUE(s.Expect("velsftp> ")) << s.output;
    EXPECT_EQ(s.output.find(TestAccount::kPassword), std::string::npos) << "the password was echoed";

    std::string transfer;
    s.Send("put big.bin\r");
    ASSERT_TRUE(s.Expect("velsftp> ", &transfer)) << s.output;
    // Drawn at least twice, each time over the last with a carriage return, ending at 100%.
    size_t first = transfer.find("\rbig.bin");
    size_t last = transfer.rfind("\rbig.bin");
    ASSERT_NE(first, std::string::npos) << transfer;
    EXPECT_LT(first, last) << transfer;
    EXPECT_EQ(transfer.substr(first, last - first).find('\n'), std::string::npos) << transfer;
    EXPECT_NE(transfer.find("100%", last), std::string::npos) << transfer;
    EXPECT_EQ(ReadAll(peer->localBase + "/shell/big.bin"), big);

    // A command name, then a remote name: each completes to the one match.
    s.Send("ge\t");
    ASSERT_TRUE(s.Expect("t ")) << s.output;
    s.Send("uniq\t");
    ASSERT_TRUE(s.Expect("ely-named.bin ")) << s.output;
    s.Send("copy.bin\r");
    ASSERT_TRUE(s.Expect("velsftp> ")) << s.output;
    EXPECT_EQ(ReadAll(work.Join("copy.bin")), remoteData);

    s.Send("bye\r");
    EXPECT_EQ(s.WaitExit(), 0) << s.output;

    // The accepted key was written down for the next time.
    std::string known = ReadAll(knownHosts);
    EXPECT_EQ(known.rfind("[127.0.0.1]:" + std::to_string(peer->port) + " ", 0), 0u) << known;
}

}  // namespace
