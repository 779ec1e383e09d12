#pragma once

#include <openssl/bn.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/CByteBuffer.h"
#include "base/CSecureBlock.h"
#include "base/CWideString.h"
#include "crypto/CPacketProtection.h"
#include "ssh/SshAlgorithms.h"

namespace velunor {

// The SSH-2 binary packet protocol over one TCP connection: received bytes in, messages out, and
// outgoing messages framed, padded, compressed, authenticated and encrypted. It knows nothing of
// what messages mean except DISCONNECT, IGNORE and DEBUG, which it consumes itself.
//
// Until the first key switch packets travel in clear with block size 8, no MAC and no
// compression. The key exchange puts the next protections, keyed, into the pending slots, and the
// NEWKEYS handler puts them in force for both directions at once with TakePendingKeys.
class CSshPacketLayer {
public:
    // Message numbers this layer reports that are not messages.
    static constexpr uint8_t NoMessage = 0;    // no complete packet buffered yet
    static constexpr uint8_t Malformed = 255;  // the stream is broken; the connection must end

    static constexpr uint32_t MaxPacketLength = 262144;
    // A decompressed payload larger than any packet could carry uncompressed is refused.
    static constexpr uint32_t MaxPayloadLength = MaxPacketLength;

    // Where wire bytes go: returns how many of them the socket took (0 to all), or -1.
    class Sink {
    public:
        virtual int Send(std::span<const uint8_t> bytes) = 0;

    protected:
        ~Sink() = default;
    };

    // Both sequence numbers start at firstSequence; a connection starts at 0.
    explicit CSshPacketLayer(uint32_t firstSequence = 0);
    virtual ~CSshPacketLayer();
    CSshPacketLayer(const CSshPacketLayer&) = delete;
    CSshPacketLayer& operator=(const CSshPacketLayer&) = delete;

    // Received wire bytes; false (nothing kept) when the input buffer cannot hold them.
    [[nodiscard]] bool Feed(const uint8_t* bytes, uint32_t length);
    [[nodiscard]] bool Feed(std::span<const uint8_t> bytes) { return Feed(bytes.data(), uint32_t(bytes.size())); }

    // The next message for the engine: its number with the payload positioned after the type
    // byte, NoMessage while none is complete, Malformed (for good) once the stream is broken.
    // IGNORE and DEBUG are swallowed (except during a strict first key exchange); a DISCONNECT
    // keeps its description (DisconnectText) and reason (DisconnectReason) and is returned as 1.
    uint8_t NextMessage(uint32_t* payloadLength = nullptr);

    // Outgoing message: BeginPacket, the field writers, then SendPacket.
    void BeginPacket(uint8_t messageType);
    void PutByte(uint8_t v);
    void PutBool(bool v) { PutByte(v ? 1 : 0); }
    void PutUint32(uint32_t v);
    void PutString(const void* data, uint32_t length);
    void PutString(std::span<const uint8_t> bytes) { PutString(bytes.data(), uint32_t(bytes.size())); }
    void PutCString(const char* text);
    void PutMpint(const BIGNUM* x);

    // Completes the packet under construction, appends it to the output buffer and offers all
    // buffered output to the sink once; what the sink does not take waits for FlushOutput.
    // False when the packet could not be built (a field did not fit, compression failed, the
    // MAC in force is unusable, the output buffer is full): nothing of it was queued, and the
    // connection cannot go on.
    [[nodiscard]] bool SendPacket(Sink& socket);
    // From the KEXINIT this side sends until the keys switch only transport messages may go out;
    // SendPacket keeps any other message back meanwhile. After the switch these send what was
    // kept, in order, under the new keys (false as SendPacket gives it).
    bool KeyExchangeUnderWay() const { return keyExchangeUnderWay; }
    [[nodiscard]] bool SendHeld(Sink& socket);
    // Offers the waiting output to the sink (a send event): bytes taken, 0 if none waited, or -1.
    int FlushOutput(Sink& socket);
    // While held, SendPacket only queues: a burst of packets then leaves in one FlushOutput.
    void HoldOutput(bool hold) { outputHeld = hold; }
    uint32_t OutputPending() const { return outBuffer.Length(); }

