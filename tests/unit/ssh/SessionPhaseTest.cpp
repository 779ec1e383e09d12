// Each phase of a connection takes only its own messages; anything else ends the attempt with a
// protocol error and a DISCONNECT (reason 2) to the server. Also the identification line read
// across receives, the client's KEXINIT lists and what a failed negotiation tells the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/ErrorTable.h"
#include "platform/TextCodec.h"
#include "fuzz/SessionHarness.h"

namespace velunor {
namespace {

using fuzz::Payload;
using fuzz::SessionHarness;
using fuzz::WireBytes;
using Stage = SessionHarness::Stage;

// Names a stage for SCOPED_TRACE. The trailing "?" covers any value outside the listed
// enumerators.
const char* StageName(Stage s) {
    switch (s) {
        case Stage::Identified: return "Identified";
        case Stage::KexStarted: return "KexStarted";
        case Stage::Auth: return "Auth";
        case Stage::Keyboard: return "Keyboard";
        case Stage::ChannelOpening: return "ChannelOpening";
        case Stage::Subsystem: return "Subsystem";
        case Stage::Ready: return "Ready";
    }
    return "?";
}

// The reason code of the DISCONNECT the client sent, or 0 when it sent none.
uint32_t DisconnectReason(const SessionHarness& h) {
    // Looks up the DISCONNECT the client sent; its payload starts with the 32-bit reason code.
    // Zero is only a sentinel here: the tests expect either 2 or 3.
    const auto* m = h.Find(1);
    if (m == nullptr) return 0;
    CWireReader in(m->payload);
    return in.Uint32();
}

// One message type and the stages in which it must be refused. Stages left out are not claimed to
// accept it.
struct WrongPhase {
    uint8_t type;
    std::vector<Stage> refusedIn;
};

// A representative of every message group, with the stages where it has no place.
const WrongPhase kWrongPhases[] = {
    {6, {Stage::Identified, Stage::KexStarted, Stage::ChannelOpening, Stage::Ready}},      // SERVICE_ACCEPT
    {7, {Stage::Identified, Stage::KexStarted, Stage::Ready}},                             // EXT_INFO
    {21, {Stage::Identified, Stage::Auth, Stage::Ready}},                                  // NEWKEYS
    {30, {Stage::Identified, Stage::KexStarted, Stage::Auth, Stage::Ready}},               // KEXDH_INIT
    {31, {Stage::Identified, Stage::Auth, Stage::Ready}},                                  // KEXDH_REPLY
    {33, {Stage::KexStarted, Stage::Ready}},                                               // another method's
    {51, {Stage::Identified, Stage::KexStarted, Stage::ChannelOpening, Stage::Ready}},     // USERAUTH_FAILURE
    {52, {Stage::Identified, Stage::KexStarted, Stage::Subsystem, Stage::Ready}},          // USERAUTH_SUCCESS
    {60, {Stage::Identified, Stage::KexStarted, Stage::Ready}},                            // PK_OK / INFO_REQUEST
    {80, {Stage::Identified, Stage::KexStarted, Stage::Auth, Stage::Keyboard}},            // GLOBAL_REQUEST
    {91, {Stage::Identified, Stage::KexStarted, Stage::Auth}},                             // OPEN_CONFIRMATION
    {94, {Stage::Identified, Stage::KexStarted, Stage::Auth, Stage::Keyboard}},            // CHANNEL_DATA
    {99, {Stage::Identified, Stage::KexStarted, Stage::Auth}},                             // CHANNEL_SUCCESS
    {17, {Stage::Identified, Stage::KexStarted, Stage::Auth, Stage::Ready}},               // unassigned
    {128, {Stage::Identified, Stage::KexStarted, Stage::Auth, Stage::Ready}},              // local extension
};

// Each stage and type pair gets a fresh harness and the same payload. A refusal must produce a
// ProtocolError report, a removed session, a DISCONNECT with reason 2 and an unbroken harness.
// MessagesInTheirPhaseGoOn checks the accepting side.
TEST(SessionPhases, MessagesOutOfTheirPhaseEndTheAttempt) {
    for (const WrongPhase& row : kWrongPhases) {
        for (Stage stage : row.refusedIn) {
            SCOPED_TRACE(std::string("message ") + std::to_string(row.type) + " in " + StageName(stage));
            SessionHarness h;
            ASSERT_TRUE(h.Enter(stage));
            h.Send(row.type, Payload().U32(0).S("x").U32(0).U32(0).U32(0));
            EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::ProtocolError});
            EXPECT_EQ(h.Session(), nullptr);
            EXPECT_EQ(DisconnectReason(h), 2u);
            EXPECT_FALSE(h.broken);
        }
    }
}

