/*
 * Drives CSshPacketLayer end to end in-process: messages are built with BeginPacket and the Put
 * calls, sent into a ByteSink, then fed back through Feed and read out with NextMessage, with the
 * helpers in PacketLayerTestKit.h keying two layers against each other. The parameterised round
 * trip covers every cipher, MAC and compression suite, and the receiver must get the same messages
 * whether the wire arrives whole or byte by byte. Smaller tables pin down length bounds, padding,
 * tampering, sequence wrap, inflation limits, output queueing and the rules for switching keys.
 * Keys are always made pending first and only take effect through TakePendingKeys, and compression
 * only through StartCompression after that, mirroring what the session does on NEWKEYS.
 */
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <random>

#include "base/CByteBuffer.h"
#include "ssh/CSshPacketLayer.h"
#include "unit/ssh/PacketLayerTestKit.h"

namespace velunor::test {
namespace {

// Message number of NEWKEYS; the kit's Receive also switches keys when it sees 21.
constexpr uint8_t kNewKeys = 21;

// Table rows print as their label in failure messages.
template <class Row>
auto operator<<(std::ostream& os, const Row& row) -> decltype(row.label, os) {
    return os << row.label;
}

// SSH string encoding: a four-byte big-endian length, then the bytes; seven 'x' become 00 00 00 07
// followed by seven 0x78.
Bytes EncodedString(const Bytes& body) {
    Bytes out = {uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                 uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Deterministic filler: the same seed gives the same bytes on every run, and each byte is the low
// eight bits of one generator draw.
Bytes Noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& v : b) v = uint8_t(gen());
    return b;
}

// Each message carries one string field; as received, the payload is that string's encoding.
struct Outgoing {
    uint8_t type;
    Bytes body;
};

// Different seeds give the noise messages different contents, so traffic before NEWKEYS, after it
// and in reply is never byte-identical.
std::vector<Outgoing> SampleTraffic(unsigned seed) {
    return {
        {50, {}},
        {94, Bytes(7, 'x')},
        {94, Noise(5000, seed)},            // more than one zlib piece, incompressible
        {94, Bytes(40000, 'a')},            // compresses to far less than it inflates to
        {98, Noise(33, seed + 1)},
    };
}

// PutString writes the length prefix, so each packet's payload after the type is
// EncodedString(body).
void SendAll(CSshPacketLayer& layer, ByteSink& sink, const std::vector<Outgoing>& traffic) {
    for (const auto& m : traffic) {
        layer.BeginPacket(m.type);
        layer.PutString(m.body.data(), uint32_t(m.body.size()));
        ASSERT_TRUE(layer.SendPacket(sink));
    }
}

// Appends what the receiver should hand up for each sent message, in send order.
void Expect(std::vector<Message>& expected, const std::vector<Outgoing>& traffic) {
    for (const auto& m : traffic) expected.push_back({m.type, EncodedString(m.body)});
}

// NEWKEYS itself goes out under the old keys; only after SendPacket are the sender's pending keys
// taken, as the session does.
void SendNewKeys(CSshPacketLayer& layer, ByteSink& sink) {
    layer.BeginPacket(kNewKeys);
    ASSERT_TRUE(layer.SendPacket(sink));
    ASSERT_TRUE(SwitchOnNewKeys(layer));
}

// -1 means no counting cipher was wired in (copying ciphers and the non-block modes), which makes
// the decryption count check below skip that suite.
long Decrypted(const CountingCipher* c) { return c ? c->decrypted : -1; }

class PacketLayerRoundTrip : public ::testing::TestWithParam<Suite> {};

// Clear traffic, NEWKEYS, then keyed traffic both ways; the receiving side is fed in one piece
// and byte by byte and must yield the same messages, each packet decrypted exactly once.
TEST_P(PacketLayerRoundTrip, DeliversSameMessagesWholeAndByteByByte) {
    const Suite& suite = GetParam();
    const bool keyed = suite.cipher != nullptr;
    // spare exists only to give serverBytewise its own pending keys; both receivers get seed 1
    // material and so can decrypt the same client stream.
    CSshPacketLayer client, server, serverBytewise, spare;
    CountingCipher *rxWhole = nullptr, *rxBytewise = nullptr;
    if (keyed) {
        rxWhole = KeyPending(client, server, suite);
        rxBytewise = KeyPending(spare, serverBytewise, suite);
    }

    ByteSink toServer, toClient;
    std::vector<Message> expected;
    auto before = SampleTraffic(1), after = SampleTraffic(2);
    SendAll(client, toServer, before);
    Expect(expected, before);
    // Byte offset where packets sent under the new keys begin, right after the NEWKEYS packet.
    size_t keyedFrom = 0;
    if (keyed) {
        SendNewKeys(client, toServer);
        expected.push_back({kNewKeys, {}});
        keyedFrom = toServer.bytes.size();
    }
    SendAll(client, toServer, after);
    Expect(expected, after);

    // Both receivers decode the same wire: one in a single Feed, one a byte at a time; the second
    // must not decrypt any byte twice.
    EXPECT_EQ(Receive(server, toServer.bytes, toServer.bytes.size()), expected);
    EXPECT_EQ(Receive(serverBytewise, toServer.bytes, 1), expected);
    EXPECT_EQ(client.TxSequence(), server.RxSequence());

    if (keyed && Decrypted(rxWhole) >= 0) {
        // Tag bytes are never decrypted; with hmac-sha1 and five keyed packets that is 5 * 20 =
        // 100 bytes left out of the count.
        const long macBytes = long(TagBytes(suite)) * long(after.size());
        // Encrypt-then-MAC leaves each length field in clear: those bytes are never decrypted.
        const bool clearLength = MakeProtection(suite, 0)->LengthBytes() == 4;
        // Whatever remains of the keyed wire after tags and clear length fields must have passed
        // through Decrypt exactly once.
        const long keyedPackets = long(toServer.bytes.size() - keyedFrom) - macBytes - (clearLength ? 4 * long(after.size()) : 0);
        EXPECT_EQ(Decrypted(rxWhole), keyedPackets);
        EXPECT_EQ(Decrypted(rxBytewise), keyedPackets);
    }

    // And the other way on the same layers: both switched both directions at NEWKEYS.
    std::vector<Message> reply;
    // Server to client uses the seed 2 keys; the server switched inside Receive on NEWKEYS and the
    // client in SendNewKeys, so both directions are already keyed.
    auto answer = SampleTraffic(3);
    SendAll(server, toClient, answer);
    Expect(reply, answer);
    // Chunks of three bytes split packets at yet another set of points.
    EXPECT_EQ(Receive(client, toClient.bytes, 3), reply);
}

// A null cipher means no keys are ever set, so that suite runs clear and skips the NEWKEYS step.
const Suite kSuites[] = {
    {"Clear", nullptr, "none", false},
    {"CopyNoMac", "copy8", "none", false},
    {"Aes128HmacSha1", "aes128-cbc", "hmac-sha1", false},
    {"TripleDesHmacMd5", "3des-cbc", "hmac-md5", false},
    {"Aes128HmacSha1Zlib", "aes128-cbc", "hmac-sha1", true},
    {"TripleDesHmacMd5Zlib", "3des-cbc", "hmac-md5", true},
    {"ZlibOnly", "copy8", "none", true},
    {"Aes256CtrSha256Etm", "aes256-ctr", "hmac-sha2-256-etm@openssh.com", false},
    {"BlowfishSha1EtmZlib", "blowfish-cbc", "hmac-sha1-etm@openssh.com", true},
    {"Aes128CtrSha512", "aes128-ctr", "hmac-sha2-512", false},
    {"ChaChaPoly", "chacha20-poly1305@openssh.com", "none", false},
    {"ChaChaPolyZlib", "chacha20-poly1305@openssh.com", "none", true},
    {"Aes128Gcm", "aes128-gcm@openssh.com", "none", false},
    {"Aes256GcmZlib", "aes256-gcm@openssh.com", "none", true},
};

// The label becomes the test name, so labels must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Suites, PacketLayerRoundTrip, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Received lengths and framing -------------------------------------------------------------

struct LengthCase {
    const char* label;
    uint32_t length;
    // Either Malformed at once or NoMessage while the rest of the packet is awaited.
    uint8_t expected;  // after only the first 8-byte block has arrived
};

class PacketLayerClearLength : public ::testing::TestWithParam<LengthCase> {};

// Lengths outside 5..262144 are refused from the first block; accepted ones wait for the rest.
TEST_P(PacketLayerClearLength, DecidesOnFirstBlock) {
    const auto& c = GetParam();
    // Four length bytes, padding length 4, type 94 and two zero bytes: exactly one 8-byte clear
    // block.
    Bytes block = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8),
                   uint8_t(c.length), 4, 94, 0, 0};
    CSshPacketLayer layer;
    ASSERT_TRUE(layer.Feed(block));
    EXPECT_EQ(layer.NextMessage(), c.expected);
}

