#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/CByteBuffer.h"
#include "base/CSecureBlock.h"
#include "base/CWireReader.h"
#include "crypto/CSshKey.h"
#include "crypto_dh/CKeyExchange.h"
#include "net/CWinSocket.h"
#include "ssh/CSftpPacket.h"
#include "ssh/CSftpPacketSink.h"
#include "ssh/CSshPacketLayer.h"
#include "ssh/SshAlgorithms.h"

namespace velunor {

class CSftpClient;

// SSH message numbers the engine deals in; the wire byte becomes one of these in one place.
enum class SshMsg : uint8_t {
    None = 0,
    Disconnect = 1,
    Ignore = 2,
    Unimplemented = 3,
    Debug = 4,
    ServiceRequest = 5,
    ServiceAccept = 6,
    ExtInfo = 7,
    KexInit = 20,
    NewKeys = 21,
    KexDhInit = 30,  // also the elliptic-curve methods' init
    KexDhReply = 31,  // and their reply
    LastKexMethod = 49,
    UserAuthRequest = 50,
    UserAuthFailure = 51,
    UserAuthSuccess = 52,
    UserAuthBanner = 53,
    UserAuthPkOkOrInfoRequest = 60,
    UserAuthInfoResponse = 61,
    LastUserAuth = 79,
    GlobalRequest = 80,
    RequestFailure = 82,
    ChannelOpen = 90,
    ChannelOpenConfirmation = 91,
    ChannelOpenFailure = 92,
    ChannelWindowAdjust = 93,
    ChannelData = 94,
    ChannelExtendedData = 95,
    ChannelEof = 96,
    ChannelClose = 97,
    ChannelRequest = 98,
    ChannelSuccess = 99,
    ChannelFailure = 100,
    LastConnection = 127,
    Malformed = 255,
};

// Where a connection stands; each phase takes only its own messages.
enum class SshPhase : uint8_t {
    Identification,  // waiting for the server's version line
    KeyExchange,     // the first key exchange: transport messages only
    Authentication,  // keys in force, user authentication under way
    Connection,      // authenticated: the channel and SFTP
};

// Progress of a key exchange, the first or a later one.
enum class KexStep : uint8_t {
    Idle,             // none under way: a server KEXINIT starts one
    AwaitingReply,    // our KEXINIT and init message sent
    AwaitingNewKeys,  // our NEWKEYS sent, the keys switch at the server's
};

// What the client chose from the server's KEXINIT; in force once NEWKEYS switches keys.
struct NegotiatedAlgorithms {
    const KexAlgorithm* kex = nullptr;
    std::string hostKey;
    const CipherAlgorithm* cipherTx = nullptr;
    const CipherAlgorithm* cipherRx = nullptr;
    const MacAlgorithm* macTx = nullptr;
    const MacAlgorithm* macRx = nullptr;
    Compression compressionTx = Compression::None;
    Compression compressionRx = Compression::None;
};

// The SSH-2 client side of one connection, on top of its socket: identification, key exchange,
// user authentication and the session channel that carries SFTP. Everything happens inside the
// socket and timer handlers on the host's thread. An error ends the attempt through the
// component, which retires this object; the handler that raised it returns without going on.
class CSshSession : public CWinSocket, public CSftpPacketSink {
public:
    // Channel progress in sessionState.
    static constexpr int32_t ChannelNone = 0;
    static constexpr int32_t ChannelSubsystem = 3;
    static constexpr int32_t ChannelReady = 6;
    static constexpr int32_t ChannelClosed = 7;
    static constexpr int32_t InactivityTimer = 1;
    static constexpr uint32_t ReceiveChunk = 32768;
    static constexpr uint32_t IdentificationRead = 1023;
    // The version line and any line before it; longer lines, or more lines before it, are no
    // SSH server's.
    static constexpr uint32_t MaxIdentificationLine = 255;
    static constexpr uint32_t MaxLinesBeforeVersion = 50;
    static constexpr uint32_t SendEventChunk = 8192;

    // bufferSize is the component's effective BufferSize, which sizes the channel windows; its
    // MaxRequests, when above 1, widens them so that many replies fit at once.
    CSshSession(CSftpClient* owner, int32_t bufferSize);
    ~CSshSession() override;

    void OnReceive(int32_t error) override;
    void OnSend(int32_t error) override;
    void OnAccept(int32_t error) override;
    void OnConnect(int32_t error) override;
    void OnClose(int32_t error) override;
    void OnTimer(int32_t timerId) override;

    // Before the channel exists, the socket's own receive; from then on banner text, or -1 when
    // there is none.
    virtual int32_t Receive(char* buffer, int32_t length, int32_t flags);
    // Before the channel exists, a plain socket send; from then on the bytes join channelOut,
    // the channel is flushed and length is returned.
    virtual int32_t SendData(const uint8_t* data, int32_t length, int32_t flags);
    // Moves sftpOut into the channel as far as the server's window allows.
    virtual void FlushSftpQueue();
    // Output that waits for the socket or the window: the pump's idle step sends it.
    bool OutputWaiting() const;
    bool WantsWrite() const override { return OutputWaiting(); }

    void SendSftpPacket(std::unique_ptr<CSftpPacket> packet) override;

