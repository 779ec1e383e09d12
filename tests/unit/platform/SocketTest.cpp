/*
 * Tests the socket layer that presents POSIX sockets with Windows Sockets style results. It checks
 * that errno values map to WSA codes, and that timeouts and non-blocking reads report different
 * codes. It also checks that peeking leaves data in place, that a send to a closed peer fails
 * without a SIGPIPE, that new TCP sockets have Nagle's delay off, and that closed or bogus handles
 * are refused. Address parsing, formatting and lookup are covered too, including lookups through a
 * resolver the test swaps in. Connected pairs and listening servers come from the loopback test
 * support, and every call is checked by its return value and by GetLastSocketError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Sockets.h"
#include "support/LoopbackServer.h"

namespace velunor::platform {
namespace {

// One table row: the name also becomes the name of the parameterized test instance.
struct ErrnoCase {
    const char* name;
    int errnoValue;
    int32_t code;
};

// The published table, one row per errno, plus an errno it does not list.
const ErrnoCase kErrnoCases[] = {
    {"EINTR", EINTR, 10004},
    {"EBADF", EBADF, 10038},
    {"ENOTSOCK", ENOTSOCK, 10038},
    {"EACCES", EACCES, 10013},
    {"EFAULT", EFAULT, 10014},
    {"EINVAL", EINVAL, 10022},
    {"EMFILE", EMFILE, 10024},
    {"EWOULDBLOCK", EWOULDBLOCK, 10035},
    {"EAGAIN", EAGAIN, 10035},
    {"EINPROGRESS", EINPROGRESS, 10035},
    {"EALREADY", EALREADY, 10037},
    {"EMSGSIZE", EMSGSIZE, 10040},
    {"EOPNOTSUPP", EOPNOTSUPP, 10045},
    {"EAFNOSUPPORT", EAFNOSUPPORT, 10047},
    {"EADDRINUSE", EADDRINUSE, 10048},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
    {"ENETDOWN", ENETDOWN, 10050},
    {"ENETUNREACH", ENETUNREACH, 10051},
    {"ENETRESET", ENETRESET, 10052},
    {"ECONNABORTED", ECONNABORTED, 10053},
    {"ECONNRESET", ECONNRESET, 10054},
    {"ENOBUFS", ENOBUFS, 10055},
    {"EISCONN", EISCONN, 10056},
    {"ENOTCONN", ENOTCONN, 10057},
    {"EPIPE", EPIPE, 10058},
    {"ESHUTDOWN", ESHUTDOWN, 10058},
    {"ETIMEDOUT", ETIMEDOUT, 10060},
    {"ECONNREFUSED", ECONNREFUSED, 10061},
    {"EHOSTDOWN", EHOSTDOWN, 10064},
    {"EHOSTUNREACH", EHOSTUNREACH, 10065},
    {"ENOENT", ENOENT, 10022},
    {"ENOSPC", ENOSPC, 10022},
};

class SocketErrorTable : public ::testing::TestWithParam<ErrnoCase> {};

// Runs once per row, so each errno's mapping passes or fails on its own; the last two rows check
// that errno values not in the table fall back to 10022.
TEST_P(SocketErrorTable, MapsErrnoToTheWindowsSocketsCode) {
    EXPECT_EQ(SocketErrorFromErrno(GetParam().errnoValue), GetParam().code);
}

// The name callback names each instance after its row, for example
// AllRows/SocketErrorTable.MapsErrnoToTheWindowsSocketsCode/EINTR.
INSTANTIATE_TEST_SUITE_P(AllRows, SocketErrorTable, ::testing::ValuesIn(kErrnoCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

// Nothing is ever sent. With a 50 ms receive timeout a blocking Recv fails with WsaTimedOut, and
// once the socket is non-blocking it fails at once with WsaWouldBlock. A negative timeout is
// refused with WsaInvalidArgument.
TEST(SocketTransfer, BlockingReceiveTimeoutIsTimedOutAndNonBlockingIsWouldBlock) {
    test::LoopbackPair pair;
    SOCKET s = pair.client;
    char byte = 0;
    ASSERT_EQ(SetReceiveTimeout(s, 50), 0);
    EXPECT_EQ(Recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(GetLastSocketError(), WsaTimedOut);

    ASSERT_EQ(SetSocketNonBlocking(s, true), 0);
    EXPECT_TRUE(IsSocketNonBlocking(s));
    EXPECT_EQ(Recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(GetLastSocketError(), WsaWouldBlock);
    EXPECT_EQ(SetReceiveTimeout(s, -1), -1);
    EXPECT_EQ(GetLastSocketError(), WsaInvalidArgument);
}

TEST(SocketTransfer, BlockingSendTimeoutIsTimedOut) {
    test::LoopbackPair pair;
    SOCKET s = pair.client;
    // Shrinking both sides' buffers lets a few 64 KiB sends fill them. The loop stops at the first
    // failure or after 1000 sends.
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(SetSendTimeout(s, 50), 0);
    std::string block(65536, 'x');
    int32_t result = 0;
    // The peer never reads, so the buffers fill and a send runs out its time.
    for (int i = 0; i < 1000 && result >= 0; ++i) result = Send(s, block.data(), int32_t(block.size()), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(GetLastSocketError(), WsaTimedOut);
}

TEST(SocketTransfer, PeekLeavesDataAndSendToAClosedPeerRaisesNoSignal) {
    test::LoopbackPair pair;
    SOCKET s = pair.client;
    ASSERT_EQ(::send(pair.server, "abc", 3, 0), 3);
    ASSERT_EQ(WaitSocketReadable(s, 2'000'000), 1);
    char got[4] = {};
    // RecvPeek leaves the byte in place, so the following 3-byte read still starts at "a".
    EXPECT_EQ(Recv(s, got, 1, RecvPeek), 1);
    EXPECT_EQ(Recv(s, got, 3, 0), 3);
    EXPECT_EQ(std::string(got, 3), "abc");

    ::close(pair.server);
    // Marks the server end as already closed.
    pair.server = -1;
    // The first send may still be accepted; the ones after the reset must fail, not kill us.
    void (*previous)(int) = std::signal(SIGPIPE, SIG_DFL);
    int32_t result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = Send(s, "x", 1, 0);
        // The wait gives the peer's reset time to arrive before the next attempt.
        if (result >= 0) WaitSocketReadable(s, 20'000);
    }
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(result, -1);
    int32_t code = GetLastSocketError();
    // Either code passes: by the table, EPIPE maps to WsaShutdown and ECONNRESET to
    // WsaConnectionReset, and which one appears depends on how the send sees the closed peer.
    EXPECT_TRUE(code == WsaShutdown || code == WsaConnectionReset) << code;
}

TEST(SocketCreation, NewSocketsSendSmallPacketsAtOnce) {
    // Request and reply alternate on the connection; Nagle's delay would stall each round trip.
    velunor::platform::SOCKET s = velunor::platform::CreateTcpSocket();
    // Descriptors 0 to 2 are the standard streams, so a newly created socket is at least 3.
    ASSERT_GE(s, 3);
    int on = 0;
    socklen_t length = sizeof(on);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
    velunor::platform::CloseSocket(s);
}

// Descriptor 0 is not a socket, so Recv reports WsaBadHandle. InvalidSocket cannot be closed, and
// once a socket is closed a later wait on it is refused the same way.
TEST(SocketHandles, ClosedOrMissingSocketsAreRefused) {
    char byte = 0;
    EXPECT_EQ(Recv(0, &byte, 1, 0), -1);
    EXPECT_EQ(GetLastSocketError(), WsaBadHandle);
    EXPECT_EQ(CloseSocket(InvalidSocket), -1);
    SOCKET s = CreateTcpSocket();
    ASSERT_GT(s, 2);
    ASSERT_EQ(CloseSocket(s), 0);
    EXPECT_EQ(WaitSocketReadable(s, 0), -1);
    EXPECT_EQ(GetLastSocketError(), WsaBadHandle);
}

TEST(SocketNames, DottedAddressesAndLookups) {
    // The parsed address is in network byte order, hence htonl. Only numeric text is parsed:
    // "localhost", the empty string and null all give AddressNone.
    EXPECT_EQ(ParseDottedAddress("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(FormatDottedAddress(ParseDottedAddress("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(ParseDottedAddress("localhost"), AddressNone);
    EXPECT_EQ(ParseDottedAddress(""), AddressNone);
    EXPECT_EQ(ParseDottedAddress(nullptr), AddressNone);
    uint32_t address = 0;
    EXPECT_EQ(LookupHostIPv4("localhost", &address), 0);
    EXPECT_EQ(address, htonl(0x7F000001));
    // Clearing the error first shows that the failed lookup is what set it.
    SetLastSocketError(0);
    EXPECT_EQ(LookupHostIPv4("no-such-host.invalid", &address), WsaHostNotFound);
    EXPECT_EQ(GetLastSocketError(), WsaHostNotFound);
    EXPECT_FALSE(LocalHostName().empty());
}

// Brackets are accepted only as a matched pair around an IPv6 address. IPv4 in brackets, one-sided
// brackets and nine groups are all refused, and IPv4() of an IPv6 address is AddressNone.
TEST(SocketNames, NumericAddressesOfBothFamilies) {
    SocketAddress a;
    ASSERT_TRUE(ParseNumericAddress("127.0.0.1", &a));
    EXPECT_EQ(a.family, AddressFamily::IPv4);
    EXPECT_EQ(a.IPv4(), htonl(0x7F000001));
    for (const char* text : {"::1", "[::1]"}) {
        ASSERT_TRUE(ParseNumericAddress(text, &a)) << text;
        EXPECT_EQ(a.family, AddressFamily::IPv6);
        EXPECT_EQ(a.IPv4(), AddressNone);
        EXPECT_EQ(FormatAddress(a), "::1");
    }
    ASSERT_TRUE(ParseNumericAddress("fe80::1:2", &a));
    EXPECT_EQ(FormatAddress(a), "fe80::1:2");
    for (const char* text : {"localhost", "", "[::1", "::1]", "[127.0.0.1]", "1:2:3:4:5:6:7:8:9"})
        EXPECT_FALSE(ParseNumericAddress(text, &a)) << text;
    EXPECT_FALSE(ParseNumericAddress(nullptr, &a));
}

// Parses each text into an address. A parse failure is recorded as a test failure, but the default
// address is still appended.
std::vector<SocketAddress> Addresses(std::initializer_list<const char*> texts) {
    std::vector<SocketAddress> out;
    for (const char* t : texts) {
        SocketAddress a;
        EXPECT_TRUE(ParseNumericAddress(t, &a));
        out.push_back(a);
    }
    return out;
}

int32_t RepeatingResolver(const char* name, std::vector<SocketAddress>* addresses) {
    if (std::string(name) == "v6-first.test") *addresses = Addresses({"::1", "127.0.0.1", "::1", "127.0.0.2"});
    if (std::string(name) == "v6-only.test") *addresses = Addresses({"::1"});
    return addresses->empty() ? WsaHostNotFound : 0;
}

TEST(SocketNames, LookupKeepsTheResolversOrderWithoutRepeats) {
    SetResolver(&RepeatingResolver);
    std::vector<SocketAddress> found;
    EXPECT_EQ(LookupHost("v6-first.test", &found), 0);
    // The second "::1" is dropped, and the first-seen order is kept.
    EXPECT_EQ(found, Addresses({"::1", "127.0.0.1", "127.0.0.2"}));
    // The IPv4 lookup takes the first IPv4 address, past any IPv6 one.
    uint32_t v4 = 0;
    EXPECT_EQ(LookupHostIPv4("v6-first.test", &v4), 0);
    EXPECT_EQ(v4, htonl(0x7F000001));
    SetLastSocketError(0);
    EXPECT_EQ(LookupHostIPv4("v6-only.test", &v4), WsaHostNotFound);
    EXPECT_EQ(GetLastSocketError(), WsaHostNotFound);
    // found held three addresses before this call, so a failed lookup must leave it empty.
    EXPECT_EQ(LookupHost("unknown.test", &found), WsaHostNotFound);
    EXPECT_TRUE(found.empty());
    // Removes the test resolver so later lookups do not reach it.
    SetResolver(nullptr);
}

// Connects to an IPv6 loopback server through a numeric "::1" address, which the server then
// accepts.
TEST(SocketConnect, IPv6SocketsConnectToIPv6Addresses) {
    test::LoopbackServer server(test::LoopbackServer::Family::IPv6);
    SOCKET s = CreateTcpSocket(AddressFamily::IPv6);
    ASSERT_GT(s, 2);
    SocketAddress a;
    ASSERT_TRUE(ParseNumericAddress("::1", &a));
    EXPECT_EQ(ConnectAddress(s, a, server.Port()), 0);
    EXPECT_TRUE(server.Accept());
    CloseSocket(s);
    // A socket of the other family cannot reach it.
    s = CreateTcpSocket(AddressFamily::IPv4);
    // An IPv4 socket aimed at ::1 fails with some nonzero error.
    EXPECT_EQ(ConnectAddress(s, a, server.Port()), -1);
    EXPECT_NE(GetLastSocketError(), 0);
    CloseSocket(s);
}

}  // namespace
}  // namespace velunor::platform