// 5 is the least that holds the padding length byte plus four bytes of padding; 262144 is the
// largest length accepted.
const LengthCase kClearLengths[] = {
    {"Zero", 0, CSshPacketLayer::Malformed},
    {"Four", 4, CSshPacketLayer::Malformed},
    {"Five", 5, CSshPacketLayer::NoMessage},
    {"Max", 262144, CSshPacketLayer::NoMessage},
    {"MaxPlusOne", 262145, CSshPacketLayer::Malformed},
    {"Huge", 0xFFFFFFFF, CSshPacketLayer::Malformed},
};

INSTANTIATE_TEST_SUITE_P(Bounds, PacketLayerClearLength, ::testing::ValuesIn(kClearLengths),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PacketLayerReceive, AcceptsPacketOfMaximumLength) {
    const uint32_t length = 262144;
    const uint8_t padding = 4;
    // 262144 - 4 - 2 = 262138 body bytes, so ClearPacket's 1 + 1 + body + padding comes to exactly
    // 262144.
    Bytes body(length - padding - 2, 0x5A);
    Bytes packet = ClearPacket(94, body, padding);
    ASSERT_EQ(packet.size(), length + 4);
    CSshPacketLayer layer;
    ASSERT_TRUE(layer.Feed(packet));
    uint32_t payloadLength = 0;
    // The payload length reported is the bytes after the message type, here the whole body.
    EXPECT_EQ(layer.NextMessage(&payloadLength), 94);
    EXPECT_EQ(payloadLength, body.size());
}