// A man in the middle that skips the key exchange and plays the rest in clear text gets nowhere:
// the first message of the later phases ends the attempt, no SFTP request is ever sent and the
// component never reaches the idle state.
TEST(SessionPhases, SkippingTheKeyExchangeIsRefused) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::Identified));
    WireBytes bytes;
    auto add = [&](WireBytes packet) { bytes.insert(bytes.end(), packet.begin(), packet.end()); };
    // Types 52, 91, 99 and 94 are sent as unencrypted packets straight after identification. The
    // channel data carries an SFTP packet of length 5, type 2 and version 3, the same shape the
    // subsystem tests use for VERSION.
    add(SessionHarness::Packet(52));
    add(SessionHarness::Packet(91, Payload().U32(0).U32(7).U32(1u << 20).U32(32768)));
    add(SessionHarness::Packet(99, Payload().U32(0)));
    add(SessionHarness::Packet(94, Payload().U32(0).S(Payload().U32(5).U8(2).U32(3).b)));
    h.Deliver(bytes);
    EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::ProtocolError});
    EXPECT_EQ(h.client->state, StateDisconnected);
    // The client may send only its KEXINIT (20) and the DISCONNECT (1); any other type means a
    // later phase answered the forged packets.
    for (uint8_t type : h.SentTypes()) EXPECT_TRUE(type == 1 || type == 20) << int(type);
}

// The same message in its own phase is taken: the table above is not refusing everything.
TEST(SessionPhases, MessagesInTheirPhaseGoOn) {
    struct Row {
        Stage stage;
        uint8_t type;
        Payload payload;
    };
    // Each row pairs a type with a stage in which kWrongPhases does not refuse it, and with a
    // payload well formed for that type. An IGNORE (2) in Ready must also pass.
    const Row rows[] = {
        {Stage::Auth, 7, Payload().U32(1).S("server-sig-algs").S("rsa-sha2-256")},
        {Stage::Auth, 51, Payload().S("password").U8(0)},
        {Stage::Ready, 80, Payload().S("keepalive@openssh.com").U8(1)},
        {Stage::Ready, 93, Payload().U32(0).U32(100)},
        {Stage::Ready, 2, Payload().S("ignored")},
    };
    for (const Row& row : rows) {
        SessionHarness h;
        ASSERT_TRUE(h.Enter(row.stage));
        h.Send(row.type, row.payload);
        EXPECT_TRUE(h.record.connected.empty()) << int(row.type);
        EXPECT_NE(h.Session(), nullptr) << int(row.type);
    }
}

TEST(SessionPhases, ExtensionInfoAndGlobalRequestsAreHandled) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::Auth));
    // EXT_INFO with two entries: the unknown no-flow-control is skipped and server-sig-algs is
    // stored, so the entries are walked by count rather than stopped at the first unknown one.
    h.Send(7, Payload().U32(2).S("no-flow-control").S("p").S("server-sig-algs").S("ssh-ed25519,rsa-sha2-512"));
    EXPECT_EQ(h.Session()->serverSigAlgs, "ssh-ed25519,rsa-sha2-512");

    SessionHarness ready;
    ASSERT_TRUE(ready.Enter(Stage::Ready));
    ready.Send(80, Payload().S("keepalive@openssh.com").U8(1));
    EXPECT_EQ(ready.SentTypes(), std::vector<uint8_t>{82});  // REQUEST_FAILURE
    // The x11 channel open names the server's channel as 5 and is refused with
    // CHANNEL_OPEN_FAILURE. Byte 3 is the last byte of the first 32-bit field, which is the low
    // byte in big-endian order, so the failure is addressed to channel 5.
    ready.Send(90, Payload().S("x11").U32(5).U32(100).U32(100));
    ASSERT_EQ(ready.SentTypes(), (std::vector<uint8_t>{82, 92}));  // CHANNEL_OPEN_FAILURE
    EXPECT_EQ(ready.sent[1].payload[3], 5) << "addressed to the server's channel";
}

