#include "net/CProxyNegotiation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/SecureFill.h"
#include "platform/Sockets.h"

namespace velunor {
namespace {

constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint32_t kSocks4ReplyLength = 8;
constexpr uint32_t kTwoByteReply = 2;
constexpr uint32_t kConnectReplyHead = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPassword = 0x02;
constexpr uint8_t kCredentialsVersion = 0x01;
constexpr uint8_t kAddressIPv4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressIPv6 = 0x04;
constexpr int32_t kInvalidArgument = 10022;

// The methods offered: none, GSSAPI, user name and password, 03 and the first private one.
// Only none and user name with password are carried out; a proxy choosing another ends the
// attempt.
constexpr uint8_t kSocks5Greeting[] = {kSocks5Version, 0x05, 0x00, 0x01, 0x02, 0x03, 0x80};

void PutPort(CByteBuffer& out, uint16_t port) {
    out.PutByte(uint8_t(port >> 8));
    out.PutByte(uint8_t(port & 0xFF));
}

void PutText(CByteBuffer& out, std::string_view text) { out.Append(text.data(), uint32_t(text.size())); }

// An IPv6 literal target, which SOCKS5 sends as an address and HTTP writes in brackets.
bool IPv6Literal(const std::string& host, platform::SocketAddress* address) {
    return platform::ParseNumericAddress(host.c_str(), address) && address->family == platform::AddressFamily::IPv6;
}

// Standard base64 with padding, on one line: proxies read the header line as it stands and
// refuse a token cut by line breaks.
std::string Base64(std::string_view text) {
    std::vector<unsigned char> encoded(4 * ((text.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    std::string token(reinterpret_cast<const char*>(encoded.data()), size_t(std::max(n, 0)));
    SecureFill(encoded.data(), encoded.size(), 0);
    return token;
}

// Where the header block of an HTTP reply ends (one past its blank line), or 0 if it has not
// ended yet; the search starts at from. A bare LF is taken as a line end too.
uint32_t HeaderEnd(std::span<const uint8_t> bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return uint32_t(i + 2);
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return uint32_t(i + 3);
    }
    return 0;
}

// "HTTP/1.x 200 ..." is the only status line that opens the tunnel.
bool TunnelGranted(std::string_view line) {
    const size_t space = line.find(' ');
    if (line.substr(0, 5) != "HTTP/" || space == std::string_view::npos) return false;
    std::string_view code = line.substr(space + 1);
    return code.substr(0, 3) == "200" && (code.size() == 3 || code[3] == ' ' || code[3] == '\r');
}

}  // namespace

int32_t CProxyNegotiation::Start(const ProxyRequest& request) {
    type = request.type;
    step = Idle;
    failure = 0;
    awaiting = Awaiting::Nothing;
    output.Clear();
    reply.Clear();
    credentials.Clear();
    connectRequest.Clear();
    statusSeen = false;

    int32_t code = kInvalidArgument;
    switch (type) {
    case ProxySocks4:
    case ProxySocks4a: code = StartSocks4(request); break;
    case ProxySocks5: code = StartSocks5(request); break;
    case ProxyHttp: code = StartHttp(request); break;
    default: break;
    }
    if (code != 0) {
        output.Clear();
        credentials.Clear();
        connectRequest.Clear();
        return code;
    }
    step = Started;
    return 0;
}

int32_t CProxyNegotiation::StartSocks4(const ProxyRequest& request) {
    if (request.username.size() > MaxFieldLength) return ProxyRefused;
    const bool byName = type == ProxySocks4a;
    if (byName && request.targetHost.size() > MaxFieldLength) return NameTooLong;
    output.PutByte(kSocks4Version);
    output.PutByte(kCommandConnect);
    PutPort(output, request.targetPort);
    // SOCKS4A marks "resolve the name that follows" with the address 0.0.0.1.
    if (byName) {
        const uint8_t marker[] = {0, 0, 0, 1};
        output.Append(marker, 4);
    } else {
        output.Append(&request.socks4Address, 4);
    }
    PutText(output, request.username);
    output.PutByte(0);
    if (byName) {
        PutText(output, request.targetHost);
        output.PutByte(0);
    }
    awaiting = Awaiting::Socks4Reply;
    return 0;
}

int32_t CProxyNegotiation::StartSocks5(const ProxyRequest& request) {
    platform::SocketAddress address;
    const bool literal = IPv6Literal(request.targetHost, &address);
    if (!literal && request.targetHost.size() > MaxFieldLength) return NameTooLong;
    if (request.username.size() > MaxFieldLength || request.password.size() > MaxFieldLength) return ProxyRefused;

    credentials.PutByte(kCredentialsVersion);
    credentials.PutByte(uint8_t(request.username.size()));
    PutText(credentials, request.username);
    credentials.PutByte(uint8_t(request.password.size()));
    PutText(credentials, request.password);

    connectRequest.PutByte(kSocks5Version);
    connectRequest.PutByte(kCommandConnect);
    connectRequest.PutByte(0);
    if (literal) {
        connectRequest.PutByte(kAddressIPv6);
        connectRequest.Append(address.bytes.data(), 16);
    } else {
        connectRequest.PutByte(kAddressName);
        connectRequest.PutByte(uint8_t(request.targetHost.size()));
        PutText(connectRequest, request.targetHost);
    }
    PutPort(connectRequest, request.targetPort);

    output.Append(kSocks5Greeting, sizeof kSocks5Greeting);
    awaiting = Awaiting::MethodReply;
    return 0;
}

int32_t CProxyNegotiation::StartHttp(const ProxyRequest& request) {
    if (request.targetHost.size() > MaxFieldLength) return NameTooLong;
    platform::SocketAddress address;
    const bool bracket = IPv6Literal(request.targetHost, &address) && request.targetHost.front() != '[';
    const std::string host = bracket ? "[" + request.targetHost + "]" : request.targetHost;

    std::string text = "CONNECT " + host + ":" + std::to_string(unsigned(request.targetPort)) + " HTTP/1.0\r\n";
    text += "Host: " + host + "\r\n";
    if (!request.username.empty() || !request.password.empty()) {
        std::string pair = request.username + ":" + request.password;
        std::string token = Base64(pair);
        text += "Proxy-Authorization: Basic " + token + "\r\n";
        SecureFill(pair.data(), pair.size(), 0);
        SecureFill(token.data(), token.size(), 0);
    }
    text += "\r\n";
    const bool fits = text.size() <= MaxHttpRequest;
    if (fits) PutText(output, text);
    SecureFill(text.data(), text.size(), 0);
    if (!fits) return ProxyRefused;
    awaiting = Awaiting::HttpReply;
    return 0;
}

uint32_t CProxyNegotiation::ReadLimit() const {
    const uint32_t have = reply.Length();
    switch (awaiting) {
    case Awaiting::Socks4Reply: return kSocks4ReplyLength - have;
    case Awaiting::MethodReply:
    case Awaiting::CredentialsReply: return kTwoByteReply - have;
    case Awaiting::ConnectReply:
        if (have < kConnectReplyHead) return kConnectReplyHead - have;
        return ConnectReplyLength() - have;
    case Awaiting::HttpReply: return MaxHttpReply - have;
    case Awaiting::Nothing: return 0;
    }
    return 0;
}

uint32_t CProxyNegotiation::Feed(std::span<const uint8_t> bytes) {
    uint32_t taken = 0;
    while (!Finished() && awaiting != Awaiting::Nothing && taken < bytes.size()) {
        uint32_t n = std::min<uint32_t>(ReadLimit(), uint32_t(bytes.size() - taken));
        if (n == 0) break;
        if (awaiting == Awaiting::HttpReply) {
            taken += FeedHttp(bytes.subspan(taken, n));
            continue;
        }
        reply.Append(bytes.data() + taken, n);
        taken += n;
        Evaluate();
    }
    return taken;
}

void CProxyNegotiation::Fail(int32_t code) {
    failure = code;
    awaiting = Awaiting::Nothing;
    output.Clear();
    credentials.Clear();
    connectRequest.Clear();
}

void CProxyNegotiation::Send(CByteBuffer& request, int32_t nextStep, Awaiting next) {
    output.Append(request.Data(), request.Length());
    request.Clear();
    reply.Clear();
    step = nextStep;
    awaiting = next;
}

uint32_t CProxyNegotiation::ConnectReplyLength() const {
    // Version, reply code, reserved, address type, then the bound address and port.
    const uint8_t* r = reply.Data();
    switch (r[3]) {
    case kAddressIPv4: return 4 + 4 + 2;
    case kAddressName: return 4 + 1 + uint32_t(r[4]) + 2;
    case kAddressIPv6: return 4 + 16 + 2;
    default: return 0;
    }
}

void CProxyNegotiation::Evaluate() {
    const uint32_t have = reply.Length();
    const uint8_t* r = reply.Data();
    switch (awaiting) {
    case Awaiting::Socks4Reply:
        // The second byte decides; a refusal needs no more of the reply.
        if (have >= 2 && r[1] != kSocks4Granted) return Fail(ProxyRefused);
        if (have == kSocks4ReplyLength) {
            awaiting = Awaiting::Nothing;
            step = TunnelReady;
        }
        return;
    case Awaiting::MethodReply:
        if (have < kTwoByteReply) return;
        if (r[1] == kMethodNone) return Send(connectRequest, ConnectSent, Awaiting::ConnectReply);
        if (r[1] == kMethodUserPassword) return Send(credentials, CredentialsSent, Awaiting::CredentialsReply);
        // FF (nothing acceptable), or a method this side cannot carry out: what would follow is
        // the proxy's own sub-negotiation, not the SSH server.
        return Fail(ProxyClosed);
    case Awaiting::CredentialsReply:
        // Proxies differ in the version byte they answer with; only the status counts.
        if (have < kTwoByteReply) return;
        if (r[1] != 0) return Fail(ProxyRefused);
        return Send(connectRequest, ConnectSent, Awaiting::ConnectReply);
    case Awaiting::ConnectReply:
        if (have >= 2 && r[1] != 0) return Fail(ProxyRefused);
        if (have < kConnectReplyHead) return;
        // Without a known address length the end of the reply, and so the start of the server's
        // bytes, cannot be found.
        if (ConnectReplyLength() == 0) return Fail(ProxyRefused);
        if (have == ConnectReplyLength()) {
            awaiting = Awaiting::Nothing;
            step = TunnelReady;
        }
        return;
    case Awaiting::HttpReply:
    case Awaiting::Nothing: return;
    }
}

uint32_t CProxyNegotiation::FeedHttp(std::span<const uint8_t> piece) {
    const uint32_t before = reply.Length();
    reply.Append(piece.data(), uint32_t(piece.size()));
    std::span<const uint8_t> r = reply.Bytes();
    if (!statusSeen) {
        // Any other status is final as soon as its line is in.
        auto lineEnd = std::find(r.begin() + before, r.end(), uint8_t('\n'));
        if (lineEnd != r.end()) {
            statusSeen = true;
            std::string_view line(reinterpret_cast<const char*>(r.data()), size_t(lineEnd - r.begin()));
            if (!TunnelGranted(line)) {
                Fail(ProxyRefused);
                return uint32_t(piece.size());
            }
        }
    }
    // The blank line may end inside this piece; what follows it is the server's.
    const uint32_t end = statusSeen ? HeaderEnd(r, before >= 2 ? before - 2 : 0) : 0;
    if (end != 0) {
        reply.Clear();
        awaiting = Awaiting::Nothing;
        step = TunnelReady;
        return end - before;
    }
    if (reply.Length() >= MaxHttpReply) Fail(ProxyRefused);
    return uint32_t(piece.size());
}

}  // namespace velunor