struct FramingCase {
    const char* label;
    Bytes packet;
};

class PacketLayerMalformedFrame : public ::testing::TestWithParam<FramingCase> {};

// Once a frame is Malformed the layer stays that way: a good packet fed after it is never
// delivered, however often NextMessage is asked.
TEST_P(PacketLayerMalformedFrame, IsMalformedAndStaysSo) {
    CSshPacketLayer layer;
    ASSERT_TRUE(layer.Feed(GetParam().packet));
    Bytes good = ClearPacket(50, {}, 6);
    ASSERT_TRUE(layer.Feed(good));
    EXPECT_EQ(layer.NextMessage(), CSshPacketLayer::Malformed);
    EXPECT_EQ(layer.NextMessage(), CSshPacketLayer::Malformed);
}

// Padding 3 is below the minimum of four; padding 200 exceeds the 12-byte packet; type 0 is not a
// valid message number.
const FramingCase kMalformedFrames[] = {
    {"PaddingThree", ClearPacket(50, Bytes(4), 3)},
    // Five bytes of length leave no message type once four bytes of padding are gone.
    {"NoMessageType", {0, 0, 0, 5, 4, 0, 0, 0, 0}},
    {"PaddingBeyondPacket", {0, 0, 0, 12, 200, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"MessageNumberZero", ClearPacket(0, Bytes(1), 6)},
};

INSTANTIATE_TEST_SUITE_P(Frames, PacketLayerMalformedFrame, ::testing::ValuesIn(kMalformedFrames),
                         [](const auto& info) { return std::string(info.param.label); });

// Under a 16-byte cipher, a length that is short of one block or not a whole number of blocks
// is refused as soon as the first block is in: it is never waited for or decrypted in part.
struct KeyedLengthCase {
    const char* label;
    uint32_t length;
    uint8_t expected;
};

class PacketLayerKeyedLength : public ::testing::TestWithParam<KeyedLengthCase> {};

TEST_P(PacketLayerKeyedLength, DecidesOnFirstBlock) {
    const auto& c = GetParam();
    // Only the receiver takes its keys; the sender is needed only so KeyPending has two ends to
    // key.
    const Suite aes = {"aes", "aes128-cbc", "hmac-sha1", false};
    CSshPacketLayer sender, receiver;
    CountingCipher* rx = KeyPending(sender, receiver, aes);
    ASSERT_TRUE(receiver.TakePendingKeys());

    Bytes block = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8),
                   uint8_t(c.length), 4, 94};
    block.resize(16, 0);
    // A fresh cipher keyed with seed 1, the same key and IV as the receiver's, so its CBC state
    // matches the receiver's at the start.
    auto encryptor = MakeCipher(aes, 1);  // the receiver's key and IV
    encryptor->Encrypt(block.data(), block.data(), 16);
    ASSERT_TRUE(receiver.Feed(block));
    EXPECT_EQ(receiver.NextMessage(), c.expected);
    // Asking again must return the same verdict without decrypting the block a second time, which
    // the count of 16 checks.
    EXPECT_EQ(receiver.NextMessage(), c.expected);
    EXPECT_EQ(Decrypted(rx), 16) << "only the first block, and only once";
}

// Each length plus its four length bytes is the total shown; with hmac-sha1 the 20 MAC bytes still
// have to follow the one complete block.
const KeyedLengthCase kKeyedLengths[] = {
    {"ShorterThanBlock", 8, CSshPacketLayer::Malformed},       // 12 bytes in all
    {"NotBlockMultiple", 20, CSshPacketLayer::Malformed},      // 24 bytes in all
    {"OneBlockMore", 28, CSshPacketLayer::NoMessage},          // 32 bytes in all
    {"ExactlyOneBlock", 12, CSshPacketLayer::NoMessage},       // complete but the MAC is awaited
};

