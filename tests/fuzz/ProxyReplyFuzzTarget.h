#pragma once

// The proxy negotiation over untrusted bytes. Everything a proxy answers comes from a host the
// user named but does not control, and a hostile or broken one must not make the client read
// outside its buffers, take bytes that belong to no reply, loop, or call the tunnel open after a
// refusal. The first input byte chooses the proxy kind and whether credentials are set, the
// second the size of the pieces the replies arrive in; the rest is what the proxy sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/CProxyNegotiation.h"

namespace velunor::fuzz {

inline constexpr int32_t kProxyKinds[] = {ProxySocks4, ProxySocks5, ProxyHttp, ProxySocks4a};

// The outcome of one run: the negotiation's state (4 tunnel), or the failure code; and how many
// of the proxy's bytes were left for the SSH server.
struct ProxyFuzzResult {
    int32_t state = 0;
    int32_t failure = 0;
    size_t serverBytes = 0;
};

inline ProxyFuzzResult ProxyReplyFuzzOne(const uint8_t* data, size_t size) {
    ProxyFuzzResult result;
    if (size < 2) return result;
    const int32_t kind = kProxyKinds[data[0] % 4];
    const bool credentials = (data[0] & 0x10) != 0;
    const size_t piece = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    ProxyRequest request;
    request.type = kind;
    request.targetHost = (data[-2] & 0x20) ? "::1" : "server.example";
    request.targetPort = 22;
    request.socks4Address = 0x0100007F;
    if (credentials) {
        request.username = "user";
        request.password = "secret";
    }
    CProxyNegotiation negotiation;
    if (negotiation.Start(request) != 0) std::abort();

    size_t offset = 0;
    while (offset < size && !negotiation.Finished()) {
        negotiation.Output().Clear();  // as sent
        const uint32_t limit = negotiation.ReadLimit();
        // Something is always awaited until the end, and a SOCKS reply never asks for more than
        // its longest form: a bound name of 255 bytes with its head and port.
        if (limit == 0) std::abort();
        if (kind != ProxyHttp && limit > 4 + 1 + 255 + 2) std::abort();
        const size_t n = std::min({piece, size - offset, size_t(limit)});
        const uint32_t taken = negotiation.Feed(std::span<const uint8_t>(data + offset, n));
        if (taken > n) std::abort();
        // Bytes are left over only once the tunnel stands.
        if (taken < n && !negotiation.Ready()) std::abort();
        offset += taken;
        if (negotiation.Ready()) break;
    }
    if (negotiation.Failed() && negotiation.Ready()) std::abort();
    if (negotiation.Finished() && negotiation.ReadLimit() != 0) std::abort();
    if (negotiation.Finished() && negotiation.Feed(std::span<const uint8_t>(data, size)) != 0) std::abort();
    result.state = negotiation.State();
    result.failure = negotiation.FailureCode();
    result.serverBytes = negotiation.Ready() ? size - offset : 0;
    return result;
}

}  // namespace velunor::fuzz
