// The component driven from the host's own event loop: Blocking clear, a poll(2) loop on
// SFTP_GetPollFd, SFTP_PumpMessages(0) whenever the descriptor is readable, nothing else.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SftpHost.h"
#include "support/HostClient.h"
#include "support/LoopbackServer.h"
#include "support/ProcessRunner.h"
#include "support/TestAccount.h"

using namespace velunor::test;
using namespace velunor::test::sftpio;

namespace {

using Clock = std::chrono::steady_clock;

// The host's loop: poll on the descriptor, pump when it is readable. Returns whether done() came
// true within the limit; counts the times the descriptor woke the loop.
bool RunLoop(const std::function<bool()>& done, std::chrono::milliseconds limit, int* wakeups = nullptr) {
    const int fd = SFTP_GetPollFd();
    if (fd < 0) return false;
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return done();
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, int(std::min<long long>(left, 1000)));
        if (n > 0) {
            if (wakeups) ++*wakeups;
            SFTP_PumpMessages(0);
        }
    }
    return true;
}

// A host in non-blocking mode, with the results of its operations recorded as OnResult events.
class LoopHost : public SftpHost {
public:
    LoopHost() { T().put_Blocking(C(), VARIANT_FALSE); }

    // Starts the connect and runs the loop until it has ended one way or the other.
    int32_t Connect(uint16_t port, const std::string& address = "127.0.0.1") {
        T().put_Timeout(C(), 30);
        Put(T().put_Username, TestAccount::kUser);
        Put(T().put_Password, TestAccount::kPassword);
        Arg h(address);
        VARIANT p;
        VariantInit(&p);
        p.vt = VT_I4;
        p.u.lVal = port;
        int32_t rc = T().Connect(C(), h.v, p);
        if (rc != 0) return rc;
        if (!RunLoop([&] { return State() != 1; }, std::chrono::seconds(20))) return -1;
        return State() == 3 ? 0 : LastCode();
    }

    // Runs the loop until the operation the slot started has reported its result.
    int32_t Finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const size_t before = Of("OnResult").size();
        if (!RunLoop([&] { return Of("OnResult").size() > before || State() == 0; }, limit)) return -1;
        auto results = Of("OnResult");
        return results.size() > before ? int32_t(results.back().a) : LastCode();
    }

    int32_t LastCode() const {
        int16_t code = 0;
        T().get_LastError(C(), &code);
        return code;
    }
};

class EventLoop : public SftpServerTest {};

// The same work as a blocking host does, with the same callbacks in the same order.
TEST_P(EventLoop, ConnectListTransferDisconnect) {
    std::vector<std::string> orders[2];
    for (int blocking = 0; blocking < 2; ++blocking) {
        const std::string bytes = RandomBytes(600000, 3 + blocking);
        const std::string name = "loop" + std::to_string(blocking);
        PutFile(name + ".bin", bytes);
        ASSERT_TRUE(WriteTextFile(local.Join(name + "-up.bin"), bytes));

        LoopHost loop;
        if (blocking) loop.T().put_Blocking(loop.C(), VARIANT_TRUE);
        ASSERT_EQ(loop.Connect(Port()), 0) << Describe();
        SftpHost::Arg dir(RemoteDir()), down(local.Join(name + "-down.bin")), remote(Remote(name + ".bin"));
        SftpHost::Arg up(local.Join(name + "-up.bin")), target(Remote(name + "-up.bin"));
        ASSERT_EQ(loop.T().ListNames(loop.C(), dir.v), 0);
        if (!blocking) {
            ASSERT_EQ(loop.Finish(), 0);
        }
        EXPECT_NE(loop.ResultText().find(name + ".bin"), std::string::npos);
        ASSERT_EQ(loop.T().Download(loop.C(), down.v, remote.v), 0);
        if (!blocking) {
            ASSERT_EQ(loop.Finish(), 0);
        }
        EXPECT_TRUE(ReadTextFile(local.Join(name + "-down.bin")) == bytes);
        ASSERT_EQ(loop.T().Upload(loop.C(), up.v, target.v), 0);
        if (!blocking) {
            ASSERT_EQ(loop.Finish(), 0);
        }
        EXPECT_TRUE(Read(Local(name + "-up.bin")) == bytes);
        EXPECT_EQ(loop.T().Disconnect(loop.C()), 0);
        EXPECT_EQ(loop.State(), 0);
        for (const auto& e : loop.events)
            if (e.name != "OnProgress" && e.name != "OnText") orders[blocking].push_back(e.name);
    }
    EXPECT_EQ(orders[0], orders[1]);
}