INSTANTIATE_TEST_SUITE_P(Bounds, PacketLayerKeyedLength, ::testing::ValuesIn(kKeyedLengths),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Padding ----------------------------------------------------------------------------------

struct PaddingCase {
    const char* label;
    bool keyed16;       // a 16-byte block cipher in force (copying, so the wire stays readable)
    uint32_t bodyBytes; // field bytes after the message type
    uint8_t padding;
};

class PacketLayerPadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(PacketLayerPadding, PadsToBlockWithAtLeastFour) {
    const auto& c = GetParam();
    CSshPacketLayer layer, peer;
    if (c.keyed16) {
        // copy16 keeps the wire readable, so the padding byte and sizes can be read from the sink
        // as sent.
        KeyPending(layer, peer, {"copy", "copy16", "none", false});
        ASSERT_TRUE(layer.TakePendingKeys());
    }
    layer.BeginPacket(94);
    for (uint32_t i = 0; i < c.bodyBytes; ++i) layer.PutByte(uint8_t(i + 1));
    ByteSink sink;
    ASSERT_TRUE(layer.SendPacket(sink));
    ASSERT_GE(sink.bytes.size(), 5u);
    EXPECT_EQ(sink.bytes[4], c.padding);
    // Four length bytes, the padding length byte and the type byte make the 6; the body and
    // padding follow.
    EXPECT_EQ(sink.bytes.size(), 6 + c.bodyBytes + c.padding);
    EXPECT_EQ(sink.bytes.size() % (c.keyed16 ? 16 : 8), 0u);
    if (!c.keyed16) {
        Bytes pad(sink.bytes.end() - c.padding, sink.bytes.end());
        EXPECT_EQ(pad, Bytes(c.padding, 0)) << "unencrypted padding is zero";
    }
}

// Totals before padding are 6 + body bytes: 12 needs 4 to reach 16; 16 is whole but needs a full 8
// more; under 16-byte blocks 13 gets 3 + 16 = 19 and 32 gets 16.
const PaddingCase kPadding[] = {
    {"Clear13Bytes", false, 7, 11},  // 13 mod 8 = 5 leaves 3, below 4, so one more block
    {"Clear12Bytes", false, 6, 4},
    {"Clear16Bytes", false, 10, 8},
    {"Clear11Bytes", false, 5, 5},
    {"Clear14Bytes", false, 8, 10},
    {"Block16With13Bytes", true, 7, 19},
    {"Block16With28Bytes", true, 22, 4},
    {"Block16With32Bytes", true, 26, 16},
};

INSTANTIATE_TEST_SUITE_P(Blocks, PacketLayerPadding, ::testing::ValuesIn(kPadding),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PacketLayerSend, NewKeysIsPaddedWithRandomBytesWhileClear) {
    CSshPacketLayer layer;
    ByteSink sink;
    layer.BeginPacket(kNewKeys);
    ASSERT_TRUE(layer.SendPacket(sink));
    // 6 bytes of header and type with no body need 10 padding bytes to reach 16, the smallest
    // multiple of 8 that leaves at least four.
    ASSERT_EQ(sink.bytes.size(), 16u);
    ASSERT_EQ(sink.bytes[4], 10);
    Bytes pad(sink.bytes.begin() + 6, sink.bytes.end());
    // Ten bytes all zero from a random source: one chance in 2^80.
    EXPECT_NE(pad, Bytes(10, 0));
    // Sending NEWKEYS does not switch keys by itself; SwitchOnNewKeys or TakePendingKeys does.
    EXPECT_FALSE(layer.Encrypting());
}

// ---- Messages the engine never sees -----------------------------------------------------------

TEST(PacketLayerReceive, IgnoreAndDebugBetweenMessagesAreInvisible) {
    CSshPacketLayer sender, receiver;
    ByteSink sink;
    sender.BeginPacket(50);
    sender.PutCString("first");
    ASSERT_TRUE(sender.SendPacket(sink));
    // IGNORE and DEBUG are consumed inside the layer, so only 50 and 51 reach the caller.
    sender.BeginPacket(2);  // IGNORE
    sender.PutCString("filler");
    ASSERT_TRUE(sender.SendPacket(sink));
    sender.BeginPacket(4);  // DEBUG
    sender.PutBool(true);
    sender.PutCString("look at me");
    sender.PutCString("en");
    ASSERT_TRUE(sender.SendPacket(sink));
    sender.BeginPacket(51);
    ASSERT_TRUE(sender.SendPacket(sink));

    std::vector<Message> got = Receive(receiver, sink.bytes, sink.bytes.size());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 50);
    EXPECT_EQ(got[1].type, 51);
    // All four packets consumed sequence numbers, including the two never handed up.
    EXPECT_EQ(receiver.RxSequence(), 4u) << "swallowed packets still count";
}

