// The servers velsftp's tests talk to, started once for the whole test program (one OpenSSH
// sshd and one AsyncSSH, stopped by their pids at the end), and a runner for velsftp itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/ProcessRunner.h"
#include "support/SshKeys.h"

namespace velunor::test {

struct CliPeer {
    std::string name;        // "sshd" or "asyncssh"
    uint16_t port = 0;
    std::string remoteBase;  // a directory of the suite's own, as the server names it
    std::string localBase;   // the same directory seen from here
    std::vector<SshKeyFiles> hostKeys;
    std::string log;         // the server's log so far (call Log() again for a fresh one)
};

class CliPeers : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // The peer by name; fails the current test when that server did not start.
    static const CliPeer* Find(const std::string& name);
    // The client key both servers accept.
    static const SshKeyFiles& ClientKey();
    // The server's log, e.g. to count its key exchanges.
    static std::string Log(const std::string& name);
};

// The velsftp binary under test.
std::string VelsftpPath();

struct VelsftpCall {
    std::vector<std::string> args;
    std::string workDir;   // velsftp's current directory
    std::string home;      // HOME, so that no real ~/.ssh is read
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdinText;
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// Runs velsftp to its end without a controlling terminal (a new session), so nothing can be
// asked on the terminal the tests were started from.
CommandResult RunVelsftp(const VelsftpCall& call);

// Bytes that differ from position to position, so that a shifted or repeated block shows.
std::string Pattern(size_t n, unsigned seed);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace velunor::test