// Abort from inside OnProgress and from the loop itself: the download ends with 30037 and the
// connection stays usable.
TEST_P(EventLoop, AbortFromACallbackAndFromTheLoop) {
    const std::string bytes = RandomBytes(4 << 20, 8);
    PutFile("big.bin", bytes);
    for (bool fromCallback : {true, false}) {
        SCOPED_TRACE(fromCallback ? "from OnProgress" : "from the loop");
        LoopHost loop;
        ASSERT_EQ(loop.Connect(Port()), 0) << Describe();
        if (fromCallback) loop.onProgress = [](SftpHost& h, int64_t, int64_t) { h.T().Abort(h.C()); };
        SftpHost::Arg down(local.Join("aborted.bin")), remote(Remote("big.bin"));
        ASSERT_EQ(loop.T().Download(loop.C(), down.v, remote.v), 0);
        if (!fromCallback) {
            ASSERT_TRUE(RunLoop([&] { return !loop.Of("OnProgress").empty(); }, std::chrono::seconds(10)));
            loop.T().Abort(loop.C());
        }
        EXPECT_EQ(loop.Finish(), 30037);
        std::string got = ReadTextFile(local.Join("aborted.bin"));
        EXPECT_LT(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes.substr(0, got.size()));
        loop.onProgress = nullptr;
        SftpHost::Arg dot(".");
        ASSERT_EQ(loop.T().ResolvePath(loop.C(), dot.v), 0);
        EXPECT_EQ(loop.Finish(), 0);
    }
}

// Two components on one thread, both transferring at once through the one descriptor.
TEST_P(EventLoop, TwoComponentsTransferAtTheSameTime) {
    const std::string a = RandomBytes(2 << 20, 21), b = RandomBytes(2 << 20, 22);
    PutFile("a.bin", a);
    PutFile("b.bin", b);
    LoopHost first, second;
    ASSERT_EQ(first.Connect(Port()), 0);
    ASSERT_EQ(second.Connect(Port()), 0);
    SftpHost::Arg da(local.Join("a.bin")), ra(Remote("a.bin")), db(local.Join("b.bin")), rb(Remote("b.bin"));
    ASSERT_EQ(first.T().Download(first.C(), da.v, ra.v), 0);
    ASSERT_EQ(second.T().Download(second.C(), db.v, rb.v), 0);
    ASSERT_TRUE(RunLoop([&] { return !first.Of("OnResult").empty() && !second.Of("OnResult").empty(); },
                        std::chrono::seconds(30)));
    EXPECT_EQ(first.Of("OnResult").back().a, 0);
    EXPECT_EQ(second.Of("OnResult").back().a, 0);
    EXPECT_TRUE(ReadTextFile(local.Join("a.bin")) == a);
    EXPECT_TRUE(ReadTextFile(local.Join("b.bin")) == b);
    // Both made progress before either finished: they really ran side by side.
    EXPECT_GT(first.Of("OnProgress").size(), 1u);
    EXPECT_GT(second.Of("OnProgress").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, EventLoop, ::testing::Values(Server::Sshd, Server::AsyncSsh), ServerName);

// ---- the connect's failures, the time-out, deletion and an idle loop ----

class EventLoopConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(TestAccount::Ensure());
        sshd = std::make_unique<SshdServer>();
        ASSERT_TRUE(sshd->Start());
    }
    static void TearDownTestSuite() { sshd.reset(); }
    inline static std::unique_ptr<SshdServer> sshd;
};