TEST(PacketLayerReceive, DisconnectKeepsDescriptionAndLeavesLaterPackets) {
    CSshPacketLayer sender, receiver;
    ByteSink sink;
    // DISCONNECT: reason code 11, a UTF-8 description and an empty language tag.
    sender.BeginPacket(1);
    sender.PutUint32(11);
    sender.PutCString("Bye \xC3\xBC" "ber");
    sender.PutCString("");
    ASSERT_TRUE(sender.SendPacket(sink));
    sender.BeginPacket(97);
    sender.PutUint32(0);
    ASSERT_TRUE(sender.SendPacket(sink));

    ASSERT_TRUE(receiver.Feed(sink.bytes));
    EXPECT_EQ(receiver.NextMessage(), 1);
    EXPECT_EQ(receiver.DisconnectText().ToUtf8(), "Bye \xC3\xBC" "ber");
    // A packet after DISCONNECT is still delivered in order; the layer does not stop reading.
    EXPECT_EQ(receiver.NextMessage(), 97);
    EXPECT_EQ(receiver.NextMessage(), CSshPacketLayer::NoMessage);
}

// ---- Integrity --------------------------------------------------------------------------------

struct FlipCase {
    const char* label;
    const char* cipher;
    const char* mac;
    int offsetFromEnd;  // the byte flipped, counted back from the end of the wire
};

class PacketLayerTamper : public ::testing::TestWithParam<FlipCase> {};

TEST_P(PacketLayerTamper, FlippedByteIsMalformed) {
    const auto& c = GetParam();
    const Suite suite = {"tamper", c.cipher, c.mac, false};
    CSshPacketLayer sender, receiver;
    KeyPending(sender, receiver, suite);
    ASSERT_TRUE(sender.TakePendingKeys());
    ASSERT_TRUE(receiver.TakePendingKeys());
    ByteSink sink;
    sender.BeginPacket(94);
    sender.PutString(Bytes(40, 'q'));
    ASSERT_TRUE(sender.SendPacket(sink));
    // Flips the lowest bit of one byte; whether it lands in the MAC, tag or ciphertext, the packet
    // must come out Malformed.
    sink.bytes[sink.bytes.size() - size_t(c.offsetFromEnd)] ^= 0x01;
    ASSERT_TRUE(receiver.Feed(sink.bytes));
    EXPECT_EQ(receiver.NextMessage(), CSshPacketLayer::Malformed);
}

