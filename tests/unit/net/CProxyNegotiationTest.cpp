/*
 * Tests CProxyNegotiation, which builds a proxy request and then reads the proxy's reply until the
 * tunnel stands or the proxy refuses. Negotiate drives one run. Start queues the request, the
 * output is drained after every Feed, and the proxy's bytes are fed in pieces capped by ReadLimit
 * until the negotiation is Finished or Ready; whatever Feed did not consume is the rest left for
 * the SSH server. The request tests compare the exact bytes sent. The limit tests check that Start
 * refuses fields that cannot be carried, with a code and nothing queued. The reply tests check
 * that the end state, failure code and rest do not depend on how the reply is split.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/CProxyNegotiation.h"

namespace velunor {
namespace {

using namespace std::string_literals;

// Copies the queued bytes into a string and empties the buffer, so the next call returns only what
// was queued after this one.
std::string Taken(CByteBuffer& out) {
    std::string bytes(reinterpret_cast<const char*>(out.Data()), out.Length());
    out.Clear();
    return bytes;
}

ProxyRequest Request(int32_t type, std::string host = "server.example", std::string user = "",
                     std::string password = "", uint16_t port = 22) {
    ProxyRequest r;
    r.type = type;
    r.targetHost = std::move(host);
    r.targetPort = port;
    r.username = std::move(user);
    r.password = std::move(password);
    r.socks4Address = 0x0100007F;  // 127.0.0.1 in network order
    return r;
}

// What a negotiation sends and how it ends when the proxy's bytes arrive in pieces of `piece`
// bytes (0: all at once, without regard to ReadLimit).
struct Exchange {
    std::string sent;
    int32_t state = 0;
    int32_t failure = 0;
    std::string rest;  // the proxy's bytes the negotiation left for the SSH server
};

// Feed returns how many bytes it consumed, and offset advances by exactly that, so rest is
// precisely the part of proxyBytes the negotiation did not take.
Exchange Negotiate(const ProxyRequest& request, const std::string& proxyBytes, size_t piece) {
    CProxyNegotiation n;
    // The request is taken before any reply is fed, so sent always begins with what Start queued,
    // followed by anything queued in answer to the replies.
    EXPECT_EQ(n.Start(request), 0);
    Exchange run;
    run.sent = Taken(n.Output());
    size_t offset = 0;
    while (offset < proxyBytes.size() && !n.Finished()) {
        size_t count = proxyBytes.size() - offset;
        // With piece 3 and a ReadLimit of 2, only 2 bytes are offered; this way a negotiation is
        // never handed more than it asked for.
        if (piece != 0) count = std::min({count, piece, size_t(n.ReadLimit())});
        offset += n.Feed({reinterpret_cast<const uint8_t*>(proxyBytes.data()) + offset, count});
        run.sent += Taken(n.Output());
        // With piece 0 the loop ends after one Feed, so that single call must carry the reply
        // through all its stages for the piece-0 runs to end like the piecewise ones. Stopping at
        // Ready keeps the bytes behind the reply in rest.
        if (n.Ready() || piece == 0) break;
    }
    run.state = n.State();
    run.failure = n.FailureCode();
    run.rest = proxyBytes.substr(offset);
    return run;
}

// ---- requests ----

TEST(ProxyRequests, Socks4CarriesTheResolvedAddressAndTheUserId) {
    // Port 40000 is 0x9c40, sent high byte first. The user id ends in a NUL byte. No reply is fed,
    // so the state stays Started.
    Exchange run = Negotiate(Request(ProxySocks4, "ignored", "alice", "", 40000), "", 1);
    EXPECT_EQ(run.sent, "\x04\x01\x9c\x40\x7f\x00\x00\x01"s + "alice" + "\0"s);
    EXPECT_EQ(run.state, CProxyNegotiation::Started);
}

TEST(ProxyRequests, Socks4aCarriesTheNameBehindTheMarkerAddress) {
    Exchange run = Negotiate(Request(ProxySocks4a, "server.example", ""), "", 1);
    EXPECT_EQ(run.sent, "\x04\x01\x00\x16\x00\x00\x00\x01\0"s + "server.example" + "\0"s);
}

TEST(ProxyRequests, Socks5WithoutLoginSendsGreetingThenConnectByName) {
    // The connect request names the target with address type 3 and a length byte of 0x0e, which is
    // the 14 characters of "server.example". The proxy's bytes are the method choice followed by a
    // complete connect reply, so the run reaches TunnelReady.
    Exchange run = Negotiate(Request(ProxySocks5), "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x16"s, 1);
    EXPECT_EQ(run.sent, "\x05\x05\x00\x01\x02\x03\x80"s + "\x05\x01\x00\x03\x0e"s + "server.example" + "\x00\x16"s);
    EXPECT_EQ(run.state, CProxyNegotiation::TunnelReady);
}

TEST(ProxyRequests, Socks5OneCharacterLoginIsFiveBytes) {
    // The login is sent as version 1, length 1, 'u', length 1, 'p', which is five bytes. The proxy
    // accepts method 2 and the login, but no connect reply follows, so the run stops at
    // ConnectSent.
    Exchange run = Negotiate(Request(ProxySocks5, "h", "u", "p"), "\x05\x02\x01\x00"s, 1);
    EXPECT_EQ(run.sent, "\x05\x05\x00\x01\x02\x03\x80"s + "\x01\x01u\x01p"s + "\x05\x01\x00\x03\x01h\x00\x16"s);
    EXPECT_EQ(run.state, CProxyNegotiation::ConnectSent);
}

TEST(ProxyRequests, Socks5AsksForAnIPv6TargetByAddress) {
    // The bare and the bracketed literal both give address type 4 and the 16 bytes of ::1, which
    // are 15 zeros and a one. substr(7) skips the 7-byte greeting.
    for (const char* literal : {"::1", "[::1]"}) {
        Exchange run = Negotiate(Request(ProxySocks5, literal), "\x05\x00"s, 1);
        EXPECT_EQ(run.sent.substr(7), "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x16"s) << literal;
    }
}

TEST(ProxyRequests, HttpConnectWithoutCredentials) {
    // Start alone queues the whole CONNECT request; an HTTP request needs no reply before it is
    // complete.
    Exchange run = Negotiate(Request(ProxyHttp, "server.example", "", "", 40000), "", 1);
    EXPECT_EQ(run.sent, "CONNECT server.example:40000 HTTP/1.0\r\nHost: server.example\r\n\r\n");
}

TEST(ProxyRequests, HttpPutsAnIPv6TargetInBrackets) {
    Exchange run = Negotiate(Request(ProxyHttp, "::1"), "", 1);
    EXPECT_EQ(run.sent, "CONNECT [::1]:22 HTTP/1.0\r\nHost: [::1]\r\n\r\n");
}

// "someone" plus ':' plus 80 'p' makes the 88-byte pair. Its token is well over 70 characters,
// long enough that an encoder wrapping its output into lines would put a line break inside it.
TEST(ProxyRequests, HttpBasicTokenStaysOnOneLine) {
    const std::string user = "someone", password(80, 'p');
    Exchange run = Negotiate(Request(ProxyHttp, "h", user, password), "", 1);
    const std::string prefix = "CONNECT h:22 HTTP/1.0\r\nHost: h\r\nProxy-Authorization: Basic ";
    ASSERT_EQ(run.sent.substr(0, prefix.size()), prefix);
    // The token is everything between the fixed prefix and the closing CR LF CR LF, which are the
    // last 4 bytes.
    const std::string token = run.sent.substr(prefix.size(), run.sent.size() - prefix.size() - 4);
    EXPECT_EQ(run.sent.substr(run.sent.size() - 4), "\r\n\r\n");
    EXPECT_GT(token.size(), 70u);
    EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);
    // Base64 decoding never yields more bytes than it reads, so a buffer the size of the token is
    // large enough.
    std::vector<unsigned char> decoded(token.size());
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(token.data()), int(token.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts the padding's zero bytes; the pair is 88 bytes, one '=' of padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data()), size_t(n)).substr(0, 88), user + ":" + password);
    EXPECT_EQ(token.back(), '=');
}

// ---- what cannot be carried is refused before anything is sent ----

struct LimitCase {
    const char* name;
    ProxyRequest request;
    int32_t code;
};

class ProxyRequestLimits : public ::testing::TestWithParam<LimitCase> {};

// A refusal must leave both the output buffer empty and the state Idle; an accepted request must
// have queued something.
TEST_P(ProxyRequestLimits, RefusesOrAcceptsWithNothingQueuedOnRefusal) {
    CProxyNegotiation n;
    EXPECT_EQ(n.Start(GetParam().request), GetParam().code);
    if (GetParam().code != 0) {
        EXPECT_EQ(n.Output().Length(), 0u);
        EXPECT_EQ(n.State(), CProxyNegotiation::Idle);
    } else {
        EXPECT_GT(n.Output().Length(), 0u);
    }
}

// 255 is the largest length a single length byte can hold, and 256 is the first that cannot. The
// table pairs the two sizes for each field of each protocol.
const std::string k255(255, 'n'), k256(256, 'n');
const LimitCase kLimits[] = {
    {"Socks5NameOf255", Request(ProxySocks5, k255), 0},
    {"Socks5NameOf256", Request(ProxySocks5, k256), 10063},
    {"Socks5UserOf256", Request(ProxySocks5, "h", k256, "p"), 30041},
    {"Socks5PasswordOf256", Request(ProxySocks5, "h", "u", k256), 30041},
    {"Socks5LoginOf255Each", Request(ProxySocks5, "h", k255, k255), 0},
    {"Socks4UserIdOf256", Request(ProxySocks4, "h", k256), 30041},
    {"Socks4aNameOf256", Request(ProxySocks4a, k256), 10063},
    {"Socks4aNameAndUserOf255", Request(ProxySocks4a, k255, k255), 0},
    {"HttpNameOf256", Request(ProxyHttp, k256), 10063},
    {"HttpLongPasswordFits", Request(ProxyHttp, "h", "u", std::string(4000, 'p')), 0},
    {"HttpLoginBeyondOneHeader", Request(ProxyHttp, "h", "u", std::string(7000, 'p')), 30041},
    {"RelayNegotiatesNothing", Request(ProxyRelay), 10022},
    {"NoProxy", Request(ProxyNone), 10022},
};

// Each case's name becomes the parameterised test's name.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyRequestLimits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- replies ----

struct ReplyCase {
    const char* name;
    ProxyRequest request;
    std::string proxyBytes;
    int32_t state;
    int32_t failure;
    std::string rest;
};

// kIdent stands for the SSH server's first line. It is placed behind the granted replies so the
// tests can see it come back untouched in rest.
const std::string kIdent = "SSH-2.0-OpenSSH_9.2\r\n";
const std::string kGreetingNone = "\x05\x00"s;
const std::string kBoundIPv4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40"s;
// The name length byte 0x0d is the 13 characters of "proxy.example".
const std::string kBoundName = "\x05\x00\x00\x03\x0dproxy.example\x9c\x40"s;
const std::string kBoundIPv6 = "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x9c\x40"s;

// The expected state is the stage at which the run ended. Refusals of the first reply stay at 1, a
// refused login stays at 2, a refused connect or an unknown address type stays at 3, and every
// granted case reaches 4.
const ReplyCase kReplies[] = {
    {"Socks4Granted", Request(ProxySocks4), "\x00\x5a\x00\x16\x7f\x00\x00\x01"s + kIdent, 4, 0, kIdent},
    {"Socks4Refused", Request(ProxySocks4), "\x00\x5b\x00\x00\x00\x00\x00\x00"s, 1, 30041, ""},
    {"Socks4aGranted", Request(ProxySocks4a), "\x00\x5a\x00\x00\x00\x00\x00\x00"s, 4, 0, ""},
    {"Socks4aRefusedIdentity", Request(ProxySocks4a), "\x00\x5c\x00\x00\x00\x00\x00\x00"s, 1, 30041, ""},
    {"Socks5BoundIPv4", Request(ProxySocks5), kGreetingNone + kBoundIPv4 + kIdent, 4, 0, kIdent},
    {"Socks5BoundName", Request(ProxySocks5), kGreetingNone + kBoundName + kIdent, 4, 0, kIdent},
    {"Socks5BoundEmptyName", Request(ProxySocks5), kGreetingNone + "\x05\x00\x00\x03\x00\x00\x16"s + kIdent, 4, 0,
     kIdent},
    {"Socks5BoundIPv6", Request(ProxySocks5), kGreetingNone + kBoundIPv6 + kIdent, 4, 0, kIdent},
    {"Socks5BoundUnknownType", Request(ProxySocks5), kGreetingNone + "\x05\x00\x00\x07\x00\x00\x00"s, 3, 30041, ""},
    {"Socks5ConnectRefused", Request(ProxySocks5), kGreetingNone + "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, 3,
     30041, ""},
    {"Socks5NoAcceptableMethod", Request(ProxySocks5), "\x05\xff"s, 1, 30040, ""},
    {"Socks5ChoosesGssapi", Request(ProxySocks5), "\x05\x01"s, 1, 30040, ""},
    {"Socks5ChoosesMethod03", Request(ProxySocks5), "\x05\x03"s, 1, 30040, ""},
    {"Socks5ChoosesPrivateMethod", Request(ProxySocks5), "\x05\x80"s, 1, 30040, ""},
    {"Socks5ChoosesUnofferedMethod", Request(ProxySocks5), "\x05\x04"s, 1, 30040, ""},
    {"Socks5LoginAccepted", Request(ProxySocks5, "h", "u", "p"), "\x05\x02\x01\x00"s + kBoundIPv4 + kIdent, 4, 0,
     kIdent},
    // Some proxies answer the login in their own version byte; the status alone decides.
    {"Socks5LoginAcceptedWithVersion5", Request(ProxySocks5, "h", "u", "p"), "\x05\x02\x05\x00"s + kBoundIPv4, 4, 0,
     ""},
    {"Socks5LoginRefused", Request(ProxySocks5, "h", "u", "p"), "\x05\x02\x01\x01"s, 2, 30041, ""},
    {"HttpGrantedWithServerBytesBehind", Request(ProxyHttp),
     "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n" + kIdent, 4, 0, kIdent},
    {"HttpGrantedBareLineFeeds", Request(ProxyHttp), "HTTP/1.1 200 OK\n\n" + kIdent, 4, 0, kIdent},
    {"HttpGrantedWithoutReason", Request(ProxyHttp), "HTTP/1.1 200\r\n\r\n", 4, 0, ""},
    {"HttpProxyAuthenticationRequired", Request(ProxyHttp),
     "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", 1, 30041, ""},
    {"HttpUnauthorized", Request(ProxyHttp), "HTTP/1.0 401 Unauthorized\r\n\r\n", 1, 30041, ""},
    {"HttpStatus2000IsNot200", Request(ProxyHttp), "HTTP/1.0 2000 Odd\r\n\r\n", 1, 30041, ""},
    {"HttpNotHttpAtAll", Request(ProxyHttp), kIdent, 1, 30041, ""},
    {"HttpHeaderNeverEnds", Request(ProxyHttp), "HTTP/1.0 200 OK\r\n" + std::string(20000, 'x'), 1, 30041, ""},
};

class ProxyReplies : public ::testing::TestWithParam<ReplyCase> {};

// Each case runs whole, byte by byte, and in pieces of three. rest is compared only for cases that
// succeed.
TEST_P(ProxyReplies, EndTheSameInOnePieceAndByteByByte) {
    const ReplyCase& c = GetParam();
    for (size_t piece : {size_t(0), size_t(1), size_t(3)}) {
        SCOPED_TRACE(piece);
        Exchange run = Negotiate(c.request, c.proxyBytes, piece);
        EXPECT_EQ(run.state, c.state);
        EXPECT_EQ(run.failure, c.failure);
        if (c.failure == 0) {
            EXPECT_EQ(run.rest, c.rest);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyReplies, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyReplyReads, SocksReadLimitNeverReachesPastTheReply) {
    CProxyNegotiation n;
    ASSERT_EQ(n.Start(Request(ProxySocks5)), 0);
    // Before any reply arrives the negotiation asks for exactly the two bytes of the method
    // choice.
    EXPECT_EQ(n.ReadLimit(), 2u);
    const std::string bytes = kGreetingNone + kBoundName;
    std::vector<uint32_t> limits;
    for (size_t i = 0; i < bytes.size(); ++i) {
        limits.push_back(n.ReadLimit());
        ASSERT_EQ(n.Feed({reinterpret_cast<const uint8_t*>(bytes.data()) + i, 1}), 1u);
    }
    // Two for the method, five for the head, then exactly the rest of a 13-byte name and port.
    EXPECT_EQ(limits, (std::vector<uint32_t>{2, 1, 5, 4, 3, 2, 1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(n.Ready());
    EXPECT_EQ(n.ReadLimit(), 0u);
    // Once Ready, the read limit is 0 and Feed consumes nothing. Bytes behind the reply therefore
    // can never be drawn into the negotiation.
    EXPECT_EQ(n.Feed({reinterpret_cast<const uint8_t*>(bytes.data()), 4}), 0u);
}

TEST(ProxyReplyReads, RefusalIsFinalAtTheDecidingByte) {
    // A proxy may close right after its refusal code: the reply's tail is not waited for.
    CProxyNegotiation n;
    ASSERT_EQ(n.Start(Request(ProxySocks4)), 0);
    // These are the first two bytes of a SOCKS4 reply. The refusal status 0x5b is in the second,
    // so both are consumed and the run fails without the remaining six.
    const uint8_t head[] = {0x00, 0x5b};
    EXPECT_EQ(n.Feed(head), 2u);
    EXPECT_TRUE(n.Failed());
    EXPECT_EQ(n.FailureCode(), 30041);
    EXPECT_EQ(n.ReadLimit(), 0u);
}

}  // namespace
}  // namespace velunor