// ---- strict key exchange ----

TEST(SessionStrictKex, IgnoreDuringTheFirstExchangeEndsIt) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::Identified));
    SessionHarness::ServerAlgorithms strict;
    strict.kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    // The harness uses the same strict list on its side as the one it sends. Message 30 must go
    // out first, so the IGNORE arrives in the middle of the first exchange.
    h.algorithms = strict;
    h.Send(20, SessionHarness::KexInit(strict));
    ASSERT_NE(h.Find(30), nullptr);
    h.Send(2, Payload().S("slipped in"));
    EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::ProtocolError});
    EXPECT_EQ(h.Find(21), nullptr) << "no NEWKEYS after the intrusion";
}

TEST(SessionStrictKex, WithoutTheServersMarkerIgnoreIsHarmless) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::KexStarted));
    h.Send(2, Payload().S("harmless"));
    EXPECT_TRUE(h.record.connected.empty());
}

TEST(SessionStrictKex, KexInitThatIsNotTheFirstPacketIsRefused) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::Identified));
    // An IGNORE comes first, so the KEXINIT carrying the strict marker is no longer the first
    // packet. The marker then makes that earlier packet fatal.
    h.Send(2, Payload().S("before the KEXINIT"));
    SessionHarness::ServerAlgorithms strict;
    strict.kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    h.Send(20, SessionHarness::KexInit(strict));
    EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::ProtocolError});
}

// Under the strict rules the whole connection still comes up: sequence numbers restart at
// NEWKEYS on both ends.
TEST(SessionStrictKex, ConnectionComesUpWithSequenceNumbersRestarted) {
    SessionHarness h;
    h.algorithms.kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    // strictKex makes the harness restart its own sequence numbers at NEWKEYS too. Reaching Ready
    // and StateIdle shows both ends agree on the numbering afterwards.
    h.strictKex = true;
    ASSERT_TRUE(h.Enter(Stage::Ready));
    EXPECT_EQ(h.client->state, StateIdle);
}

// ---- identification ----

TEST(SessionIdentification, VersionLineSplitOverReceives) {
    SessionHarness h;
    ASSERT_TRUE(h.Ready());
    h.Deliver("Hello, this is a ");
    h.Deliver("banner\r\nSS");
    // After "SS" and later "H-2.0-Split", the line is still open; identification waits for the CR
    // LF. The pieces joined across receives become "SSH-2.0-SplitServer".
    EXPECT_EQ(h.Session()->identified, 0);
    h.Deliver("H-2.0-Split");
    EXPECT_EQ(h.Session()->identified, 0);
    h.Deliver("Server\r\n");
    ASSERT_NE(h.Session(), nullptr);
    EXPECT_EQ(h.Session()->identified, 1);
    EXPECT_EQ(h.client->ServerIdentification.ToUtf8(), "SSH-2.0-SplitServer");
    EXPECT_EQ(h.clientLine, "SSH-2.0-Velunor\n");
}