// The 40-byte string packet is 64 bytes before its tag: hmac-sha1 adds 20, so 1 and 20 are the MAC
// ends and 21 is the last cipher byte; hmac-md5 adds 16, putting 36 inside the ciphertext; the etm
// and AEAD suites carry 32 and 16 tag bytes.
const FlipCase kFlips[] = {
    {"Sha1LastMacByte", "aes128-cbc", "hmac-sha1", 1},
    {"Sha1FirstMacByte", "aes128-cbc", "hmac-sha1", 20},
    {"Sha1LastCipherByte", "aes128-cbc", "hmac-sha1", 21},
    {"Md5LastMacByte", "aes128-cbc", "hmac-md5", 1},
    {"Md5CipherByte", "aes128-cbc", "hmac-md5", 16 + 20},
    {"EtmLastCipherByte", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", 33},
    {"EtmMacByte", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", 5},
    {"ChaChaTagByte", "chacha20-poly1305@openssh.com", "none", 1},
    {"ChaChaBodyByte", "chacha20-poly1305@openssh.com", "none", 17},
    {"GcmTagByte", "aes256-gcm@openssh.com", "none", 16},
    {"GcmBodyByte", "aes128-gcm@openssh.com", "none", 30},
};

INSTANTIATE_TEST_SUITE_P(Bytes, PacketLayerTamper, ::testing::ValuesIn(kFlips),
                         [](const auto& info) { return std::string(info.param.label); });

// The MAC covers the sequence number, which wraps at 2^32: checked against HMAC computed here
// over the wrapped number, with a copying cipher so the packet is readable on the wire.
TEST(PacketLayerSequence, WrapsAtTwoToThe32) {
    const Suite suite = {"copy", "copy8", "hmac-sha1", false};
    // Both ends start counting at 0xFFFFFFFE, so the four packets use FE, FF, 0 and 1.
    CSshPacketLayer sender(0xFFFFFFFEu), receiver(0xFFFFFFFEu);
    KeyPending(sender, receiver, suite);
    // Seed 1 keys the sender's transmit direction in KeyPending.
    const auto macKey = MacMaterial(1);  // the sender's MAC key
    ASSERT_TRUE(sender.TakePendingKeys());
    ASSERT_TRUE(receiver.TakePendingKeys());
    ByteSink sink;
    for (int i = 0; i < 4; ++i) {
        sender.BeginPacket(94);
        sender.PutUint32(uint32_t(i));
        ASSERT_TRUE(sender.SendPacket(sink));
    }
    // Four packets from 0xFFFFFFFE wrap to 2.
    EXPECT_EQ(sender.TxSequence(), 2u);

    size_t at = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t seq = 0xFFFFFFFEu + i;  // unsigned: 0xFFFFFFFE, 0xFFFFFFFF, 0, 1
        ASSERT_LE(at + 4, sink.bytes.size());
        uint32_t length = (uint32_t(sink.bytes[at]) << 24) | (uint32_t(sink.bytes[at + 1]) << 16) |
                          (uint32_t(sink.bytes[at + 2]) << 8) | sink.bytes[at + 3];
        Bytes input = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
        // The MAC input is the four-byte sequence number followed by the whole packet, length
        // field included; the copying cipher makes the wire equal to that plaintext.
        input.insert(input.end(), sink.bytes.begin() + long(at), sink.bytes.begin() + long(at + length + 4));
        unsigned char expected[20];
        unsigned int n = 0;
        HMAC(EVP_sha1(), macKey.data(), 20, input.data(), input.size(), expected, &n);
        Bytes wireMac(sink.bytes.begin() + long(at + length + 4), sink.bytes.begin() + long(at + length + 24));
        EXPECT_EQ(wireMac, Bytes(expected, expected + 20)) << "packet " << i << " sequence " << seq;
        // Each packet is its length field, length bytes of packet and 20 MAC bytes.
        at += length + 4 + 20;
    }
    EXPECT_EQ(at, sink.bytes.size());

    auto got = Receive(receiver, sink.bytes, sink.bytes.size());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].type, 94);
    // The receiver wraps the same way, so every MAC checks and all four messages arrive.
    EXPECT_EQ(receiver.RxSequence(), 2u);
}

// ---- Compression ------------------------------------------------------------------------------

TEST(PacketLayerCompression, CompressedBytesIncludeMessageType) {
    const Suite suite = {"copy", "copy8", "none", true};
    CSshPacketLayer sender, peer;
    KeyPending(sender, peer, suite);
    ASSERT_TRUE(sender.TakePendingKeys());
    // Compression only starts here; KeyPending and TakePendingKeys merely put zlib in force.
    ASSERT_TRUE(sender.StartCompression(6));
    ByteSink sink;
    const Bytes body(3000, 'z');
    sender.BeginPacket(94);
    sender.PutString(body);
    ASSERT_TRUE(sender.SendPacket(sink));

    ASSERT_GT(sink.bytes.size(), 5u);
    uint32_t length = (uint32_t(sink.bytes[0]) << 24) | (uint32_t(sink.bytes[1]) << 16) |
                      (uint32_t(sink.bytes[2]) << 8) | sink.bytes[3];
    uint8_t padding = sink.bytes[4];
    ASSERT_EQ(length + 4, sink.bytes.size());
    // Between the padding length byte and the padding lies the compressed payload, which starts
    // with the message type.
    Bytes compressed(sink.bytes.begin() + 5, sink.bytes.end() - padding);
    // 3004 bytes of repeated 'z' must shrink to well under 200.
    EXPECT_LT(compressed.size(), 200u);

    z_stream in{};
    ASSERT_EQ(inflateInit(&in), Z_OK);
    Bytes plain(8192);
    in.next_in = compressed.data();
    in.avail_in = uInt(compressed.size());
    in.next_out = plain.data();
    in.avail_out = uInt(plain.size());
    // The test expects one packet's bytes to inflate fully on their own, so the sender must flush
    // the stream at each packet's end.
    int rc = inflate(&in, Z_SYNC_FLUSH);
    size_t produced = plain.size() - in.avail_out;
    inflateEnd(&in);
    ASSERT_EQ(rc, Z_OK);
    plain.resize(produced);
    Bytes expected = {94};
    Bytes encoded = EncodedString(body);
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(plain, expected);
}

struct InflateCase {
    const char* label;
    bool senderCompresses;
    size_t bodyBytes;
    bool delivered;
};

class PacketLayerInflate : public ::testing::TestWithParam<InflateCase> {};

