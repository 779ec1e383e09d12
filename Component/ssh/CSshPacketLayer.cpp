#include "ssh/CSshPacketLayer.h"

#include <cstring>
#include <string_view>

#include "base/CWireReader.h"
#include "base/SecureFill.h"
#include "ssh/RandomValue.h"

namespace velunor {

namespace {

constexpr uint8_t MsgDisconnect = 1;
constexpr uint8_t MsgIgnore = 2;
constexpr uint8_t MsgDebug = 4;
constexpr uint8_t MsgServiceRequest = 5;
constexpr uint8_t MsgServiceAccept = 6;
constexpr uint8_t MsgKexInit = 20;
constexpr uint8_t MsgNewKeys = 21;
constexpr uint8_t MsgFirstBeyondKex = 50;

constexpr uint32_t HeaderLength = 5;  // length field and padding-length byte
constexpr uint32_t ClearBlockSize = 8;
constexpr uint32_t MinPadding = 4;
// Block sizes the framing can use: the first block must hold the header, and the padding
// (at most block size + 3) must fit its one-byte length.
constexpr int MinBlockSize = 8;
constexpr int MaxBlockSize = 64;
constexpr uint32_t ZlibPiece = 4096;

uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Plaintext must not linger in a buffer that is only rewound.
void WipeAndClear(CByteBuffer& buffer) {
    SecureFill(buffer.Data(), buffer.Length(), 0);
    buffer.Clear();
}

bool BlockSizeUsable(const CPacketProtection& protection) {
    return protection.BlockSize() >= MinBlockSize && protection.BlockSize() <= MaxBlockSize;
}

}  // namespace

CSshPacketLayer::CSshPacketLayer(uint32_t firstSequence)
    : rxSequence(firstSequence), txSequence(firstSequence) {}

CSshPacketLayer::~CSshPacketLayer() {
    if (deflateStarted) deflateEnd(&deflater);
    if (inflateStarted) inflateEnd(&inflater);
    WipeAndClear(held);
}

bool CSshPacketLayer::Feed(const uint8_t* bytes, uint32_t length) {
    if (length == 0) return true;
    uint8_t* p = inBuffer.Reserve(length);
    if (p == nullptr) return false;
    std::memcpy(p, bytes, length);
    return true;
}

uint8_t CSshPacketLayer::Fail() {
    // Once framing is lost nothing later in the stream can be trusted.
    broken = true;
    rxPacketLength = 0;
    WipeAndClear(inPayload);
    return Malformed;
}

uint8_t CSshPacketLayer::ReadPacket() {
    if (broken) return Malformed;
    CPacketProtection* protection = encrypting ? rxProtection.get() : nullptr;
    const uint32_t first = protection ? protection->LengthBytes() : ClearBlockSize;
    const uint32_t tag = protection ? protection->TagLength() : 0;

    if (rxPacketLength == 0) {
        if (inBuffer.Length() < first) return NoMessage;
        WipeAndClear(inPayload);
        uint8_t* head = inPayload.Reserve(first);
        if (head == nullptr) return Fail();
        uint32_t length = 0;
        if (protection) {
            if (!protection->OpenLength(rxSequence, inBuffer.Data(), head, length)) return Fail();
        } else {
            std::memcpy(head, inBuffer.Data(), first);
            length = LoadBe32(head);
        }
        if (length < HeaderLength || length > MaxPacketLength) return Fail();
        // A packet shorter than the bytes already read, or one that does not end on a block
        // boundary under a cipher, could only be waited for forever or decrypted in part.
        uint32_t total = length + 4;
        if (total < first) return Fail();
        if (protection && (total - protection->PaddingStart()) % protection->BlockSize() != 0) return Fail();
        rxPacketLength = length;
    }

    const uint32_t total = rxPacketLength + 4;
    if (inBuffer.Length() < total || inBuffer.Length() - total < tag) return NoMessage;

    if (inPayload.Reserve(total - first) == nullptr && total != first) return Fail();
    if (protection) {
        if (!protection->Open(rxSequence, inBuffer.Data(), total, inPayload.Data())) return Fail();
    } else {
        std::memcpy(inPayload.Data() + first, inBuffer.Data() + first, total - first);
    }
    inBuffer.Skip(total + tag);
    ++rxSequence;  // wraps modulo 2^32 like the peer's counter
    rxPacketLength = 0;

    const uint32_t padding = inPayload.Data()[4];
    // Under 4 padding bytes, or no room left for the message type: length or keys are wrong.
    if (padding < MinPadding || padding > total - HeaderLength - 1) return Fail();
    inPayload.Skip(HeaderLength);
    inPayload.TrimEnd(padding);

    if (Compressing(rxCompression)) {
        if (!Decompress(inPayload.Bytes())) return Fail();
        WipeAndClear(inPayload);
        uint8_t* p = inPayload.Reserve(scratch.Length());
        if (p == nullptr && scratch.Length() != 0) return Fail();
        if (scratch.Length() != 0) std::memcpy(p, scratch.Data(), scratch.Length());
        WipeAndClear(scratch);
    }

    // Message number 0 does not exist; taken as "nothing buffered" it would stall the stream.
    if (inPayload.Length() == 0) return Fail();
    uint8_t type = inPayload.GetByte();
    if (type == NoMessage) return Fail();
    // Under the strict rules the packet after NEWKEYS is number 0 again.
    if (type == MsgNewKeys && strictKex) rxSequence = 0;
    return type;
}

uint8_t CSshPacketLayer::NextMessage(uint32_t* payloadLength) {
    for (;;) {
        uint8_t type = ReadPacket();
        // During a strict first key exchange these must not appear at all: the engine ends the
        // connection on them, so they go up.
        const bool swallow = !(strictKex && !encrypting);
        if (type == MsgIgnore && swallow) continue;
        if (type == MsgDebug && swallow) {
            // Always-display flag, message and language tag: nothing here shows them.
            continue;
        }
        if (type == MsgDisconnect) {
            CWireReader fields(inPayload.Bytes());
            disconnectReason = fields.Uint32();
            std::string_view description = fields.Text();
            disconnectText = CWideString::FromUtf8(description);
        }
        if (payloadLength != nullptr)
            *payloadLength = (type == NoMessage || type == Malformed) ? 0 : inPayload.Length();
        return type;
    }
}

void CSshPacketLayer::TrackAppend(uint32_t before, uint32_t expected) {
    if (outPayload.Length() - before != expected) outFailed = true;
}

void CSshPacketLayer::BeginPacket(uint8_t messageType) {
    WipeAndClear(outPayload);
    outFailed = false;
    const uint8_t header[6] = {0, 0, 0, 0, 0, messageType};
    outPayload.Append(header, sizeof(header));
    TrackAppend(0, sizeof(header));
}

void CSshPacketLayer::PutByte(uint8_t v) {
    uint32_t before = outPayload.Length();
    outPayload.PutByte(v);
    TrackAppend(before, 1);
}

void CSshPacketLayer::PutUint32(uint32_t v) {
    uint32_t before = outPayload.Length();
    outPayload.PutUint32(v);
    TrackAppend(before, 4);
}

void CSshPacketLayer::PutString(const void* data, uint32_t length) {
    uint32_t before = outPayload.Length();
    outPayload.PutString(data, length);
    // Refused lengths must not wrap the expected growth and pass the check.
    if (length > CByteBuffer::MaxReserve) outFailed = true;
    else TrackAppend(before, length + 4);
}

void CSshPacketLayer::PutCString(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n > CByteBuffer::MaxReserve) {
        outFailed = true;
        return;
    }
    PutString(text ? text : "", uint32_t(n));
}

