#include "ssh/CSshSession.h"

#include <algorithm>
#include <cstring>

#include "client/CSftpClient.h"
#include "client/CallDepth.h"
#include "client/ErrorTable.h"
#include "net/CSshConnection.h"
#include "base/SecureFill.h"
#include "platform/Sockets.h"
#include "sftp/SftpProtocol.h"

namespace velunor {

namespace {
constexpr int32_t kMaxWindow = INT32_MAX;
}

CSshSession::CSshSession(CSftpClient* owner, int32_t bufferSize)
    : client(owner),
      localWindow(bufferSize > kMaxWindow / 2 ? kMaxWindow : 2 * bufferSize),
      localMaxPacket(bufferSize) {
    keyboardAnswer.PutByte(0);
    const int32_t requestsInFlight = owner != nullptr ? owner->MaxRequests : 1;
    if (requestsInFlight > 1) {
        // A whole READ reply fits one packet, and the window holds one reply per request.
        constexpr int32_t kReplyPacket = int32_t(kMaxTransferBlock) + 1024;
        localMaxPacket = std::max(bufferSize, kReplyPacket);
        requestWindow = int32_t(std::min<int64_t>(int64_t(requestsInFlight) * kReplyPacket, kMaxWindow));
        localWindow = std::max(localWindow, requestWindow);
    }
}

CSshSession::~CSshSession() {
    // The watch asks this object what it waits for; it must not outlive the parts that answer.
    StopWatching();
    KillTimer(InactivityTimer);
}

bool CSshSession::Alive() const {
    // A host callback may have disconnected (the state is 0 only once the session is done) or
    // deleted the component (it goes when the outermost call returns): either way the attempt
    // is over and nothing more may be sent or reported.
    return !ended && client != nullptr && static_cast<const CSshSession*>(client->session.get()) == this &&
           client->state != StateDisconnected && !CCallDepth::Doomed(client);
}

void CSshSession::Raise(int32_t code, std::string detail) {
    ended = true;
    failureDetail = std::move(detail);
    ReportConnectFinished(code);
}

void CSshSession::SendDisconnect(uint32_t reason, const char* description) {
    if (!transport) return;
    transport->BeginPacket(uint8_t(SshMsg::Disconnect));
    transport->PutUint32(reason);
    transport->PutCString(description);
    transport->PutCString("");
    // The connection ends whether or not this reached the socket.
    (void)transport->SendPacket(socketSink);
}

void CSshSession::RaiseProtocolError(std::string detail) {
    constexpr uint32_t kReasonProtocolError = 2;
    SendDisconnect(kReasonProtocolError, "Protocol error");
    Raise(Err::ProtocolError, std::move(detail));
}

void CSshSession::RestartInactivityTimer() {
    KillTimer(InactivityTimer);
    // A time-out of 0 turns the inactivity timer off.
    if (client != nullptr && client->Timeout != 0) SetTimer(client->Timeout, InactivityTimer);
}

int CSshSession::CSocketSink::Send(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    int32_t n = bytes.size() > size_t(INT32_MAX) ? INT32_MAX : int32_t(bytes.size());
    return platform::Send(session.socketHandle, bytes.data(), n, 0);
}

bool CSshSession::SendPacket() {
    if (!transport || transport->SendPacket(socketSink)) return true;
    Raise(Err::ProtocolError);
    return false;
}

void CSshSession::OnReceive(int32_t error) {
    if (ended) return;
    if (!connected) {
        OnConnect(error);
        if (ended) return;
    }
    dataSeen = true;
    RestartInactivityTimer();
    if (identified == 0) {
        if (ExchangeVersions() == 0 || ended) return;
    } else {
        uint8_t chunk[ReceiveChunk];
        int32_t n = ReadStream(chunk, int32_t(sizeof(chunk)));
        if (n > 0 && !transport->Feed(chunk, uint32_t(n))) {
            Raise(Err::ProtocolError);
            return;
        }
        const int32_t failure = n < 0 ? platform::GetLastSocketError() : 0;
        if (n == 0 || (n < 0 && failure != 0 && failure != platform::WsaWouldBlock)) {
            // The connection has ended. What the server sent before is handled first: a
            // DISCONNECT among it gives its own reason.
            MessageLoop();
            if (!Alive()) return;
            if (phase != SshPhase::Connection) {
                if (n == 0)
                    Raise(Err::Disconnected, "the server closed the connection");
                else
                    Raise(failure);
                return;
            }
            CloseSocket();
            OnClose(n == 0 ? 0 : failure);
            return;
        }
    }
    MessageLoop();
}

int32_t CSshSession::ReadStream(uint8_t* buffer, int32_t length) {
    return platform::Recv(socketHandle, buffer, length, 0);
}

void CSshSession::MessageLoop() {
    ++corked;
    MessageLoopCorked();
    // The requests the replies led to leave in as few packets and sends as possible.
    if (--corked == 0 && Alive() && sftpOut.Length() != 0) FlushSftpQueue();
}

void CSshSession::MessageLoopCorked() {
    while (!ended && transport) {
        uint8_t type = transport->NextMessage();
        if (type == uint8_t(SshMsg::None)) return;
        if (type == uint8_t(SshMsg::Malformed)) {
            Raise(Err::ProtocolError);
            return;
        }
        if (!Admits(SshMsg(type))) {
            RaiseProtocolError("message " + std::to_string(type) + " out of place");
            return;
        }
        Dispatch(SshMsg(type));
        if (!Alive()) return;
    }
}

bool CSshSession::Admits(SshMsg type) const {
    const uint8_t n = uint8_t(type);
    const bool strictFirstExchange = transport && transport->StrictKeyExchange() && !transport->Encrypting();
    switch (type) {
        case SshMsg::Disconnect: return true;
        case SshMsg::Ignore:
        case SshMsg::Unimplemented:
        case SshMsg::Debug: return !strictFirstExchange;
        case SshMsg::KexInit: return kexStep == KexStep::Idle && phase != SshPhase::Identification;
        case SshMsg::KexDhReply: return kexStep == KexStep::AwaitingReply;
        case SshMsg::NewKeys: return kexStep == KexStep::AwaitingNewKeys;
        default: break;
    }
    // Other key exchange numbers are never ours to receive. During a re-key the phase's own
    // messages still come in: they are authenticated under the keys in force, and servers do
    // send channel traffic between their KEXINIT and their reply.
    if (n >= uint8_t(SshMsg::KexInit) && n <= uint8_t(SshMsg::LastKexMethod)) return false;
    switch (phase) {
        case SshPhase::Identification:
        case SshPhase::KeyExchange: return false;
        case SshPhase::Authentication:
            return type == SshMsg::ServiceAccept || type == SshMsg::ExtInfo ||
                   (n >= uint8_t(SshMsg::UserAuthRequest) && n <= uint8_t(SshMsg::LastUserAuth));
        case SshPhase::Connection:
            return n >= uint8_t(SshMsg::GlobalRequest) && n <= uint8_t(SshMsg::LastConnection);
    }
    return false;
}

void CSshSession::OnDisconnectMessage() {
    if (phase == SshPhase::Connection && sessionState == ChannelReady) {
        // The server has said goodbye; what it sent before that is still handled.
        CloseSocket();
        return;
    }
    // Before the connection is ready the attempt ends here, with the server's own words.
    int32_t code = Err::Disconnected;
    switch (transport->DisconnectReason()) {
        case 2: case 5: case 6: code = Err::ProtocolError; break;  // protocol, MAC, compression
        case 3: code = Err::NoCommonAlgorithm; break;               // key exchange failed
        case 14: code = Err::NoMoreAuthMethods; break;              // no more auth methods
        default: break;
    }
    CloseSocket();
    Raise(code, "the server says \"" + transport->DisconnectText().ToUtf8() + "\"");
}

void CSshSession::OnGlobalRequest() {
    // The client serves no global request; one that wants an answer gets a refusal, so a
    // server asking whether the client is alive gets one.
    CWireReader in(transport->Payload());
    in.String();
    bool wantReply = in.Bool();
    if (!in.Ok() || !wantReply) return;
    transport->BeginPacket(uint8_t(SshMsg::RequestFailure));
    SendPacket();
}

void CSshSession::OnChannelOpenRequest() {
    constexpr uint32_t kAdministrativelyProhibited = 1;
    CWireReader in(transport->Payload());
    in.String();
    uint32_t senderChannel = in.Uint32();
    if (!in.Ok()) {
        RaiseProtocolError();
        return;
    }
    transport->BeginPacket(uint8_t(SshMsg::ChannelOpenFailure));
    transport->PutUint32(senderChannel);
    transport->PutUint32(kAdministrativelyProhibited);
    transport->PutCString("");
    transport->PutCString("");
    SendPacket();
}

void CSshSession::Dispatch(SshMsg type) {
    switch (type) {
        case SshMsg::Disconnect: OnDisconnectMessage(); break;
        case SshMsg::ExtInfo: OnExtInfo(); break;
        case SshMsg::GlobalRequest: OnGlobalRequest(); break;
        case SshMsg::ChannelOpen: OnChannelOpenRequest(); break;
        case SshMsg::ServiceAccept: OnServiceAccept(); break;
        case SshMsg::KexInit: OnKexInit(); break;
        case SshMsg::NewKeys: OnNewKeys(); break;
        case SshMsg::KexDhReply: OnKexDhReply(); break;
        case SshMsg::UserAuthFailure: OnUserAuthFailure(); break;
        case SshMsg::UserAuthSuccess: OnUserAuthSuccess(); break;
        case SshMsg::UserAuthBanner: OnUserAuthBanner(); break;
        case SshMsg::UserAuthPkOkOrInfoRequest: OnUserAuthMessage60(); break;
        case SshMsg::ChannelOpenConfirmation: OnChannelOpenConfirmation(); break;
        case SshMsg::ChannelOpenFailure: Raise(Err::ChannelOpenFailed); break;
        case SshMsg::ChannelWindowAdjust: OnChannelWindowAdjust(); break;
        case SshMsg::ChannelData: OnChannelData(); break;
        case SshMsg::ChannelExtendedData: OnChannelExtendedData(); break;
        case SshMsg::ChannelClose: OnChannelClose(); break;
        case SshMsg::ChannelRequest: OnChannelRequest(); break;
        case SshMsg::ChannelSuccess: OnChannelSuccess(); break;
        case SshMsg::ChannelFailure: Raise(Err::SubsystemUnavailable); break;
        default: break;  // other admitted messages (IGNORE, DEBUG, channel EOF...) need nothing
    }
}

void CSshSession::OnSend(int32_t error) {
    if (ended) return;
    if (error == 0) {
        writable = true;
        FlushSftpQueue();
        if (!Alive()) return;
    }
    if (writable || error != 0) {
        if (sessionState == ChannelReady || sessionState == ChannelClosed) {
            if (client) client->OnSendReady(error);
        }
    }
}

void CSshSession::OnAccept(int32_t error) {
    if (client) client->OnSessionAccept(error);
}

void CSshSession::OnTimer(int32_t timerId) {
    if (client) client->OnSessionTimer(timerId);
}

void CSshSession::OnConnect(int32_t error) {
    if (connected) return;
    if (error != 0) {
        Raise(error);
        return;
    }
    // The client speaks only after the server's identification line, so nothing is sent here.
    dataSeen = false;
    connected = true;
}

void CSshSession::OnClose(int32_t error) {
    ended = true;
    ReportClosed(error);
}

int32_t CSshSession::Receive(char* buffer, int32_t length, int32_t flags) {
    if (sessionState < ChannelSubsystem) return platform::Recv(socketHandle, buffer, length, flags);
    if (bannerText.Length() == 0 || length <= 0) return -1;
    uint32_t n = std::min(uint32_t(length), bannerText.Length());
    bannerText.Read(buffer, n);
    return int32_t(n);
}

int32_t CSshSession::SendData(const uint8_t* data, int32_t length, int32_t flags) {
    if (sessionState < ChannelSubsystem) return platform::Send(socketHandle, data, length, flags);
    if (length <= 0) return 0;
    // One append takes at most MaxReserve bytes; larger runs go in pieces so none is dropped.
    for (int32_t done = 0; done < length;) {
        uint32_t n = std::min(uint32_t(length - done), CByteBuffer::MaxReserve);
        uint32_t before = channelOut.Length();
        channelOut.Append(data + done, n);
        if (channelOut.Length() == before) return done > 0 ? done : -1;
        done += int32_t(n);
    }
    FlushChannel();
    return length;
}

void CSshSession::ReportConnectFinished(int32_t code) {
    if (client) client->OnConnectFinished(code, failureDetail);
}

void CSshSession::ReportClosed(int32_t error) {
    if (client) client->OnConnectionClosed(error);
}

bool NameListOffers(std::string_view list, std::string_view name) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string_view::npos ? list.size() : comma;
        if (list.substr(start, end - start) == name) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

// ---- identification ----

int32_t CSshSession::ExchangeVersions() {
    char text[IdentificationRead + 1] = {};
    int32_t n = Receive(text, int32_t(IdentificationRead), 0);
    if (n < 1) {
        // The server hung up (or the connection broke) before saying who it is.
        int32_t error = n < 0 ? platform::GetLastSocketError() : 0;
        if (n == 0) Raise(Err::Disconnected, "the server closed the connection");
        else if (error != 0 && error != platform::WsaWouldBlock) Raise(error);
        return 0;
    }
    identification.Append(text, uint32_t(n));
    return TakeVersionLine();
}

int32_t CSshSession::TakeVersionLine() {
    // Lines before the version line are allowed; each ends with a line feed. The version line
    // itself ends at a carriage return, line feed or NUL.
    for (;;) {
        const uint8_t* data = identification.Data();
        const uint32_t length = identification.Length();
        const bool versionLine = length >= 4 && std::memcmp(data, "SSH-", 4) == 0;
        uint32_t end = 0;
        while (end < length && data[end] != '\n' && !(versionLine && (data[end] == '\r' || data[end] == 0))) ++end;
        if (end > MaxIdentificationLine) {
            Raise(Err::NotSshServer, "identification line too long");
            return 0;
        }
        if (end == length) {
            // A partial first line that cannot become a version line still counts as a line.
            return 0;
        }
        if (versionLine) break;
        identification.Skip(end + 1);
        if (++linesBeforeVersion > MaxLinesBeforeVersion) {
            Raise(Err::NotSshServer, "no version line");
            return 0;
        }
    }

    const uint8_t* data = identification.Data();
    uint32_t end = 0;
    while (data[end] != '\n' && data[end] != '\r' && data[end] != 0) ++end;
    std::string serverLine(reinterpret_cast<const char*>(data), end);
    int major = 0, minor = 0;
    if (std::sscanf(serverLine.c_str(), "SSH-%d.%d", &major, &minor) < 2) {
        Raise(Err::NotSshServer);
        return 0;
    }
    if (!((major == 1 && minor == 99) || major == 2)) {
        Raise(Err::VersionMismatch);
        return 0;
    }
    transport = std::make_unique<CSshPacketLayer>();
    static const char kClientLine[] = "SSH-2.0-Velunor";
    std::string announce = std::string(kClientLine) + "\n";
    SendData(reinterpret_cast<const uint8_t*>(announce.data()), int32_t(announce.size()), 0);

    uint32_t rest = end;
    const uint32_t limit = identification.Length();
    while (rest < limit && (data[rest] == '\r' || data[rest] == '\n')) ++rest;
    // A NUL ends the line too; the packet stream then starts right after it.
    if (rest == end && rest < limit && data[rest] == 0) ++rest;
    if (rest < limit && !transport->Feed(data + rest, limit - rest)) {
        Raise(Err::ProtocolError);
        return 0;
    }
    SecureFill(identification.Data(), identification.Length(), 0);
    identification.Clear();

    versionStrings.Clear();
    versionStrings.PutCString(kClientLine);
    versionStrings.PutString(serverLine.data(), uint32_t(serverLine.size()));
    if (client) client->ServerIdentification = CWideString::FromUtf8(serverLine);
    identified = 1;
    phase = SshPhase::KeyExchange;

    // Old servers derive shorter MAC keys and sign in the bare form.
    size_t firstHyphen = serverLine.find('-');
    size_t secondHyphen = firstHyphen == std::string::npos ? std::string::npos : serverLine.find('-', firstHyphen + 1);
    std::string software = secondHyphen == std::string::npos ? std::string() : serverLine.substr(secondHyphen + 1);
    for (const char* prefix : {"2.1.0", "2.0.", "2.2.0", "2.3.0", "2.1 "}) {
        if (software.compare(0, std::strlen(prefix), prefix) == 0) legacyServer = 1;
    }
    return 1;
}

}  // namespace velunor
