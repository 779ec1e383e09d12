#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/CByteBuffer.h"
#include "base/CWideString.h"
#include "net/CProxyNegotiation.h"
#include "platform/Sockets.h"
#include "ssh/CSshSession.h"

namespace velunor {

// The object a component makes for each connection attempt: the SSH engine plus what lies
// between it and the network, that is the target, name resolution, the TCP connect (to the
// server, or to a proxy), the proxy negotiation and bytes that came in behind a proxy's reply.
//
// The negotiation runs inside the socket handlers one step at a time: a write event sends what
// is due, a read event takes whatever part of a reply has arrived, so a reply may come in any
// number of pieces and nothing waits inside a handler.
class CSshConnection : public CSshSession {
public:
    using enum ProxyKind;
    static constexpr int32_t ProxyTunnelReady = CProxyNegotiation::TunnelReady;
    static constexpr int32_t PendingConnectLimitMs = 30000;
    static constexpr int32_t ProxyClosedError = CProxyNegotiation::ProxyClosed;
    static constexpr int32_t ConnectTimer = 2;

    CSshConnection(CSftpClient* owner, int32_t bufferSize);
    ~CSshConnection() override;

    // 0 connected, -1 failed or still under way; the socket's code is then in connectError (10035
    // while a non-blocking connect is under way, 11001 for a name that does not resolve, the
    // negotiation's code for proxy settings no request can carry).
    int32_t Connect(const char* host, int32_t port);
    // Dotted address first, then the name's first IPv4 address; AddressNone (all ones) with the
    // last socket error 10022 when neither works.
    uint32_t ResolveAddress(const char* name);
    // Waits for a connect under way: 0 once the socket is writable with no pending error. An
    // address that fails hands over to the name's next address within the same timeoutMs; the
    // last failure's code when none is left, 10060 when the time runs out first.
    int32_t WaitForConnect(int32_t timeoutMs);
    // A connect under way without Blocking: its outcome comes as a connect event, or 10060 once
    // limitMs have passed.
    void AwaitConnect(int32_t limitMs);
    void OnTimer(int32_t timerId) override;
    // True while a negotiating proxy has not yet built the tunnel.
    bool ProxyNegotiating() const { return NegotiatingProxy(proxyType) && proxyState != ProxyTunnelReady; }

    int32_t Receive(char* buffer, int32_t length, int32_t flags) override;
    int32_t ReadStream(uint8_t* buffer, int32_t length) override;
    void OnReceive(int32_t error) override;
    void OnSend(int32_t error) override;
    void OnConnect(int32_t error) override;
    void OnClose(int32_t error) override;
    bool WantsWrite() const override;

    CWideString proxyUsername;
    CWideString proxyPassword;
    CWideString proxyHost;
    int32_t proxyPort = 0;
    int32_t proxyType = ProxyNone;
    int32_t proxyState = 0;
    int32_t connectError = 0;
    int32_t awaitingConnect = 1;
    uint16_t targetPort = 0;
    CWideString targetHost;
    CByteBuffer leftover;

private:
    // Resolves name and starts the connect to its first address.
    int32_t ConnectTo(const char* name, uint16_t port);
    // Starts the connect to the next address not yet tried: 0 connected, -1 with connectError
    // (10035 under way, else the last failure once every address has failed at once).
    int32_t ConnectNextAddress();
    int32_t Refuse(int32_t code);

    void ReadProxyReply(int32_t error);
    void FlushProxyOutput();
    // The tunnel stands: from here the engine has the connection.
    void OpenTunnel();
    // Ends the attempt with code: the socket is closed and the engine reports the failed connect.
    void FailProxy(int32_t code);

    CProxyNegotiation negotiation;
    bool proxyFailed = false;
    std::vector<platform::SocketAddress> addresses;
    size_t nextAddress = 0;
    uint16_t addressPort = 0;
};

}  // namespace velunor