void CSshPacketLayer::PutMpint(const BIGNUM* x) {
    uint32_t before = outPayload.Length();
    outPayload.PutMpint(x);
    // An mpint is at least its length field; nothing written means it was refused.
    if (outPayload.Length() - before < 4) outFailed = true;
}

bool CSshPacketLayer::SendPacket(Sink& socket) {
    if (outFailed || outPayload.Length() <= HeaderLength) {
        WipeAndClear(outPayload);
        return false;
    }
    const uint8_t type = outPayload.Data()[HeaderLength];
    // The peer switches keys at this side's NEWKEYS and takes only key exchange messages before
    // it; anything else sent now would be read under the wrong keys, or not at all.
    if (keyExchangeUnderWay &&
        (type >= MsgFirstBeyondKex || type == MsgServiceRequest || type == MsgServiceAccept)) {
        const uint32_t length = outPayload.Length() - HeaderLength;
        const uint32_t before = held.Length();
        held.PutUint32(length);
        held.Append(outPayload.Data() + HeaderLength, length);
        const bool kept = held.Length() - before == length + 4;
        if (!kept) held.TrimEnd(held.Length() - before);
        WipeAndClear(outPayload);
        return kept;
    }
    CPacketProtection* protection = encrypting ? txProtection.get() : nullptr;
    const uint32_t b = protection ? protection->BlockSize() : ClearBlockSize;
    const uint32_t start = protection ? protection->PaddingStart() : 0;

    if (Compressing(txCompression)) {
        std::span<const uint8_t> body = outPayload.Bytes().subspan(HeaderLength);
        if (!Compress(body)) {
            WipeAndClear(outPayload);
            WipeAndClear(scratch);
            return false;
        }
        WipeAndClear(outPayload);
        const uint8_t header[HeaderLength] = {};
        outPayload.Append(header, HeaderLength);
        uint8_t* p = outPayload.Reserve(scratch.Length());
        bool ok = outPayload.Length() == HeaderLength + scratch.Length() && p != nullptr;
        if (ok) std::memcpy(p, scratch.Data(), scratch.Length());
        WipeAndClear(scratch);
        if (!ok) {
            WipeAndClear(outPayload);
            return false;
        }
    }

    uint32_t n = outPayload.Length() - start;
    uint32_t padding = b - n % b;
    if (padding < MinPadding) padding += b;
    uint8_t* pad = outPayload.Reserve(padding);
    if (pad == nullptr) {
        WipeAndClear(outPayload);
        return false;
    }
    // Random padding once keyed, and for NEWKEYS, the last packet under the old keys.
    if (encrypting || type == MsgNewKeys) {
        if (!PaddingFill(std::span(pad, padding))) {
            WipeAndClear(outPayload);
            return false;
        }
    } else {
        std::memset(pad, 0, padding);
    }
    uint8_t* packet = outPayload.Data();
    const uint32_t total = outPayload.Length();
    StoreBe32(packet, total - 4);
    packet[4] = uint8_t(padding);

    const uint32_t tag = protection ? protection->TagLength() : 0;
    uint8_t* wire = outBuffer.Reserve(total + tag);
    if (wire == nullptr) {
        WipeAndClear(outPayload);
        return false;
    }
    if (protection) {
        // A protection that fails cannot be sent around: the peer would refuse the packet.
        if (!protection->Seal(txSequence, packet, total, wire)) {
            outBuffer.TrimEnd(total + tag);
            WipeAndClear(outPayload);
            return false;
        }
    } else {
        std::memcpy(wire, packet, total);
    }

    ++txSequence;
    if (type == MsgNewKeys && strictKex) txSequence = 0;
    WipeAndClear(outPayload);
    if (type == MsgKexInit) keyExchangeUnderWay = true;
    if (!outputHeld) FlushOutput(socket);
    return true;
}