// Payloads that do not inflate, or inflate beyond what a packet could carry, are refused rather
// than passed on cut short.
TEST_P(PacketLayerInflate, RefusesBrokenOrOversizedPayload) {
    const auto& c = GetParam();
    CSshPacketLayer sender, receiver;
    KeyPending(sender, receiver, {"copy", "copy8", "none", true});
    // Overriding after KeyPending makes the sender send raw payloads while the receiver still
    // inflates, producing data that is not zlib.
    if (!c.senderCompresses) sender.SetPendingCompression(Compression::None, Compression::None);
    ASSERT_TRUE(sender.TakePendingKeys());
    ASSERT_TRUE(receiver.TakePendingKeys());
    ASSERT_TRUE(sender.StartCompression(9));
    ASSERT_TRUE(receiver.StartCompression(9));
    ByteSink sink;
    sender.BeginPacket(94);
    sender.PutString(Bytes(c.bodyBytes, 0));
    ASSERT_TRUE(sender.SendPacket(sink));
    ASSERT_TRUE(receiver.Feed(sink.bytes));
    uint32_t payloadLength = 0;
    uint8_t type = receiver.NextMessage(&payloadLength);
    if (c.delivered) {
        EXPECT_EQ(type, 94);
        // The four extra bytes are the string's length prefix.
        EXPECT_EQ(payloadLength, c.bodyBytes + 4);
    } else {
        EXPECT_EQ(type, CSshPacketLayer::Malformed);
    }
}

// 200000 stays under the 262144 limit; 300000 inflates beyond it; 64 raw zero bytes behind type 94
// are no zlib stream.
const InflateCase kInflate[] = {
    {"LargeButWithinLimit", true, 200000, true},
    {"InflatesBeyondLimit", true, 300000, false},
    {"NotZlibData", false, 64, false},
};

INSTANTIATE_TEST_SUITE_P(Payloads, PacketLayerInflate, ::testing::ValuesIn(kInflate),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Output buffering and the key switch ------------------------------------------------------

TEST(PacketLayerSend, UnsentBytesWaitForFlushInOrder) {
    CSshPacketLayer layer;
    ByteSink whole, slow;
    // reference sends the same three packets to a sink that takes everything, giving the bytes the
    // slow sink must end up with.
    CSshPacketLayer reference;
    for (uint8_t t : {50, 51, 52}) {
        reference.BeginPacket(t);
        reference.PutCString("same bytes");
        ASSERT_TRUE(reference.SendPacket(whole));
    }

    // SendPacket still succeeds; an error from the socket only leaves the packet queued.
    slow.accept = -1;  // the socket reports an error: everything stays queued
    layer.BeginPacket(50);
    layer.PutCString("same bytes");
    ASSERT_TRUE(layer.SendPacket(slow));
    // The three packets differ only in their type byte, so each is a third of the reference
    // output.
    EXPECT_EQ(layer.OutputPending(), whole.bytes.size() / 3);
    slow.accept = 0;  // would block
    for (uint8_t t : {51, 52}) {
        layer.BeginPacket(t);
        layer.PutCString("same bytes");
        ASSERT_TRUE(layer.SendPacket(slow));
    }
    EXPECT_EQ(layer.OutputPending(), whole.bytes.size());
    slow.accept = 7;  // a socket taking a few bytes per send event
    while (layer.OutputPending() > 0) {
        int expected = std::min(7, int(layer.OutputPending()));
        // FlushOutput returns how many bytes the sink took, at most 7 here, and keeps the rest
        // queued in order.
        ASSERT_EQ(layer.FlushOutput(slow), expected);
    }
    EXPECT_EQ(slow.bytes, whole.bytes);
    // Nothing queued: a flush writes nothing and returns 0.
    EXPECT_EQ(layer.FlushOutput(slow), 0);
}

TEST(PacketLayerKeySwitch, NeedsBothPendingProtections) {
    const Suite suite = {"aes", "aes128-cbc", "hmac-sha1", false};
    for (int drop : {1, 2}) {
        CSshPacketLayer layer, peer;
        KeyPending(layer, peer, suite);
        // Replaces both pending protections from KeyPending, one of them with null.
        layer.SetPendingProtection(drop == 1 ? nullptr : MakeProtection(suite, 1),
                                   drop == 2 ? nullptr : MakeProtection(suite, 2));
        // A missing direction refuses the whole switch, leaving the layer unencrypted.
        EXPECT_FALSE(layer.TakePendingKeys()) << drop;
        EXPECT_FALSE(layer.Encrypting()) << drop;
    }
    CSshPacketLayer layer, peer;
    KeyPending(layer, peer, suite);
    EXPECT_TRUE(layer.TakePendingKeys());
    EXPECT_TRUE(layer.Encrypting());
    // A successful switch consumes the pending keys.
    EXPECT_FALSE(layer.HasPendingKeys());
}

// ---- Strict key exchange and compression after login --------------------------------------------

// Under the strict rules both ends count packets from 0 again after each NEWKEYS, and until the
// first one IGNORE reaches the engine, which refuses it.
TEST(PacketLayerStrict, SequenceNumbersRestartAtNewKeysAndIgnoreGoesUp) {
    const Suite suite = {"gcm", "aes128-gcm@openssh.com", "none", false};
    CSshPacketLayer client, server;
    client.SetStrictKeyExchange();
    server.SetStrictKeyExchange();
    ByteSink toServer;
    // IGNORE during the first exchange, before any NEWKEYS.
    client.BeginPacket(2);
    client.PutCString("during the first exchange");
    ASSERT_TRUE(client.SendPacket(toServer));
    client.BeginPacket(kNewKeys);
    ASSERT_TRUE(client.SendPacket(toServer));
    // Under strict rules sending NEWKEYS resets the count: IGNORE used 0, NEWKEYS 1, then back to
    // 0.
    EXPECT_EQ(client.TxSequence(), 0u);
    // Keys become pending only after the client's NEWKEYS has gone out, so that packet travels in
    // clear.
    KeyPending(client, server, suite);
    ASSERT_TRUE(client.TakePendingKeys());
    client.BeginPacket(94);
    client.PutUint32(7);
    ASSERT_TRUE(client.SendPacket(toServer));
    client.BeginPacket(2);
    client.PutCString("after the keys: swallowed");
    ASSERT_TRUE(client.SendPacket(toServer));

    // The server takes its keys inside Receive when it meets NEWKEYS; five-byte chunks split
    // packets mid-header.
    auto got = Receive(server, toServer.bytes, 5);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 2) << "IGNORE before the first NEWKEYS is handed up";
    EXPECT_EQ(got[1].type, kNewKeys);
    EXPECT_EQ(got[2].type, 94);
    // Counted from 0 after NEWKEYS: the 94 and the swallowed IGNORE.
    EXPECT_EQ(server.RxSequence(), 2u);
    EXPECT_EQ(client.TxSequence(), 2u);
}