    // Field readers on the current message (after NextMessage).
    uint8_t GetByte() { return inPayload.GetByte(); }
    bool GetBool() { return inPayload.GetByte() != 0; }
    uint32_t GetUint32() { return inPayload.GetUint32(); }
    [[nodiscard]] uint32_t GetMpint(BIGNUM* x) { return inPayload.GetMpint(x); }
    [[nodiscard]] CSecureBlock GetString() { return inPayload.GetString(); }
    // The unread rest of the payload, for a CWireReader; valid until the next NextMessage.
    std::span<const uint8_t> Payload() const { return inPayload.Bytes(); }

    // The protections and compression of the coming key switch, made and keyed by the key
    // exchange; a new call replaces (and wipes) what was pending.
    void SetPendingProtection(std::unique_ptr<CPacketProtection> tx, std::unique_ptr<CPacketProtection> rx) {
        pendingTx = std::move(tx);
        pendingRx = std::move(rx);
    }
    void SetPendingCompression(Compression tx, Compression rx) {
        pendingTxCompression = tx;
        pendingRxCompression = rx;
    }
    bool HasPendingKeys() const { return pendingTx && pendingRx; }

    // Puts the pending protections and compression in force for both directions and empties
    // the pending slots; the objects replaced are destroyed, which wipes their keys. Returns
    // false and changes nothing when a pending protection is missing or its block size is one
    // the framing cannot use.
    [[nodiscard]] bool TakePendingKeys();
    bool Encrypting() const { return encrypting; }

    // Compression negotiated to start after user authentication starts now, in both directions:
    // called as USERAUTH_SUCCESS is taken, before the next packet is read or sent.
    void AuthenticationDone() { authenticated = true; }

    // The strict key exchange rules, once both sides have agreed to them: sequence numbers start
    // again at 0 after every NEWKEYS, and until the first one IGNORE and DEBUG are handed up
    // (where they end the connection) instead of being swallowed.
    void SetStrictKeyExchange() { strictKex = true; }
    bool StrictKeyExchange() const { return strictKex; }

    // Sets up the connection's deflate and inflate streams (ending any earlier ones). level is
    // the deflate level 1 to 9; any other value still starts the stream at zlib's default level,
    // because compression may be in force for sending even when the level was turned off.
    [[nodiscard]] bool StartCompression(int level);

    // The description and reason code of the last DISCONNECT received (empty and 0 if none).
    const CWideString& DisconnectText() const { return disconnectText; }
    uint32_t DisconnectReason() const { return disconnectReason; }

    uint32_t TxSequence() const { return txSequence; }
    uint32_t RxSequence() const { return rxSequence; }

private:
    uint8_t ReadPacket();
    uint8_t Fail();
    bool Compressing(Compression kind) const {
        return encrypting && (kind == Compression::Zlib || (kind == Compression::ZlibAfterAuth && authenticated));
    }
    bool Compress(std::span<const uint8_t> in);
    bool Decompress(std::span<const uint8_t> in);
    void TrackAppend(uint32_t before, uint32_t expected);

    CByteBuffer inBuffer;
    CByteBuffer outBuffer;
    CByteBuffer inPayload;
    CByteBuffer outPayload;
    bool encrypting = false;
    CWideString disconnectText;
    uint32_t disconnectReason = 0;
    CByteBuffer scratch;
    z_stream inflater{};
    z_stream deflater{};
    bool deflateStarted = false;
    bool inflateStarted = false;
    bool zlibReady = false;
    // Null in force means none: block size 8, no MAC.
    std::unique_ptr<CPacketProtection> txProtection;
    std::unique_ptr<CPacketProtection> rxProtection;
    std::unique_ptr<CPacketProtection> pendingTx;
    std::unique_ptr<CPacketProtection> pendingRx;
    Compression txCompression = Compression::None;
    Compression rxCompression = Compression::None;
    Compression pendingTxCompression = Compression::None;
    Compression pendingRxCompression = Compression::None;
    bool authenticated = false;
    bool strictKex = false;
    uint32_t rxSequence;
    uint32_t txSequence;
    uint32_t rxPacketLength = 0;
    bool broken = false;
    bool outFailed = false;
    bool keyExchangeUnderWay = false;
    bool outputHeld = false;
    // Payloads (type and fields) kept back during a key exchange, each after its uint32 length.
    CByteBuffer held;
};

}  // namespace velunor