TEST(SessionIdentification, OverlongLinesAndTooManyLinesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t code;
    };
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "line\r\n";
    // "SSH-2.0-" (8) plus 245 characters plus CR LF gives exactly 255 bytes, which is accepted; 8
    // + 300 + 2 is refused. A 301-byte banner line is refused too, as is 400 bytes with no
    // newline, before a newline ever arrives. Fifty banner lines before the version are allowed
    // and a fifty-first is not.
    const Case cases[] = {
        {"VersionLine255", "SSH-2.0-" + std::string(255 - 10, 'v') + "\r\n", 0},
        {"VersionLineTooLong", "SSH-2.0-" + std::string(300, 'v') + "\r\n", Err::NotSshServer},
        {"BannerLineTooLong", std::string(300, 'b') + "\n", Err::NotSshServer},
        {"UnfinishedLineTooLong", std::string(400, 'b'), Err::NotSshServer},
        {"FiftyLinesBefore", fifty + "SSH-2.0-Srv\r\n", 0},
        {"FiftyOneLinesBefore", fifty + "one more\r\nSSH-2.0-Srv\r\n", Err::NotSshServer},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        ASSERT_TRUE(h.Ready());
        h.Deliver(c.bytes);
        if (c.code == 0) {
            ASSERT_NE(h.Session(), nullptr) << c.name;
            EXPECT_EQ(h.Session()->identified, 1) << c.name;
        } else {
            EXPECT_EQ(h.record.connected, std::vector<int32_t>{c.code}) << c.name;
            EXPECT_EQ(h.clientLine, "") << c.name;
        }
    }
}

TEST(SessionIdentification, ServerThatHangsUpGivesARealCode) {
    for (bool identified : {false, true}) {
        SessionHarness h;
        ASSERT_TRUE(h.Ready());
        if (identified) {
            ASSERT_TRUE(h.Identify());
        }
        // Half-closing the server's write side gives the client an end of stream. Both before and
        // after identification, this must produce Disconnected with text saying the server closed
        // the connection.
        shutdown(h.serverFd, SHUT_WR);
        h.Pump();
        EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::Disconnected}) << identified;
        EXPECT_NE(h.record.connectedText.find("closed the connection"), std::string::npos) << h.record.connectedText;
    }
}

// ---- the client's KEXINIT ----

std::vector<std::string> ClientLists(const SessionHarness& h) {
    // Skips the 16-byte cookie and reads ten name-lists in wire order. These are: key exchange,
    // host key, cipher and MAC each for client-to-server then server-to-client, then compression
    // and language in the same pairs. It returns an empty vector if the client sent no KEXINIT.
    const auto* kexinit = h.Find(20);
    std::vector<std::string> lists;
    if (kexinit == nullptr) return lists;
    CWireReader in(kexinit->payload);
    in.Take(16);
    for (int i = 0; i < 10; ++i) lists.emplace_back(in.Text());
    return lists;
}

// With today's algorithms off, the lists are the older ones byte for byte.
TEST(SessionKexInit, OlderListsWhenModernAlgorithmsAreOff) {
    struct Case {
        int32_t cipherType;
        int16_t compression;
        const char* ciphers;
        const char* compressionList;
    };
    // The cipher list expected with CipherType 0 and ModernAlgorithms off.
    const char* kDefault =
        "aes192-cbc,3des-cbc,blowfish-cbc,aes128-cbc,aes256-cbc,rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,"
        "rijndael-cbc@lysator.liu.se,des-cbc,des-cbc@ssh.com";
    // Each row gives CipherType and CompressionLevel with the exact lists they must yield.
    // Compression level 6 turns both compression lists into "zlib,none"; level 0 leaves them as
    // "none,none".
    const Case cases[] = {
        {0, 0, kDefault, "none,none"},
        {5, 6, "aes128-cbc,rijndael128-cbc", "zlib,none"},
        {8, 0, "cast128-cbc", "none,none"},
        {3, 0, "aes192-cbc,aes128-cbc,aes256-cbc,rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,rijndael-cbc@lysator.liu.se",
         "none,none"},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        h.client->ModernAlgorithms = false;
        h.client->CipherType = c.cipherType;
        h.client->CompressionLevel = c.compression;
        ASSERT_TRUE(h.Identify());
        SessionHarness::ServerAlgorithms legacy{"diffie-hellman-group1-sha1", "aes128-cbc,cast128-cbc", "hmac-sha1"};
        Payload kexinit;
        // The server's KEXINIT is built by hand: sixteen zero cookie bytes, then ten lists, then
        // the first-packet-follows flag as 0 and the reserved 32-bit field.
        for (int i = 0; i < 16; ++i) kexinit.U8(0);
        kexinit.S(legacy.kex).S("ssh-rsa,ssh-dss").S(legacy.cipher).S(legacy.cipher).S("hmac-sha1").S("hmac-sha1");
        kexinit.S("zlib,none").S("zlib,none").S("").S("").U8(0).U32(0);
        h.Send(20, kexinit);
        auto lists = ClientLists(h);
        ASSERT_EQ(lists.size(), 10u);
        EXPECT_EQ(lists[0], "diffie-hellman-group1-sha1");
        EXPECT_EQ(lists[1], "ssh-rsa");
        EXPECT_EQ(lists[2], c.ciphers);
        EXPECT_EQ(lists[3], c.ciphers);
        // The MAC lists and the empty language lists are the same in every row: neither setting
        // touches them.
        EXPECT_EQ(lists[4], "hmac-sha1,hmac-md5,none");
        EXPECT_EQ(lists[5], "hmac-sha1,hmac-md5,none");
        EXPECT_EQ(lists[6], c.compressionList);
        EXPECT_EQ(lists[7], c.compressionList);
        EXPECT_EQ(lists[8], "");
        EXPECT_EQ(lists[9], "");
    }
}