TEST(PacketLayerCompression, AfterLoginStartsOnlyOnceAuthenticated) {
    CSshPacketLayer sender, receiver;
    KeyPending(sender, receiver, {"copy", "copy8", "none", false});
    // Both ends agree on zlib that waits for authentication.
    sender.SetPendingCompression(Compression::ZlibAfterAuth, Compression::ZlibAfterAuth);
    receiver.SetPendingCompression(Compression::ZlibAfterAuth, Compression::ZlibAfterAuth);
    for (CSshPacketLayer* layer : {&sender, &receiver}) {
        ASSERT_TRUE(layer->TakePendingKeys());
        // StartCompression succeeds here but does not compress until AuthenticationDone.
        ASSERT_TRUE(layer->StartCompression(6));
    }
    ByteSink sink;
    const Bytes body(2000, 'z');
    sender.BeginPacket(52);
    ASSERT_TRUE(sender.SendPacket(sink));
    const size_t clearSize = sink.bytes.size();
    // Packet 52 has no body, so byte 5 is its type as sent in clear.
    EXPECT_EQ(sink.bytes[5], 52) << "sent in clear before the login";
    sender.AuthenticationDone();
    sender.BeginPacket(94);
    sender.PutString(body);
    ASSERT_TRUE(sender.SendPacket(sink));
    // 2004 payload bytes go out in under 200 once authentication is marked done.
    EXPECT_LT(sink.bytes.size() - clearSize, 200u) << "compressed after it";

    // Both packets are fed before the receiver is told of the login; it must read 52 uncompressed
    // and inflate only the later one, so AuthenticationDone has to come between the two
    // NextMessage calls.
    ASSERT_TRUE(receiver.Feed(sink.bytes));
    EXPECT_EQ(receiver.NextMessage(), 52);
    receiver.AuthenticationDone();
    uint32_t length = 0;
    EXPECT_EQ(receiver.NextMessage(&length), 94);
    EXPECT_EQ(length, body.size() + 4);
}

TEST(PacketLayerSend, CompressionInForceWithoutStreamIsRefused) {
    CSshPacketLayer layer, peer;
    // Zlib goes into force on TakePendingKeys, but StartCompression is never called.
    KeyPending(layer, peer, {"copy", "copy8", "none", true});
    ASSERT_TRUE(layer.TakePendingKeys());
    ByteSink sink;
    layer.BeginPacket(94);
    // With no stream to compress through, SendPacket fails without queueing bytes or consuming a
    // sequence number.
    EXPECT_FALSE(layer.SendPacket(sink));
    EXPECT_EQ(layer.OutputPending(), 0u);
    EXPECT_EQ(layer.TxSequence(), 0u);
}

}  // namespace
}  // namespace velunor::test
