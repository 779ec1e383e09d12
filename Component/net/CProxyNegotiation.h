#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/CByteBuffer.h"

namespace velunor {

// The ProxyType property's values.
enum ProxyKind : int32_t {
    ProxyNone = 0,
    ProxySocks4 = 1,
    ProxySocks5 = 2,
    ProxyHttp = 3,
    ProxyRelay = 4,
    ProxySocks4a = 5,
};

// True for the kinds that talk to the proxy before the SSH exchange starts.
constexpr bool NegotiatingProxy(int32_t type) {
    return type == ProxySocks4 || type == ProxySocks5 || type == ProxyHttp || type == ProxySocks4a;
}

// What a proxy request carries. Texts are the narrow (UTF-8) forms sent on the wire.
struct ProxyRequest {
    int32_t type = ProxyNone;
    std::string targetHost;
    uint16_t targetPort = 0;
    std::string username;
    std::string password;
    // SOCKS4 only: the target's IPv4 address in network byte order, resolved by the caller.
    uint32_t socks4Address = 0;
};

// The talk with a SOCKS4, SOCKS4A, SOCKS5 or HTTP CONNECT proxy, from the first request to the
// tunnel, as a state machine over bytes: it never touches a socket. The caller sends what
// Output() holds, reads at most ReadLimit() bytes and hands them to Feed, in pieces of any size,
// until TunnelReady() or Failed(). Bytes Feed does not take came after the tunnel stood and
// belong to the SSH server.
class CProxyNegotiation {
public:
    // Progress, numbered as the connection's proxyState.
    enum Step : int32_t {
        Idle = 0,
        Started = 1,          // first request due or sent, no answer yet
        CredentialsSent = 2,  // SOCKS5 user name and password
        ConnectSent = 3,      // SOCKS5 CONNECT
        TunnelReady = 4,
    };

    // Codes the negotiation ends with.
    static constexpr int32_t ProxyClosed = 30040;
    static constexpr int32_t ProxyRefused = 30041;
    static constexpr int32_t NameTooLong = 10063;

    // One-byte length fields bound names and credentials in SOCKS5; SOCKS4 user ids and the
    // names in the other requests get the same bound, which every real host name meets.
    static constexpr uint32_t MaxFieldLength = 255;
    // A CONNECT request with credentials this long is more than proxies take in one header.
    static constexpr uint32_t MaxHttpRequest = 8192;
    // The HTTP reply header must end within this many bytes.
    static constexpr uint32_t MaxHttpReply = 16384;

    CProxyNegotiation() = default;
    CProxyNegotiation(const CProxyNegotiation&) = delete;
    CProxyNegotiation& operator=(const CProxyNegotiation&) = delete;

    // Checks that the request can carry the settings and queues the first request. 0, or the code
    // that refuses them before anything is sent: NameTooLong for a target name over 255 bytes,
    // ProxyRefused for credentials the request cannot carry, 10022 for a type that negotiates
    // nothing.
    [[nodiscard]] int32_t Start(const ProxyRequest& request);

    // Bytes waiting to go to the proxy; the caller consumes what it sent.
    CByteBuffer& Output() { return output; }
    bool OutputWaiting() const { return output.Length() != 0; }

    // How many more bytes the reply being read can use: the rest of a SOCKS reply exactly, so
    // nothing that follows it is taken; for HTTP the room left for the header block. 0 when
    // nothing is awaited.
    uint32_t ReadLimit() const;

    // Takes received bytes and returns how many of them were the proxy's. Once the negotiation
    // has ended it takes nothing.
    uint32_t Feed(std::span<const uint8_t> bytes);

    int32_t State() const { return step; }
    bool Ready() const { return step == TunnelReady; }
    bool Failed() const { return failure != 0; }
    bool Finished() const { return Ready() || Failed(); }
    int32_t FailureCode() const { return failure; }

private:
    enum class Awaiting { Nothing, Socks4Reply, MethodReply, CredentialsReply, ConnectReply, HttpReply };

    int32_t StartSocks4(const ProxyRequest& request);
    int32_t StartSocks5(const ProxyRequest& request);
    int32_t StartHttp(const ProxyRequest& request);
    void Fail(int32_t code);
    void Evaluate();
    // Takes one piece of the HTTP reply; returns how much of it belongs to the header block.
    uint32_t FeedHttp(std::span<const uint8_t> piece);
    // Moves a request built at Start to the output and waits for its reply.
    void Send(CByteBuffer& request, int32_t nextStep, Awaiting next);
    // The full length of the SOCKS5 CONNECT reply once its first five bytes are known; 0 for an
    // address type whose length cannot be known.
    uint32_t ConnectReplyLength() const;

    int32_t type = ProxyNone;
    int32_t step = Idle;
    int32_t failure = 0;
    Awaiting awaiting = Awaiting::Nothing;
    bool statusSeen = false;
    // The later SOCKS5 requests, built at Start so that no copy of the password is kept apart
    // from these wiping buffers.
    CByteBuffer credentials;
    CByteBuffer connectRequest;
    CByteBuffer output;
    CByteBuffer reply;
};

}  // namespace velunor
