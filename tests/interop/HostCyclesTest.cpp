// A C host connects, moves a file both ways and disconnects a thousand times: every cycle works
// and descriptors and memory stay flat (under the sanitizers, LeakSanitizer checks what is left).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/AsyncSshServer.h"
#include "support/ProcessRunner.h"

namespace velunor::test {
namespace {

TEST(HostCycles, ThousandCyclesLeaveNothingBehind) {
    AsyncSshServer server;
    AsyncSshOptions options;
    options.defaultAlgorithms = true;
    options.hostKeyTypes = {"ed25519"};
    options.authMethods = {"password"};
    options.logLevel = "WARNING";
    ASSERT_TRUE(server.Start(options));
    ProcessCommand command;
    command.program = std::string(VELUNOR_BINARY_DIR) + "/tests/host_cycles";
    command.args = {"127.0.0.1", std::to_string(server.Port()), options.username, options.password, "1000"};
    CommandResult r = RunCommand(command, std::chrono::minutes(20));
    EXPECT_TRUE(r.Ok()) << r.description << "\n" << r.out << r.err << "\n" << server.Describe();
    std::printf("%s", r.out.c_str());
}

}  // namespace
}  // namespace velunor::test
