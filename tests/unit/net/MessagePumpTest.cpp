/*
 * Tests the message pump. PollReceive probes a socket to tell whether it is still open, PumpOnce
 * takes one step for a CPumpTarget, and SFTP_PumpMessages delivers posted socket events and
 * timers. CTestTarget answers the pump's questions from plain fields and counts Disconnect calls.
 * CPumpedConnection records each OnReceive and OnSend and reads the socket itself. The fixture
 * gives a fresh connection the client end of a loopback pair and starts watching it. The peer
 * helpers write to or close the server end and wait until the client socket is readable, so each
 * step finds a settled socket.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "net/CPumpTarget.h"
#include "net/CSshConnection.h"
#include "net/MessagePump.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"
#include "support/LoopbackServer.h"
#include "velunor/sftp.h"

namespace velunor {
namespace {

// Declared ahead so CTestTarget can own one through unique_ptr before its class is complete.
class CPumpedConnection;

// A component as far as the pump sees one.
class CTestTarget : public CPumpTarget {
public:
    int32_t PendingEvents() const override { return pendingEvents; }
    bool Blocking() const override { return blocking; }
    int32_t ConnectionState() const override { return state; }
    int32_t ProxyType() const override { return proxyType; }
    CSshConnection* Connection() override;
    std::mutex& SocketLock() override { return lock; }
    void Disconnect() override { ++disconnects; }

    int32_t pendingEvents = 0;
    bool blocking = true;
    int32_t state = 3;
    int32_t proxyType = 0;
    int disconnects = 0;
    std::mutex lock;
    std::unique_ptr<CPumpedConnection> connection;
};

class CPumpedConnection : public CSshConnection {
public:
    explicit CPumpedConnection(CTestTarget* owner) : CSshConnection(nullptr, 32768), target(owner) {}
    void OnReceive(int32_t error) override {
        receives.push_back(error);
        char buffer[256];
        // Reads at most 256 bytes per event and keeps them in received.
        int32_t n = platform::Recv(socketHandle, buffer, sizeof buffer, 0);
        if (n > 0) received.append(buffer, size_t(n));
        // This destroys the object that is running the handler, so no member may be touched after
        // this line.
        if (destroyOnReceive) target->connection.reset();  // as a failed attempt does
    }
    void OnSend(int32_t error) override { sends.push_back(error); }
    void FlushSftpQueue() override {
        // Records the writable flag at each flush and empties sftpOut.
        flushedWhileWritable.push_back(writable);
        sftpOut.Clear();
    }
    CTestTarget* target;
    std::vector<int32_t> receives;
    std::vector<int32_t> sends;
    std::vector<bool> flushedWhileWritable;
    std::string received;
    bool destroyOnReceive = false;
};

// Defined only after CPumpedConnection is complete, because turning its pointer into a
// CSshConnection pointer needs the full class.
CSshConnection* CTestTarget::Connection() { return connection.get(); }

// Other messages of the thread, as a host window would get them.
std::vector<uint32_t> hostMessages;
platform::LRESULT HostWindow(platform::HWND, uint32_t message, platform::WPARAM, platform::LPARAM) {
    hostMessages.push_back(message);
    return 0;
}

class MessagePumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostMessages.clear();
        // The host window is created before watching starts, so messages the tests post to it have
        // somewhere to go.
        host = platform::CreateWindow(&HostWindow);
        target.connection = std::make_unique<CPumpedConnection>(&target);
        target.connection->socketHandle = pair.ReleaseClient();
        target.connection->StartWatching();
    }
    void TearDown() override {
        // The connection is destroyed before the window. The drain loop then empties the queue of
        // anything the test left posted.
        target.connection.reset();
        platform::DestroyWindow(host);
        while (SFTP_PumpMessages(0) != 0) {
        }
    }
    CPumpedConnection& Connection() { return *target.connection; }
    platform::SOCKET Socket() { return target.connection->socketHandle; }
    void PeerSends(const char* text) {
        ASSERT_EQ(::send(pair.server, text, strlen(text), 0), ssize_t(strlen(text)));
        // Returns only once the data is readable, so the next probe or step cannot miss it.
        ASSERT_EQ(platform::WaitSocketReadable(Socket(), 2'000'000), 1);
    }
    void PeerCloses() {
        ::close(pair.server);
        // Marks the server end as gone once it is closed here.
        pair.server = -1;
        ASSERT_EQ(platform::WaitSocketReadable(Socket(), 2'000'000), 1);
    }

    test::LoopbackPair pair;
    CTestTarget target;
    platform::HWND host = nullptr;
};

// The probe leaves the socket in the mode the connection runs in (blocking here).
TEST_F(MessagePumpTest, ProbeTellsClosedIdleAndPendingApartAndLeavesTheConnectionsMode) {
    platform::SetSocketNonBlocking(Socket(), true);
    // With target.blocking true, each probe leaves the socket blocking, even though it was made
    // non-blocking just before.
    EXPECT_EQ(PollReceive(target), 1);
    EXPECT_FALSE(platform::IsSocketNonBlocking(Socket()));

    PeerSends("data");
    platform::SetSocketNonBlocking(Socket(), true);
    EXPECT_EQ(PollReceive(target), 1);
    EXPECT_FALSE(platform::IsSocketNonBlocking(Socket()));
    char buffer[8] = {};
    // The probe did not consume the pending data: all four bytes are still there to read.
    EXPECT_EQ(platform::Recv(Socket(), buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "data");

    PeerCloses();
    EXPECT_EQ(PollReceive(target), 0);
    EXPECT_FALSE(platform::IsSocketNonBlocking(Socket()));
}

TEST_F(MessagePumpTest, ProbeWithoutAUsableSocketIsDead) {
    std::mutex lock;
    // A zero socket, the invalid socket, an already closed handle, and a target with no connection
    // all probe as closed.
    EXPECT_EQ(PollReceive(0, lock, false), 0);
    EXPECT_EQ(PollReceive(platform::InvalidSocket, lock, false), 0);
    platform::SOCKET closed = platform::CreateTcpSocket();
    platform::CloseSocket(closed);
    EXPECT_EQ(PollReceive(closed, lock, false), 0);
    target.connection.reset();
    EXPECT_EQ(PollReceive(target), 0);
}

// Without Blocking an idle socket is left alone and the step sleeps until a message comes.
TEST_F(MessagePumpTest, NonBlockingStepWaitsForAMessageAndLeavesAnIdleSocketAlone) {
    target.blocking = false;
    platform::SetSocketNonBlocking(Socket(), true);
    platform::HWND window = host;
    // The message arrives after 30, so the step must sleep until it comes rather than return at
    // once. It delivers that one message and calls neither socket handler.
    std::thread poster([window] {
        platform::Sleep(30);
        platform::PostMessage(window, 1000, 0, 0);
    });
    PumpOnce(target);
    poster.join();
    EXPECT_EQ(hostMessages, (std::vector<uint32_t>{1000}));
    EXPECT_TRUE(Connection().receives.empty());
    EXPECT_TRUE(Connection().sends.empty());
}

TEST_F(MessagePumpTest, BlockingStepHandsReadableDataToOnReceive) {
    PeerSends("hello");
    PumpOnce(target);
    EXPECT_EQ(Connection().receives, (std::vector<int32_t>{0}));
    EXPECT_EQ(Connection().received, "hello");
    EXPECT_EQ(target.disconnects, 0);
}

// A closed connection is readable: the handler finds the end of the stream and acts on it; the
// step itself probes nothing and disconnects nothing.
TEST_F(MessagePumpTest, BlockingStepHandsAClosedConnectionToOnReceive) {
    PeerCloses();
    PumpOnce(target);
    EXPECT_EQ(Connection().receives, (std::vector<int32_t>{0}));
    EXPECT_EQ(Connection().received, "");
    EXPECT_EQ(target.disconnects, 0);
}

TEST_F(MessagePumpTest, PendingEventBitsStopTheStepBeforeAnything) {
    // A nonzero pendingEvents makes the step return before it reads the socket or delivers the
    // posted message.
    target.pendingEvents = 0x10;
    PeerSends("x");
    platform::PostMessage(host, 1000, 0, 0);
    PumpOnce(target);
    EXPECT_TRUE(Connection().receives.empty());
    EXPECT_TRUE(hostMessages.empty());
}

// Waiting output makes the step wait for the socket to take it, then hand it to OnSend.
TEST_F(MessagePumpTest, BlockingStepCallsOnSendWhenOutputWaits) {
    Connection().sftpOut.Append("abc", 3);
    PumpOnce(target);
    EXPECT_EQ(Connection().sends, (std::vector<int32_t>{0}));
    EXPECT_TRUE(Connection().receives.empty());
}

// Without Blocking the socket's readiness becomes one read event per readiness, not a stream of
// them: the next one comes only after the first was handled.
TEST_F(MessagePumpTest, NonBlockingReadinessBecomesOneReadEventAtATime) {
    target.blocking = false;
    PeerSends("abc");
    // A wait of up to 1000 handles exactly one event. The following call, with no wait, finds
    // nothing more.
    EXPECT_EQ(SFTP_PumpMessages(1000), 1);
    EXPECT_EQ(Connection().receives, (std::vector<int32_t>{0}));
    EXPECT_EQ(Connection().received, "abc");
    EXPECT_EQ(SFTP_PumpMessages(0), 0) << "nothing more to read, nothing posted";
}

TEST_F(MessagePumpTest, HandlerThatDestroysTheConnectionIsNotTouchedAfterwards) {
    // A proxy attempt still under way, whose read handler destroys the connection as a failed
    // attempt does. The step must return without touching the freed object.
    target.state = 1;
    target.proxyType = 1;
    Connection().proxyType = 1;
    Connection().proxyState = 1;
    Connection().destroyOnReceive = true;
    PeerSends("reply");
    PumpOnce(target);
    EXPECT_EQ(target.connection, nullptr);
}

TEST_F(MessagePumpTest, StepDeliversAllSocketMessagesButOneOther) {
    target.blocking = false;
    platform::PostMessage(host, 1000, 0, 0);
    platform::PostMessage(host, 1001, 0, 0);
    for (int i = 0; i < 3; ++i) Connection().PostSocketEvent(SocketEvent::Write);
    // The clock is pinned and then moved forward by 1000, so timer 7 with its interval of 1 is due
    // at the next step without any real waiting.
    platform::PinMonotonicMs(platform::MonotonicMs());
    Connection().SetTimer(1, 7);
    platform::AdvancePinnedMs(1000);
    PumpOnce(target);
    // All three posted write events are handled in a single step.
    EXPECT_EQ(Connection().sends.size(), 3u);
    // The due timer goes before the host's messages, and only one of them per step.
    EXPECT_TRUE(hostMessages.empty());
    PumpOnce(target);
    // The second step delivers only 1000, not 1001: one host message per step.
    EXPECT_EQ(hostMessages, (std::vector<uint32_t>{1000}));
    // The clock is unpinned and the timer killed, so neither carries over into later tests.
    platform::UnpinMonotonicMs();
    Connection().KillTimer(7);
}

}  // namespace
}  // namespace velunor