TEST(SessionKexInit, TodaysAlgorithmsComeFirstThenTheOlderOnes) {
    SessionHarness h;
    ASSERT_TRUE(h.Identify());
    h.Send(20, SessionHarness::KexInit());
    auto lists = ClientLists(h);
    ASSERT_EQ(lists.size(), 10u);
    // Modern lists must start with the newest algorithm and still contain the older ones. The key
    // exchange list must end with the older group then the ext-info-c and kex-strict-c markers, in
    // that order.
    EXPECT_EQ(lists[0].rfind("curve25519-sha256,", 0), 0u) << lists[0];
    EXPECT_NE(lists[0].find(",diffie-hellman-group1-sha1,ext-info-c,kex-strict-c-v00@openssh.com"), std::string::npos)
        << lists[0];
    EXPECT_EQ(lists[1].rfind("ssh-ed25519,", 0), 0u) << lists[1];
    EXPECT_NE(lists[1].find("rsa-sha2-256,ssh-rsa,ssh-dss"), std::string::npos) << lists[1];
    EXPECT_EQ(lists[2].rfind("chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,", 0), 0u) << lists[2];
    EXPECT_NE(lists[2].find("aes256-ctr,aes192-cbc,3des-cbc"), std::string::npos) << lists[2];
    EXPECT_EQ(lists[4].rfind("hmac-sha2-256-etm@openssh.com,", 0), 0u) << lists[4];
    EXPECT_NE(lists[4].find("hmac-sha2-512,hmac-sha1,hmac-md5,none"), std::string::npos) << lists[4];
}

// A server with nothing in common: the client says which kind and both lists, sends a
// DISCONNECT and no key exchange message.
TEST(SessionKexInit, NothingInCommonSaysWhatAndStopsAtOnce) {
    SessionHarness h;
    ASSERT_TRUE(h.Identify());
    // Key exchange and MAC overlap with the client here, but the only cipher does not. The
    // reported kind is therefore the client-to-server cipher.
    h.Send(20, SessionHarness::KexInit({"curve25519-sha256", "twofish-cbc", "hmac-sha2-256"}));
    EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::NoCommonAlgorithm});
    EXPECT_EQ(h.Find(30), nullptr);
    // Reason 3 is what the server is told, and no key exchange message (30) may have gone out
    // first.
    EXPECT_EQ(DisconnectReason(h), 3u);
    const std::string& text = h.record.connectedText;
    EXPECT_EQ(text.rfind("No algorithm in common with the server: cipher (client to server); we offer "
                         "chacha20-poly1305@openssh.com,",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("; the server offers twofish-cbc"), std::string::npos) << text;
}

// ---- the settings and what the host is told of the host key ----