bool CSshPacketLayer::SendHeld(Sink& socket) {
    if (keyExchangeUnderWay) return true;
    CWireReader records(held.Bytes());
    bool ok = true;
    while (ok && records.Remaining() != 0) {
        auto payload = records.String();
        if (!records.Ok() || payload.empty()) {
            ok = false;
            break;
        }
        WipeAndClear(outPayload);
        outFailed = false;
        const uint8_t header[HeaderLength] = {};
        outPayload.Append(header, HeaderLength);
        TrackAppend(0, HeaderLength);
        outPayload.Append(payload.data(), uint32_t(payload.size()));
        TrackAppend(HeaderLength, uint32_t(payload.size()));
        ok = SendPacket(socket);
    }
    WipeAndClear(held);
    return ok;
}

int CSshPacketLayer::FlushOutput(Sink& socket) {
    if (outBuffer.Length() == 0) return 0;
    int sent = socket.Send(outBuffer.Bytes());
    if (sent > 0) outBuffer.Skip(uint32_t(sent) < outBuffer.Length() ? uint32_t(sent) : outBuffer.Length());
    return sent;
}

bool CSshPacketLayer::TakePendingKeys() {
    if (!pendingTx || !pendingRx) return false;
    if (!BlockSizeUsable(*pendingTx) || !BlockSizeUsable(*pendingRx)) return false;
    txProtection = std::move(pendingTx);
    rxProtection = std::move(pendingRx);
    txCompression = pendingTxCompression;
    rxCompression = pendingRxCompression;
    pendingTxCompression = pendingRxCompression = Compression::None;
    encrypting = true;
    keyExchangeUnderWay = false;
    return true;
}