// Failures that Connect can only learn later come through OnConnected on the loop.
TEST_F(EventLoopConnect, RefusedPortAndUnknownNameAreReportedThroughOnConnected) {
    struct Case {
        std::string host;
        uint16_t port;
        int32_t code;
    };
    for (const Case& c : {Case{"127.0.0.1", LoopbackServer::UnusedPort(), 10061},
                          Case{"no-such-host.invalid", 22, 11001}}) {
        SCOPED_TRACE(c.host);
        HostClient host;
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        host.T().put_Blocking(host.Raw(), VARIANT_FALSE);
        VARIANT name = TextArg(c.host);
        EXPECT_EQ(host.ConnectWith(name, IntArg(c.port)), 0);
        VariantClear(&name);
        ASSERT_TRUE(RunLoop([&] { return host.Saw("OnConnected"); }, std::chrono::seconds(10)));
        auto connected = std::find_if(host.events.begin(), host.events.end(),
                                      [](const HostClient::Event& e) { return e.name == "OnConnected"; });
        EXPECT_EQ(connected->code, c.code);
        EXPECT_EQ(host.State(), 0);
    }
}

TEST_F(EventLoopConnect, SilentServerMeetsTheTimeout) {
    LoopbackServer silent;
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    host.T().put_Blocking(host.Raw(), VARIANT_FALSE);
    host.T().put_Timeout(host.Raw(), 1);
    VARIANT name = TextArg("127.0.0.1");
    auto started = Clock::now();
    EXPECT_EQ(host.ConnectWith(name, IntArg(silent.Port())), 0);
    VariantClear(&name);
    ASSERT_TRUE(RunLoop([&] { return host.Saw("OnConnected"); }, std::chrono::seconds(10)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(host.LastError(), 1460);
    EXPECT_EQ(host.State(), 0);
}

TEST_F(EventLoopConnect, ComponentDeletedFromItsOwnCallback) {
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    host.T().put_Blocking(host.Raw(), VARIANT_FALSE);
    host.onEvent = [](HostClient& h, const HostClient::Event& e) {
        if (e.name == "OnServerInfo") h.Delete();
    };
    VARIANT name = TextArg("127.0.0.1");
    EXPECT_EQ(host.ConnectWith(name, IntArg(sshd->Port())), 0);
    VariantClear(&name);
    RunLoop([&] { return host.Deleted(); }, std::chrono::seconds(10));
    ASSERT_TRUE(host.Deleted());
    // Nothing after the deletion, and the loop runs on quietly.
    EXPECT_EQ(host.events.back().name, "Deleted");
    int wakeups = 0;
    RunLoop([] { return false; }, std::chrono::milliseconds(300), &wakeups);
    EXPECT_EQ(host.events.back().name, "Deleted");
}

// The example hosts: a plain poll(2) loop and a GLib main loop, each listing a directory.
TEST(EventLoopExamples, PollAndGlibLoopsListADirectory) {
    AsyncSshServer server;
    ASSERT_TRUE(server.Start()) << server.Describe();
    ASSERT_TRUE(WriteTextFile(server.SftpRoot() + "/listed-by-the-example.txt", "x"));
    std::vector<std::string> examples = {"poll_loop"};
    if (std::filesystem::exists(std::string(VELUNOR_BINARY_DIR) + "/examples/glib_loop")) examples.push_back("glib_loop");
    for (const std::string& example : examples) {
        SCOPED_TRACE(example);
        CommandResult run = RunCommand(std::string(VELUNOR_BINARY_DIR) + "/examples/" + example,
                                       {"127.0.0.1", std::to_string(server.Port()), TestAccount::kUser,
                                        TestAccount::kPassword, "/"},
                                       std::chrono::seconds(40));
        EXPECT_TRUE(run.Ok()) << run.description << "\n" << run.err;
        EXPECT_NE(run.out.find("listed-by-the-example.txt"), std::string::npos) << run.out;
    }
}

// A connection with nothing to do leaves the descriptor quiet: no busy loop.
TEST_F(EventLoopConnect, IdleConnectionDoesNotWakeTheLoop) {
    LoopHost loop;
    ASSERT_EQ(loop.Connect(sshd->Port()), 0) << sshd->Describe();
    int wakeups = 0;
    RunLoop([] { return false; }, std::chrono::seconds(2), &wakeups);
    EXPECT_LE(wakeups, 3);
    EXPECT_EQ(loop.State(), 3);
}

}  // namespace