    CSftpClient* client;
    std::unique_ptr<CSshPacketLayer> transport;
    CByteBuffer versionStrings;
    CByteBuffer hashInput;
    CSecureBlock sessionId;
    uint32_t remoteChannel = 0;
    int32_t sessionState = ChannelNone;
    CByteBuffer bannerText;
    CByteBuffer channelOut;
    int32_t localWindow;
    int32_t remoteWindow = 0;
    int32_t localMaxPacket;
    // The window that lets the requests in flight be answered without waiting for a top-up; 0
    // with one request at a time, when the window follows BufferSize alone.
    int32_t requestWindow = 0;
    int32_t remoteMaxPacket = 0;
    std::unique_ptr<CSftpPacket> inPacket;
    std::unique_ptr<CKeyExchange> kex;
    CByteBuffer channelIn;
    int32_t legacyServer = 0;
    int32_t methodsKnown = 0;
    int32_t tryPassword = 0;
    int32_t tryPublicKey = 0;
    int32_t tryNone = 1;
    int32_t trySecurId = 0;
    int32_t tryKeyboard = 0;
    int32_t publicKeyPhase = 1;
    CByteBuffer keyboardAnswer;
    std::unique_ptr<CSshKey> hostKey;
    std::unique_ptr<CSshKey> userKey;
    CByteBuffer sftpOut;
    bool writable = false;
    bool dataSeen = false;
    bool connected = false;
    int32_t identified = 0;
    SshPhase phase = SshPhase::Identification;
    KexStep kexStep = KexStep::Idle;
    NegotiatedAlgorithms chosen;
    // The signature algorithms the server accepts for user keys (its extension info), empty
    // when it sent none; and the host key algorithms its KEXINIT listed.
    std::string serverSigAlgs;
    std::string serverHostKeyAlgorithms;

protected:
    // Where the engine reports to its component: the end of a connection attempt (0 when the
    // SFTP subsystem is ready) and a closed connection. The component retires this session on
    // an error, so callers return at once afterwards.
    virtual void ReportConnectFinished(int32_t code);
    virtual void ReportClosed(int32_t error);
    // Bytes of the encrypted stream after the identification; a connection hands out what it
    // buffered behind a proxy's reply first.
    virtual int32_t ReadStream(uint8_t* buffer, int32_t length);

private:
    // Sends wire bytes on the socket for the packet layer.
    class CSocketSink final : public CSshPacketLayer::Sink {
    public:
        explicit CSocketSink(CSshSession& s) : session(s) {}
        int Send(std::span<const uint8_t> bytes) override;

    private:
        CSshSession& session;
    };

    // The engine ends the attempt with code (detail, when given, follows the code's text in what
    // the host is told); nothing more of the received data is processed.
    void Raise(int32_t code, std::string detail = {});
    // A protocol violation: DISCONNECT with reason 2 goes out first, then the attempt ends.
    void RaiseProtocolError(std::string detail = {});
    // Sends DISCONNECT (best effort: the connection ends anyway).
    void SendDisconnect(uint32_t reason, const char* description);
    // True while this session is still the component's live connection and no error ended it.
    bool Alive() const;
    void RestartInactivityTimer();
    bool SendPacket();
    void MessageLoop();
    void MessageLoopCorked();
    // Whether the current phase takes a message of this number.
    bool Admits(SshMsg type) const;
    void Dispatch(SshMsg type);
    void OnDisconnectMessage();
    void OnGlobalRequest();
    void OnChannelOpenRequest();

    // Identification.
    int32_t ExchangeVersions();
    // The version line once it is complete; 0 while waiting for more lines.
    int32_t TakeVersionLine();

    // Key exchange.
    void OnKexInit();
    // Chooses every algorithm from the server's KEXINIT fields; empty on success, else what
    // had nothing in common (for the host's error text).
    std::string NegotiateAlgorithms(CWireReader& in, const std::string& hostKeysOffered,
                                    const std::string& ciphersOffered);
    void SendKexDhInit();
    void OnKexDhReply();
    bool KeyPendingProtections(const CSecureBlock& kMpint, const CSecureBlock& h);
    void OnNewKeys();
    void OnExtInfo();

    // Authentication.
    void OnServiceAccept();
    void OnUserAuthFailure();
    void OnUserAuthBanner();
    void OnUserAuthMessage60();
    void SendNextAuthRequest();
    void NextMethodAfterRefusal();
    void SendSignedPublicKeyRequest();
    void AnswerKeyboardPrompts();

    // Channel.
    void OnUserAuthSuccess();
    void OnChannelOpenConfirmation();
    void OnChannelSuccess();
    void OnChannelWindowAdjust();
    void OnChannelData();
    void OnChannelExtendedData();
    // Counts received channel bytes against the window and tops it up; false when sending failed.
    bool ConsumeWindow(size_t bytes);
    void OnChannelClose();
    void OnChannelRequest();
    void SendSubsystemRequest();
    void ReadyTransition();
    bool ReassembleSftp();
    // The receive window a top-up restores.
    int32_t FullWindow() const;
    int32_t FlushChannel();
    void DrainOutput();

    CSocketSink socketSink{*this};
    bool ended = false;
    // Non-zero while received messages are handled: SFTP requests wait and go out together.
    int32_t corked = 0;
    // Text that follows the code's own in the host's error message of a failed attempt.
    std::string failureDetail;
    // Bytes of the identification read so far, and how many lines came before the version.
    CByteBuffer identification;
    uint32_t linesBeforeVersion = 0;
};

// True when a name-list offers name exactly (a whole entry, not part of one).
bool NameListOffers(std::string_view list, std::string_view name);

}  // namespace velunor