bool CSshPacketLayer::StartCompression(int level) {
    if (deflateStarted) deflateEnd(&deflater);
    if (inflateStarted) inflateEnd(&inflater);
    deflateStarted = inflateStarted = zlibReady = false;
    deflater = z_stream{};
    inflater = z_stream{};
    int deflateLevel = (level >= 1 && level <= 9) ? level : Z_DEFAULT_COMPRESSION;
    deflateStarted = deflateInit(&deflater, deflateLevel) == Z_OK;
    inflateStarted = inflateInit(&inflater) == Z_OK;
    zlibReady = deflateStarted && inflateStarted;
    return zlibReady;
}

bool CSshPacketLayer::Compress(std::span<const uint8_t> in) {
    WipeAndClear(scratch);
    if (!deflateStarted) return false;
    if (in.empty()) return true;
    deflater.next_in = const_cast<Bytef*>(in.data());
    deflater.avail_in = uInt(in.size());
    uint8_t piece[ZlibPiece];
    bool ok = true;
    // A piece filled to the end may mean more output is waiting in the stream.
    do {
        deflater.next_out = piece;
        deflater.avail_out = ZlibPiece;
        int rc = deflate(&deflater, Z_PARTIAL_FLUSH);
        uint32_t produced = ZlibPiece - deflater.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) ok = false;
        if (ok && produced > 0) {
            uint32_t before = scratch.Length();
            scratch.Append(piece, produced);
            if (scratch.Length() - before != produced) ok = false;
        }
    } while (ok && deflater.avail_out == 0);
    if (deflater.avail_in != 0) ok = false;
    SecureFill(piece, sizeof(piece), 0);
    deflater.next_in = nullptr;
    return ok;
}

bool CSshPacketLayer::Decompress(std::span<const uint8_t> in) {
    WipeAndClear(scratch);
    if (!inflateStarted) return false;
    inflater.next_in = const_cast<Bytef*>(in.data());
    inflater.avail_in = uInt(in.size());
    uint8_t piece[ZlibPiece];
    bool ok = true;
    for (;;) {
        inflater.next_out = piece;
        inflater.avail_out = ZlibPiece;
        int rc = inflate(&inflater, Z_PARTIAL_FLUSH);
        uint32_t produced = ZlibPiece - inflater.avail_out;
        if (produced > 0) {
            if (produced > MaxPayloadLength - scratch.Length()) {
                ok = false;
                break;
            }
            uint32_t before = scratch.Length();
            scratch.Append(piece, produced);
            if (scratch.Length() - before != produced) {
                ok = false;
                break;
            }
        }
        if (rc == Z_OK) continue;
        // No progress left to make: the input is used up. Anything else is a broken stream,
        // whose cut-off output must not pass for the peer's message.
        ok = (rc == Z_BUF_ERROR || rc == Z_STREAM_END);
        break;
    }
    if (inflater.avail_in != 0) ok = false;
    SecureFill(piece, sizeof(piece), 0);
    inflater.next_in = nullptr;
    return ok;
}

}  // namespace velunor
