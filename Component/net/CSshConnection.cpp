#include "net/CSshConnection.h"

#include <algorithm>
#include <string>

#include "base/SecureFill.h"
#include "platform/Clock.h"

namespace velunor {

namespace {

void Wipe(std::string& text) { SecureFill(text.data(), text.size(), 0); }

}  // namespace

CSshConnection::CSshConnection(CSftpClient* owner, int32_t bufferSize)
    : CSshSession(owner, bufferSize), proxyUsername(""), proxyPassword(""), proxyHost("") {}

CSshConnection::~CSshConnection() = default;

int32_t CSshConnection::Refuse(int32_t code) {
    // Each early failure records its own code: the component reports connectError, and a value
    // left from before would read as success.
    connectError = code;
    platform::SetLastSocketError(code);
    return -1;
}

int32_t CSshConnection::Connect(const char* host, int32_t port) {
    leftover.Clear();
    targetPort = uint16_t(uint32_t(port) & 0xFFFFu);
    targetHost = CWideString(host ? host : "");

    if (proxyType == ProxyNone) return ConnectTo(host, targetPort);
    if (!NegotiatingProxy(proxyType) && proxyType != ProxyRelay) return Refuse(platform::WsaInvalidArgument);
    if (proxyHost.Empty()) return Refuse(platform::WsaInvalidArgument);

    if (NegotiatingProxy(proxyType)) {
        ProxyRequest request;
        request.type = proxyType;
        request.targetHost = host ? host : "";
        request.targetPort = targetPort;
        if (proxyType == ProxySocks4) {
            // SOCKS4 carries only an IPv4 address, so the client resolves the name itself.
            request.socks4Address = ResolveAddress(host);
            if (request.socks4Address == platform::AddressNone) return Refuse(platform::WsaHostNotFound);
        }
        request.username = proxyUsername.ToUtf8();
        request.password = proxyPassword.ToUtf8();
        // Refused before any connection is made: nothing of a request that cannot be carried
        // whole reaches the proxy.
        int32_t code = negotiation.Start(request);
        Wipe(request.username);
        Wipe(request.password);
        if (code != 0) return Refuse(code);
    }
    proxyState = CProxyNegotiation::Started;
    return ConnectTo(proxyHost.Narrow(), uint16_t(uint32_t(proxyPort) & 0xFFFFu));
}

int32_t CSshConnection::ConnectTo(const char* name, uint16_t port) {
    if (!name) name = "";
    std::string status = std::string("Resolving ") + name + "...\r\n";
    PostStatus(1, status.c_str(), -1);

    addresses.clear();
    nextAddress = 0;
    addressPort = port;
    // A numeric address is used as it stands: looking it up by name could only be slower or wrong.
    platform::SocketAddress numeric;
    if (platform::ParseNumericAddress(name, &numeric))
        addresses.push_back(numeric);
    else if (platform::LookupHost(name, &addresses) != 0)
        return Refuse(platform::WsaHostNotFound);
    return ConnectNextAddress();
}

int32_t CSshConnection::ConnectNextAddress() {
    while (nextAddress < addresses.size()) {
        const platform::SocketAddress& address = addresses[nextAddress++];
        // The first try uses the socket the component made when the family matches; any other
        // needs a fresh one, since a socket whose connect failed cannot try again.
        if (nextAddress > 1 || address.family != SocketFamily()) {
            if (!ReopenSocket(address.family)) {
                connectError = platform::GetLastSocketError();
                continue;
            }
        }
        if (platform::ConnectAddress(socketHandle, address, addressPort) == 0) {
            connectError = 0;
            return 0;
        }
        connectError = platform::GetLastSocketError();
        if (connectError == platform::WsaWouldBlock) return -1;
    }
    return -1;
}

uint32_t CSshConnection::ResolveAddress(const char* name) {
    uint32_t address = platform::ParseDottedAddress(name);
    if (address != platform::AddressNone) return address;
    if (name && platform::LookupHostIPv4(name, &address) == 0) return address;
    platform::SetLastSocketError(platform::WsaInvalidArgument);
    return platform::AddressNone;
}

int32_t CSshConnection::WaitForConnect(int32_t timeoutMs) {
    const uint64_t deadline = platform::MonotonicMs() + uint64_t(std::max(timeoutMs, 0));
    for (;;) {
        const uint64_t now = platform::MonotonicMs();
        const int64_t leftMs = deadline > now ? int64_t(deadline - now) : 0;
        int32_t ready = platform::WaitSocketWritable(socketHandle, leftMs * 1000);
        if (ready == 0) return platform::WsaTimedOut;
        if (ready < 0) return platform::GetLastSocketError();
        // Writable also means "failed": a refused connect becomes writable with its error pending.
        int32_t pending = platform::GetPendingSocketError(socketHandle);
        if (pending < 0) return platform::GetLastSocketError();
        if (pending == 0) return 0;
        connectError = pending;
        if (nextAddress >= addresses.size()) return pending;
        if (ConnectNextAddress() == 0) return 0;
        if (connectError != platform::WsaWouldBlock) return connectError;
    }
}

int32_t CSshConnection::Receive(char* buffer, int32_t length, int32_t flags) {
    if (leftover.Length() == 0) return CSshSession::Receive(buffer, length, flags);
    if (length <= 0) return 0;
    uint32_t n = std::min(uint32_t(length), leftover.Length());
    leftover.Read(buffer, n);
    // The engine takes one read per event; another event brings it back for what is left here
    // and whatever the socket holds.
    PostSocketEvent(SocketEvent::Read);
    return int32_t(n);
}

// The packet stream too may have started inside the bytes that came behind a proxy's reply.
int32_t CSshConnection::ReadStream(uint8_t* buffer, int32_t length) {
    if (leftover.Length() == 0 || length <= 0) return CSshSession::ReadStream(buffer, length);
    uint32_t n = std::min(uint32_t(length), leftover.Length());
    leftover.Read(buffer, n);
    if (leftover.Length() != 0) PostSocketEvent(SocketEvent::Read);
    return int32_t(n);
}

bool CSshConnection::WantsWrite() const {
    if (ProxyNegotiating()) return !proxyFailed && negotiation.OutputWaiting();
    return CSshSession::WantsWrite();
}

void CSshConnection::OnReceive(int32_t error) {
    if (!ProxyNegotiating()) {
        CSshSession::OnReceive(error);
        return;
    }
    ReadProxyReply(error);
}

void CSshConnection::OnSend(int32_t error) {
    if (!ProxyNegotiating()) {
        CSshSession::OnSend(error);
        return;
    }
    // Only what is due goes out, so a second write event never repeats a request.
    if (!proxyFailed && error == 0) FlushProxyOutput();
}

void CSshConnection::ReadProxyReply(int32_t error) {
    if (proxyFailed) return;
    if (error != 0) return FailProxy(ProxyClosedError);
    // No more than the reply still needs: for SOCKS the bytes behind it stay in the socket.
    uint8_t chunk[CProxyNegotiation::MaxHttpReply];
    const uint32_t want = std::min<uint32_t>(negotiation.ReadLimit(), sizeof chunk);
    if (want == 0) return;
    int32_t n = platform::Recv(socketHandle, chunk, int32_t(want), 0);
    if (n < 0 && platform::GetLastSocketError() == platform::WsaWouldBlock) return;
    // A proxy that ends the connection (or breaks it) before its reply is complete has closed it,
    // whatever the kind.
    if (n <= 0) return FailProxy(ProxyClosedError);

    const uint32_t used = negotiation.Feed(std::span<const uint8_t>(chunk, uint32_t(n)));
    proxyState = negotiation.State();
    if (negotiation.Failed()) return FailProxy(negotiation.FailureCode());
    if (negotiation.Ready()) {
        // Whatever came behind the reply is the server's: its identification, possibly more.
        if (used < uint32_t(n)) leftover.Append(chunk + used, uint32_t(n) - used);
        return OpenTunnel();
    }
    FlushProxyOutput();
}

void CSshConnection::FlushProxyOutput() {
    CByteBuffer& out = negotiation.Output();
    while (out.Length() != 0) {
        int32_t n = platform::Send(socketHandle, out.Data(), int32_t(out.Length()), 0);
        if (n < 0) {
            // A full socket takes the rest at the next write event.
            if (platform::GetLastSocketError() == platform::WsaWouldBlock) return;
            return FailProxy(ProxyClosedError);
        }
        out.Skip(uint32_t(n));
    }
}

void CSshConnection::OpenTunnel() {
    awaitingConnect = 0;
    CSshSession::OnConnect(0);
    // The server speaks first and may have said everything it will say before our line: bytes
    // held here would wait for a read event that never comes unless one is posted.
    if (leftover.Length() != 0) PostSocketEvent(SocketEvent::Read);
}

void CSshConnection::FailProxy(int32_t code) {
    proxyFailed = true;
    platform::SetLastSocketError(code);
    CloseSocket();
    // The component may retire this object in here; nothing touches it afterwards.
    CSshSession::OnConnect(code);
}

void CSshConnection::AwaitConnect(int32_t limitMs) {
    connectPending = true;
    SetTimer(std::max(1, limitMs / 1000), ConnectTimer);
}

void CSshConnection::OnTimer(int32_t timerId) {
    if (timerId != ConnectTimer) {
        CSshSession::OnTimer(timerId);
        return;
    }
    KillTimer(ConnectTimer);
    if (!connectPending) return;
    connectPending = false;
    OnConnect(platform::WsaTimedOut);
}

void CSshConnection::OnConnect(int32_t error) {
    if (!awaitingConnect) return;
    if (error != 0 && error != platform::WsaTimedOut && nextAddress < addresses.size()) {
        // One address of the name failed: the next one gets its turn within the same limit.
        connectError = error;
        if (ConnectNextAddress() == 0) error = 0;
        else if (connectError == platform::WsaWouldBlock) {
            connectPending = true;
            return;
        } else {
            error = connectError;
        }
    }
    KillTimer(ConnectTimer);
    if (error == 0) awaitingConnect = 0;
    if (proxyType == ProxyNone || proxyType == ProxyRelay) {
        CSshSession::OnConnect(error);
        return;
    }
    // Through a negotiating proxy the connection counts as made only once the tunnel stands.
    if (NegotiatingProxy(proxyType) && error != 0) CSshSession::OnConnect(error);
}

void CSshConnection::OnClose(int32_t error) {
    awaitingConnect = 1;
    if (proxyType == ProxyNone || proxyType == ProxyRelay) {
        CSshSession::OnClose(error);
        return;
    }
    if (!NegotiatingProxy(proxyType)) return;
    if (proxyState == ProxyTunnelReady) {
        CSshSession::OnClose(error);
        return;
    }
    if (proxyFailed) return;
    proxyFailed = true;
    CSshSession::OnConnect(ProxyClosedError);
}

}  // namespace velunor
