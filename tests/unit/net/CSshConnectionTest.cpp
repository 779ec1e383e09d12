/*
 * Tests CSshConnection's connect path and its handling of proxies against loopback servers. Names
 * are looked up through a resolver the fixture installs: one that counts lookups, or, in the
 * address tests, a fixed list. The proxy handshake is driven by calling OnSend and OnReceive
 * directly, as the pump would. CTestConnection captures what would be passed on as
 * ReportConnectFinished and ReportClosed, so each test can check which notifications became a
 * finished connect, which became a close, and which were dropped. TearDown removes the resolver
 * and drains posted messages, so no test's events reach the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "net/CSshConnection.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"
#include "support/LoopbackServer.h"
#include "velunor/sftp.h"

namespace velunor {
namespace {

using namespace std::string_literals;

std::atomic<int> lookups{0};
// Counts each lookup and then asks the system resolver. This lets tests prove that a dotted
// address needs no lookup at all.
int32_t CountingResolver(const char* name, std::vector<platform::SocketAddress>* addresses) {
    ++lookups;
    return platform::SystemResolve(name, addresses);
}

// Sees what the connection hands on to the engine's reports.
class CTestConnection : public CSshConnection {
public:
    CTestConnection() : CSshConnection(nullptr, 32768) {}
    void ReportConnectFinished(int32_t code) override { finished.push_back(code); }
    void ReportClosed(int32_t error) override { closed.push_back(error); }
    std::vector<int32_t> finished;
    std::vector<int32_t> closed;
};

class CSshConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is reset and the resolver installed in each test's SetUp, so every count
        // covers one test only.
        lookups = 0;
        platform::SetResolver(&CountingResolver);
    }
    void TearDown() override {
        platform::SetResolver(nullptr);
        // SFTP_PumpMessages returns nonzero while it still handles something; the loop ends at the
        // first call that finds nothing to do.
        while (SFTP_PumpMessages(0) != 0) {
        }
    }

    // The component's socket steps: fresh socket, time-outs, non-blocking, connect, and the
    // bounded wait for a connect under way. Returns 0 or the attempt's error code.
    static int32_t ConnectLikeTheComponent(CTestConnection& c, const char* host, int32_t port) {
        if (!c.CreateSocket()) return platform::GetLastSocketError();
        EXPECT_EQ(c.SetTimeouts(60000, 60000), 0);
        EXPECT_TRUE(c.SetNonBlocking(1));
        // A return of 0 means the connect completed at once. WsaWouldBlock means it is under way
        // and is waited for, up to the bound of 5000. Any other error is returned as the attempt's
        // result.
        if (c.Connect(host, port) == 0) return 0;
        if (c.connectError != platform::WsaWouldBlock) return c.connectError;
        return c.WaitForConnect(5000);
    }

    test::LoopbackServer server;
    CTestConnection connection;
};

TEST_F(CSshConnectionTest, DottedAddressConnectsWithoutAnyLookup) {
    EXPECT_EQ(ConnectLikeTheComponent(connection, "127.0.0.1", server.Port()), 0);
    EXPECT_TRUE(server.Accept());
    // No lookup at all, not even one that simply returns the parsed address.
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_EQ(connection.targetHost.ToUtf8(), "127.0.0.1");
    EXPECT_EQ(connection.targetPort, server.Port());
    EXPECT_EQ(connection.nonBlocking, 1);
}

TEST_F(CSshConnectionTest, HostNameIsLookedUpOnce) {
    EXPECT_EQ(ConnectLikeTheComponent(connection, "localhost", server.Port()), 0);
    EXPECT_TRUE(server.Accept());
    EXPECT_EQ(lookups.load(), 1);
}

TEST_F(CSshConnectionTest, PortAboveTheSixteenBitRangeIsCut) {
    // The port keeps only its low 16 bits, so adding 0x30000 changes nothing. For example, 0x30000
    // + 40000 connects to port 40000.
    EXPECT_EQ(ConnectLikeTheComponent(connection, "127.0.0.1", 0x30000 + server.Port()), 0);
    EXPECT_EQ(connection.targetPort, server.Port());
    EXPECT_TRUE(server.Accept());
}

TEST_F(CSshConnectionTest, ClosedPortIsRefused) {
    EXPECT_EQ(ConnectLikeTheComponent(connection, "127.0.0.1", test::LoopbackServer::UnusedPort()),
              platform::WsaConnectionRefused);
}

TEST_F(CSshConnectionTest, UnresolvableNameIsHostNotFound) {
    EXPECT_EQ(ConnectLikeTheComponent(connection, "no-such-host.invalid", server.Port()),
              platform::WsaHostNotFound);
    EXPECT_EQ(connection.connectError, platform::WsaHostNotFound);
}

TEST_F(CSshConnectionTest, ConnectWithoutASocketFailsWithBadHandle) {
    // Connect before CreateSocket fails with -1 and records WsaBadHandle instead of trying any
    // address.
    EXPECT_EQ(connection.Connect("127.0.0.1", server.Port()), -1);
    EXPECT_EQ(connection.connectError, platform::WsaBadHandle);
}

// Proxy types are given as raw numbers. Cases that give no user or password leave them empty.
struct ProxyFailure {
    const char* name;
    int32_t type;
    const char* proxyHost;
    std::string target;
    int32_t code;
    std::string user = "";
    std::string password = "";
};

const ProxyFailure kProxyFailures[] = {
    {"Socks4WithoutProxyHost", 1, "", "127.0.0.1", platform::WsaInvalidArgument},
    {"HttpWithoutProxyHost", 3, "", "127.0.0.1", platform::WsaInvalidArgument},
    {"RelayWithoutProxyHost", 4, "", "127.0.0.1", platform::WsaInvalidArgument},
    {"Socks4UnresolvableTarget", 1, "127.0.0.1", "no-such-host.invalid", platform::WsaHostNotFound},
    // SOCKS4 has room for an IPv4 address only.
    {"Socks4IPv6Target", 1, "127.0.0.1", "::1", platform::WsaHostNotFound},
    {"UnknownProxyType", 9, "127.0.0.1", "127.0.0.1", platform::WsaInvalidArgument},
    {"Socks5TargetNameTooLong", 2, "127.0.0.1", std::string(256, 'n'), platform::WsaNameTooLong},
    {"Socks4aTargetNameTooLong", 5, "127.0.0.1", std::string(256, 'n'), platform::WsaNameTooLong},
    {"HttpTargetNameTooLong", 3, "127.0.0.1", std::string(256, 'n'), platform::WsaNameTooLong},
    {"Socks5UserNameTooLong", 2, "127.0.0.1", "127.0.0.1", 30041, std::string(256, 'u'), "p"},
    {"Socks5PasswordTooLong", 2, "127.0.0.1", "127.0.0.1", 30041, "u", std::string(256, 'p')},
    {"Socks4UserIdTooLong", 1, "127.0.0.1", "127.0.0.1", 30041, std::string(256, 'u')},
};

class CSshConnectionProxyFailure : public ::testing::TestWithParam<ProxyFailure> {};

// Every case must fail inside Connect itself, before any connection to the proxy is made. The
// proxy sees nothing within 50, and proxyState stays 0.
TEST_P(CSshConnectionProxyFailure, RecordsARealErrorAndConnectsNothing) {
    test::LoopbackServer proxy;
    CTestConnection c;
    ASSERT_TRUE(c.CreateSocket());
    c.proxyType = GetParam().type;
    c.proxyHost = CWideString(GetParam().proxyHost);
    c.proxyPort = proxy.Port();
    c.proxyUsername = CWideString(GetParam().user.c_str());
    c.proxyPassword = CWideString(GetParam().password.c_str());
    EXPECT_EQ(c.Connect(GetParam().target.c_str(), 22), -1);
    EXPECT_EQ(c.connectError, GetParam().code);
    EXPECT_EQ(c.proxyState, 0);
    EXPECT_FALSE(proxy.Accept(50));
}

INSTANTIATE_TEST_SUITE_P(Cases, CSshConnectionProxyFailure, ::testing::ValuesIn(kProxyFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CSshConnectionTest, RelayConnectsToTheProxyAndReportsLikeADirectLink) {
    connection.proxyType = CSshConnection::ProxyRelay;
    connection.proxyHost = CWideString("127.0.0.1");
    connection.proxyPort = server.Port();
    // The target name cannot be resolved, yet the connect succeeds: only the proxy host is
    // contacted, and the target name is never looked up.
    EXPECT_EQ(ConnectLikeTheComponent(connection, "no-such-host.invalid", 22), 0);
    EXPECT_TRUE(server.Accept());
    EXPECT_EQ(connection.proxyState, 1);
    EXPECT_EQ(connection.targetPort, 22);
    // For a relay the connect notification makes the link connected and clears awaitingConnect. A
    // later close is reported as a close and sets awaitingConnect back to 1.
    connection.OnConnect(0);
    EXPECT_TRUE(connection.connected);
    EXPECT_EQ(connection.awaitingConnect, 0);
    connection.OnClose(0);
    EXPECT_EQ(connection.closed, (std::vector<int32_t>{0}));
    EXPECT_EQ(connection.awaitingConnect, 1);
}

TEST_F(CSshConnectionTest, ConnectNotificationsByProxyKind) {
    // Direct: a failure goes to the engine, which reports it; later notifications are ignored
    // once the attempt is no longer awaited.
    CTestConnection direct;
    direct.OnConnect(10061);
    EXPECT_EQ(direct.finished, (std::vector<int32_t>{10061}));
    direct.OnConnect(0);
    EXPECT_TRUE(direct.connected);
    direct.OnConnect(10061);
    EXPECT_EQ(direct.finished.size(), 1u);

    // A negotiating proxy: success is not the engine's connection yet, failure is.
    CTestConnection socks;
    socks.proxyType = CSshConnection::ProxySocks5;
    socks.OnConnect(0);
    EXPECT_FALSE(socks.connected);
    EXPECT_TRUE(socks.finished.empty());
    // The flag is set again by hand so that the failure below counts as one for an awaited
    // attempt.
    socks.awaitingConnect = 1;
    socks.OnConnect(10060);
    EXPECT_EQ(socks.finished, (std::vector<int32_t>{10060}));

    // Closing before the tunnel stands is a failed connect, afterwards a close.
    CTestConnection http;
    http.proxyType = CSshConnection::ProxyHttp;
    // proxyState 1 means the handshake is still under way, so the close is reported as a failed
    // connect with 30040 rather than as a close.
    http.proxyState = 1;
    http.OnClose(0);
    EXPECT_EQ(http.finished, (std::vector<int32_t>{30040}));
    EXPECT_TRUE(http.closed.empty());
    http.proxyState = CSshConnection::ProxyTunnelReady;
    http.OnClose(10054);
    EXPECT_EQ(http.closed, (std::vector<int32_t>{10054}));
}

TEST_F(CSshConnectionTest, ReceiveHandsOutLeftoverBeforeTheSocket) {
    ASSERT_EQ(ConnectLikeTheComponent(connection, "127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send("SOCKET"));
    // leftover is filled after the socket data is already on its way, so the test can see which of
    // the two Receive serves first.
    connection.leftover.Append("0123456789", 10);

    char buffer[16] = {};
    EXPECT_EQ(connection.Receive(buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(connection.leftover.Length(), 6u);
    platform::MSG m;
    ASSERT_TRUE(platform::PeekMessage(&m, connection.OwnWindow(), 0, 0, platform::PM_REMOVE));
    // Serving from leftover posts exactly one message, number 1355 with lParam 1, to the
    // connection's own window. The check that follows shows nothing else is queued on the thread.
    EXPECT_EQ(m.message, 1355u);
    EXPECT_EQ(m.lParam, 1);
    EXPECT_FALSE(platform::PeekMessage(&m, nullptr, 0, 0, platform::PM_NOREMOVE));

    // The next read still comes from leftover, although the socket has data.
    EXPECT_EQ(connection.Receive(buffer, 16, 0), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // The read that empties leftover posts the same message again.
    ASSERT_TRUE(platform::PeekMessage(&m, connection.OwnWindow(), 1355, 1355, platform::PM_REMOVE));

    ASSERT_EQ(platform::WaitSocketReadable(connection.socketHandle, 2'000'000), 1);
    // Only once leftover is empty does Receive read the socket. That read posts nothing.
    EXPECT_EQ(connection.Receive(buffer, 16, 0), 6);
    EXPECT_EQ(std::string(buffer, 6), "SOCKET");
    EXPECT_FALSE(platform::PeekMessage(&m, nullptr, 0, 0, platform::PM_NOREMOVE));
}

TEST_F(CSshConnectionTest, SendDataGoesToTheSocketBeforeTheChannelAndToChannelOutAfter) {
    ASSERT_EQ(ConnectLikeTheComponent(connection, "127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(server.Accept());
    const uint8_t line[] = "SSH-2.0-Velunor\n";
    // Before sessionState reaches ChannelReady, SendData writes straight to the socket.
    EXPECT_EQ(connection.SendData(line, 16, 0), 16);
    EXPECT_EQ(server.Receive(), "SSH-2.0-Velunor\n");

    connection.sessionState = CSshSession::ChannelReady;
    // Once the channel is ready the same call only appends to channelOut; the server receives
    // nothing within 50.
    EXPECT_EQ(connection.SendData(line, 16, 0), 16);
    EXPECT_EQ(connection.channelOut.Length(), 16u);
    EXPECT_EQ(server.Receive(50), "");

    // From the channel on, Receive gives banner text instead of socket bytes.
    char buffer[8] = {};
    // With no banner text, Receive returns -1 rather than reading the socket.
    EXPECT_EQ(connection.Receive(buffer, 8, 0), -1);
    connection.bannerText.Append("Welcome", 7);
    EXPECT_EQ(connection.Receive(buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "Welc");
}

// ---- proxy negotiation over a socket ----

// The test plays the proxy on a loopback socket; the connection is driven by its handlers as
// the pump would drive it.
class CSshConnectionProxyTest : public CSshConnectionTest {
protected:
    // The loopback server acts as the proxy. After the TCP connect the handshake has started but
    // nothing has been sent yet, so proxyState is 1.
    void ConnectThroughTestProxy(int32_t type, const char* target = "127.0.0.1") {
        connection.proxyType = type;
        connection.proxyHost = CWideString("127.0.0.1");
        connection.proxyPort = server.Port();
        ASSERT_EQ(ConnectLikeTheComponent(connection, target, 22), 0);
        ASSERT_TRUE(server.Accept());
        EXPECT_EQ(connection.proxyState, 1);
    }
    // One read event once the proxy's bytes have arrived.
    void ReadEvent() {
        // Waits until the proxy's bytes are readable, so OnReceive always finds them on the
        // socket.
        ASSERT_EQ(platform::WaitSocketReadable(connection.socketHandle, 2'000'000), 1);
        connection.OnReceive(0);
    }
};

TEST_F(CSshConnectionProxyTest, Socks5RepliesSplitOverManyReadsAreCompleted) {
    ConnectThroughTestProxy(CSshConnection::ProxySocks5);
    connection.OnSend(0);
    EXPECT_EQ(server.Receive(), "\x05\x05\x00\x01\x02\x03\x80"s);
    // A second write event must not repeat the greeting.
    connection.OnSend(0);

    ASSERT_TRUE(server.Send("\x05"s));
    ReadEvent();
    EXPECT_EQ(connection.proxyState, 1);
    ASSERT_TRUE(server.Send("\x00"s));
    ReadEvent();
    EXPECT_EQ(connection.proxyState, 3);
    EXPECT_EQ(server.Receive(), "\x05\x01\x00\x03\x09"s + "127.0.0.1" + "\x00\x16"s);

    // The bound address (a name) comes in three pieces, the server's first line right behind it.
    for (std::string piece : {"\x05\x00\x00"s, "\x03\x05proxy"s, "\x01\x02"s + "SSH-2.0-Peer\r\n"}) {
        ASSERT_TRUE(server.Send(piece));
        ReadEvent();
    }
    EXPECT_EQ(connection.proxyState, CSshConnection::ProxyTunnelReady);
    EXPECT_TRUE(connection.connected);
    EXPECT_TRUE(connection.finished.empty());
    // The reply was read to its last byte and no further: the line is still the socket's.
    EXPECT_EQ(connection.leftover.Length(), 0u);
    char line[32] = {};
    EXPECT_EQ(connection.Receive(line, sizeof line, 0), 14);
    EXPECT_EQ(std::string(line, 14), "SSH-2.0-Peer\r\n");
}

// Unlike SOCKS, the HTTP reply is read as a block, so the server's line that arrives with it is
// kept in leftover instead of staying in the socket.
TEST_F(CSshConnectionProxyTest, HttpReplyBlockHandsTheServersFirstBytesToTheEngine) {
    ConnectThroughTestProxy(CSshConnection::ProxyHttp, "server.example");
    connection.OnSend(0);
    EXPECT_EQ(server.Receive(), "CONNECT server.example:22 HTTP/1.0\r\nHost: server.example\r\n\r\n");
    ASSERT_TRUE(server.Send("HTTP/1.1 200 Connection established\r\nProxy-agent: test\r\n\r\nSSH-2.0-Peer\r\n"));
    ReadEvent();
    EXPECT_EQ(connection.proxyState, CSshConnection::ProxyTunnelReady);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(connection.leftover.Data()), connection.leftover.Length()),
              "SSH-2.0-Peer\r\n");
    // The server has said all it will say until it hears from us: the event that takes the line to
    // the engine is posted, and the engine answers with its own line.
    EXPECT_GE(SFTP_PumpMessages(0), 1);
    EXPECT_EQ(server.Receive(), "SSH-2.0-Velunor\n");
    EXPECT_EQ(connection.leftover.Length(), 0u);
    EXPECT_TRUE(connection.finished.empty());
}

TEST_F(CSshConnectionProxyTest, ProxyThatHangsUpBeforeItsReplyIsAClosedProxyForEveryKind) {
    // Types 1, 2, 3 and 5 all negotiate; 4, the relay, does not. The partial reply is a status
    // line without its blank line for HTTP, and a single zero byte for the others.
    for (int32_t type : {1, 2, 3, 5}) {
        for (bool partial : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (partial ? " after part of a reply" : ""));
            CTestConnection c;
            c.proxyType = type;
            c.proxyHost = CWideString("127.0.0.1");
            c.proxyPort = server.Port();
            ASSERT_EQ(ConnectLikeTheComponent(c, "127.0.0.1", 22), 0);
            ASSERT_TRUE(server.Accept());
            c.OnSend(0);
            EXPECT_NE(server.Receive(), "");
            if (partial) {
                ASSERT_TRUE(server.Send(type == 3 ? "HTTP/1.0 200 OK\r\n" : "\x00"s));
            }
            server.ClosePeer();
            // Up to three read events are allowed, since the partial bytes and the end of the
            // stream may surface in separate reads. The loop stops as soon as a connect result is
            // reported.
            for (int i = 0; i < 3 && c.finished.empty(); ++i) {
                ASSERT_EQ(platform::WaitSocketReadable(c.socketHandle, 2'000'000), 1);
                c.OnReceive(0);
            }
            // Whatever was received before the hang-up, the result is a single 30040, the socket
            // is closed and no close is reported.
            EXPECT_EQ(c.finished, (std::vector<int32_t>{30040}));
            EXPECT_EQ(c.socketHandle, platform::InvalidSocket);
            EXPECT_TRUE(c.closed.empty());
        }
    }
}

TEST_F(CSshConnectionProxyTest, RefusalClosesTheSocketAndReportsOnce) {
    ConnectThroughTestProxy(CSshConnection::ProxyHttp);
    connection.OnSend(0);
    server.Receive();
    ASSERT_TRUE(server.Send("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"));
    ReadEvent();
    // The refusal is reported once as a failed connect with 30041, and the socket is closed at the
    // same time.
    EXPECT_EQ(connection.finished, (std::vector<int32_t>{30041}));
    EXPECT_EQ(connection.socketHandle, platform::InvalidSocket);
    // Later events of the dead attempt change nothing.
    connection.OnReceive(0);
    connection.OnSend(0);
    connection.OnClose(0);
    EXPECT_EQ(connection.finished, (std::vector<int32_t>{30041}));
}

// ---- addresses of either family ----

std::vector<platform::SocketAddress> fakeAddresses;
// Hands out fakeAddresses in their listed order. An empty list gives WsaHostNotFound, so any
// lookup made while the list is empty fails the connect.
int32_t FixedResolver(const char*, std::vector<platform::SocketAddress>* addresses) {
    *addresses = fakeAddresses;
    return fakeAddresses.empty() ? platform::WsaHostNotFound : 0;
}

platform::SocketAddress Address(const char* text) {
    platform::SocketAddress a;
    EXPECT_TRUE(platform::ParseNumericAddress(text, &a)) << text;
    return a;
}

class CSshConnectionAddressTest : public CSshConnectionTest {
protected:
    // Replaces the base SetUp entirely: the lookup counter is not reset, and the fixed resolver is
    // installed instead of the counting one. TearDown clears the list and then lets the base
    // remove the resolver and drain messages.
    void SetUp() override { platform::SetResolver(&FixedResolver); }
    void TearDown() override {
        fakeAddresses.clear();
        CSshConnectionTest::TearDown();
    }
};

TEST_F(CSshConnectionAddressTest, IPv6LiteralConnectsOnAnIPv6Socket) {
    test::LoopbackServer v6(test::LoopbackServer::Family::IPv6);
    // fakeAddresses is empty here, so a lookup would fail; success shows the literal was used
    // without one.
    EXPECT_EQ(ConnectLikeTheComponent(connection, "::1", v6.Port()), 0);
    EXPECT_TRUE(v6.Accept());
    EXPECT_EQ(connection.SocketFamily(), platform::AddressFamily::IPv6);
    // The fresh socket kept the component's settings.
    EXPECT_EQ(connection.nonBlocking, 1);
    EXPECT_TRUE(platform::IsSocketNonBlocking(connection.socketHandle));
}

TEST_F(CSshConnectionAddressTest, AddressesAreTriedInTheResolversOrderUntilOneConnects) {
    // Only the IPv4 address listens; the IPv6 one, tried first, refuses.
    fakeAddresses = {Address("::1"), Address("127.0.0.1")};
    test::LoopbackServer v4;
    EXPECT_EQ(ConnectLikeTheComponent(connection, "two.test", v4.Port()), 0);
    EXPECT_TRUE(v4.Accept());
    EXPECT_EQ(connection.SocketFamily(), platform::AddressFamily::IPv4);

    // With the order turned round the first address connects and the second is never tried.
    test::LoopbackServer v6(test::LoopbackServer::Family::IPv6, v4.Port());
    fakeAddresses = {Address("::1"), Address("127.0.0.1")};
    CTestConnection other;
    EXPECT_EQ(ConnectLikeTheComponent(other, "two.test", v4.Port()), 0);
    EXPECT_TRUE(v6.Accept());
    // The IPv4 server sees no connection within 50.
    EXPECT_FALSE(v4.Accept(50));
    EXPECT_EQ(other.SocketFamily(), platform::AddressFamily::IPv6);
}

TEST_F(CSshConnectionAddressTest, EveryAddressRefusingGivesTheLastRefusal) {
    const uint16_t unused = test::LoopbackServer::UnusedPort();
    // No address listens on the unused port, so every attempt is refused and the connect ends with
    // a refusal.
    fakeAddresses = {Address("127.0.0.2"), Address("::1"), Address("127.0.0.1")};
    EXPECT_EQ(ConnectLikeTheComponent(connection, "three.test", unused), platform::WsaConnectionRefused);
}

TEST_F(CSshConnectionAddressTest, ProxyHostMayBeAnIPv6Literal) {
    test::LoopbackServer proxy(test::LoopbackServer::Family::IPv6);
    connection.proxyType = CSshConnection::ProxySocks5;
    connection.proxyHost = CWideString("::1");
    connection.proxyPort = proxy.Port();
    // Both the proxy host and the target are IPv6 literals. The greeting arriving at the proxy
    // shows the handshake runs over the IPv6 socket.
    EXPECT_EQ(ConnectLikeTheComponent(connection, "::1", 22), 0);
    ASSERT_TRUE(proxy.Accept());
    connection.OnSend(0);
    EXPECT_EQ(proxy.Receive(), "\x05\x05\x00\x01\x02\x03\x80"s);
}

}  // namespace
}  // namespace velunor