TEST(SessionHostKey, ShownAsSha256AndAsAKnownHostsKey) {
    SessionHarness h;
    BSTR text = nullptr;
    ASSERT_EQ(h.client->vtbl->get_HostKeySha256(h.client, &text), 0);
    // Before any key has been seen, the property returns an empty string rather than failing.
    EXPECT_EQ(SysStringLen(text), 0u) << "empty before a key was seen";
    SysFreeString(text);
    ASSERT_TRUE(h.Enter(Stage::Auth));

    const auto& blob = fuzz::HarnessHostKey::Get().Blob();
    uint8_t digest[32];
    unsigned int n = 0;
    EVP_Digest(blob.data(), blob.size(), digest, &n, EVP_sha256(), nullptr);
    std::string b64(48, '\0');
    // The 48-byte buffer holds the 44 base64 characters of a 32-byte digest plus EVP_EncodeBlock's
    // trailing NUL. Since 32 mod 3 is 2, there is one '=' to strip, leaving 43 characters after
    // "SHA256:".
    b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, 32)));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    ASSERT_EQ(h.client->vtbl->get_HostKeySha256(h.client, &text), 0);
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))), "SHA256:" + b64);
    SysFreeString(text);

    // 4 * ceil(n / 3) characters plus one for the NUL. Unlike the fingerprint, this known-hosts
    // form keeps its padding.
    std::string blob64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    blob64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(blob64.data()), blob.data(), int(blob.size()))));
    ASSERT_EQ(h.client->vtbl->get_HostKey(h.client, &text), 0);
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))), "ssh-rsa " + blob64);
    SysFreeString(text);
}

TEST(SessionSettings, ModernAlgorithmsChangesOnlyWhileDisconnected) {
    SessionHarness h;  // its component is connecting
    VARIANT_BOOL value = 0;
    ASSERT_EQ(h.client->vtbl->get_ModernAlgorithms(h.client, &value), 0);
    EXPECT_EQ(value, VARIANT_TRUE);
    // The harness's component is already connecting, so the put is refused with
    // CannotChangeSetting and the value remains true.
    EXPECT_EQ(h.client->vtbl->put_ModernAlgorithms(h.client, VARIANT_FALSE), Err::CannotChangeSetting);
    ASSERT_EQ(h.client->vtbl->get_ModernAlgorithms(h.client, &value), 0);
    EXPECT_EQ(value, VARIANT_TRUE);

    ::CSftpClient* idle = SFTP_Create(nullptr);
    EXPECT_EQ(idle->vtbl->put_ModernAlgorithms(idle, VARIANT_FALSE), 0);
    ASSERT_EQ(idle->vtbl->get_ModernAlgorithms(idle, &value), 0);
    EXPECT_EQ(value, VARIANT_FALSE);
    SFTP_Delete(idle);
}

// The host decides on a key (and may store it) only once the server has shown it holds the
// key's private half: a forged signature ends the attempt without asking.
TEST(HostKeyQuestion, AskedOnlyAfterTheSignatureHolds) {
    for (bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "forged signature" : "true signature");
        SessionHarness h;
        ASSERT_TRUE(h.Open() && h.Identify());
        h.Send(20, SessionHarness::KexInit(h.algorithms));
        // AnswerKeyExchange answers with either a true or a forged signature. The host-key
        // question must follow signature verification, never come before it.
        h.AnswerKeyExchange(forged);
        const auto types = h.SentTypes();
        const bool sentNewKeys = std::find(types.begin(), types.end(), 21) != types.end();
        if (forged) {
            EXPECT_EQ(h.record.hostKeyQuestions, 0);
            // A forged signature ends the attempt with code 30014 without asking the host and
            // before NEWKEYS. A true signature asks exactly once and proceeds to NEWKEYS.
            EXPECT_EQ(h.record.connected, std::vector<int32_t>{30014});
            EXPECT_FALSE(sentNewKeys);
        } else {
            EXPECT_EQ(h.record.hostKeyQuestions, 1);
            EXPECT_TRUE(h.record.connected.empty());
            EXPECT_TRUE(sentNewKeys);
        }
    }
}

}  // namespace
}  // namespace velunor
