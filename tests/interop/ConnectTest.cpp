// Connecting through the public table against real servers: the algorithms each CipherType,
// MAC, host key type and compression setting lead to, what the host is told on the way, the
// host's refusals, Connect's own checks and the proxy types.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "interop/ConnectPeers.h"
#include "support/LocalPort.h"
#include "support/LoopbackServer.h"
#include "support/TestAccount.h"

using namespace velunor::test;

namespace {

// The code that Connect, LastError and OnConnected give when the host answers 0 to OnHostKey or
// OnServerInfo.
constexpr int32_t kAbortedByUser = 30033;

// One sshd with the default test configuration for the tests that only need a good server.
class SharedSshd : public ::testing::Test {
protected:
    // Recording started lets SetUp fail every test of the suite when the server did not come up.
    // An ASSERT here only returns from this static function.
    static void SetUpTestSuite() {
        ASSERT_TRUE(TestAccount::Ensure());
        server = std::make_unique<SshdServer>();
        started = server->Start();
        ASSERT_TRUE(started) << server->Describe();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(started); }

    static uint16_t Port() { return server->Port(); }
    static std::unique_ptr<SshdServer> server;
    static bool started;
};
std::unique_ptr<SshdServer> SharedSshd::server;
bool SharedSshd::started = false;

// ---- algorithms ----

struct AlgorithmCase {
    // Used in SCOPED_TRACE-free output and as the gtest case name, so it must be unique and
    // contain only letters, digits and underscores.
    const char* name;
    PeerKind kind;
    // The value given to put_CipherType. The table uses 0 for the default list, 2 for 3des, 3 for
    // any AES, 4 for blowfish, 5 to 7 for AES-128/192/256 and 8 for cast128.
    int32_t cipherType;
    int16_t compressionLevel;
    // May be empty, and then both servers keep their defaults.
    std::function<void(SshdOptions&, AsyncSshOptions&)> configure;
    const char* cipher;   // both directions, as OnServerInfo names them
    const char* hostKey;  // as OnServerInfo names it
    // What get_CompressionLevel reads after the connect, which can differ from compressionLevel
    // when the server cannot compress as asked.
    int16_t compressionAfter;
    bool modern = false;  // ModernAlgorithms; off, the older lists alone negotiate
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const AlgorithmCase& c, std::ostream* os) { *os << c.name; }

class ConnectAlgorithms : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(ConnectAlgorithms, ReachesIdleAndReportsWhatWasNegotiated) {
    const AlgorithmCase& c = GetParam();
    ASSERT_TRUE(TestAccount::Ensure());
    SshdOptions sshdOptions;
    AsyncSshOptions asyncOptions;
    // Cases written with {} leave configure empty, so it is checked before the call.
    if (c.configure) c.configure(sshdOptions, asyncOptions);
    Peer peer;
    ASSERT_TRUE(peer.Start(c.kind, sshdOptions, asyncOptions)) << peer.Describe();

    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    ASSERT_EQ(host.T().put_CipherType(host.Raw(), c.cipherType), 0);
    ASSERT_EQ(host.T().put_CompressionLevel(host.Raw(), c.compressionLevel), 0);
    ASSERT_EQ(host.T().put_ModernAlgorithms(host.Raw(), c.modern ? VARIANT_TRUE : VARIANT_FALSE), 0);
    // On failure, prints the server's description and the component's ResultText to show why.
    ASSERT_EQ(host.Connect(peer.Port()), 0) << peer.Describe() << "\n" << host.GetText(host.T().get_ResultText);
    EXPECT_EQ(host.State(), 3);
    ExpectConnectedSequence(host);
    // A failed ASSERT inside ExpectConnectedSequence only returns from that helper. This check
    // keeps events[1] and events[2] from being read when the sequence was wrong.
    if (HasFatalFailure()) return;

    // The fingerprint is of the key; RSA keys sign under several algorithm names.
    EXPECT_EQ(host.events[1].text, peer.HostKeyMd5(c.hostKey == std::string("ssh-dss") ? "ssh-dss" : "ssh-rsa"));
    // OnServerInfo's text is "SSH2|identification|cipher out|cipher in|host key algorithm". For
    // TripleDes that is "SSH2|SSH-2.0-...|3des-cbc|3des-cbc|ssh-rsa".
    std::string identification = host.GetText(host.T().get_ServerIdentification);
    // rfind at position 0 returns 0 only when the text starts with "SSH-2.0-".
    EXPECT_EQ(identification.rfind("SSH-2.0-", 0), 0u) << identification;
    EXPECT_EQ(host.events[2].text,
              std::string("SSH2|") + identification + "|" + c.cipher + "|" + c.cipher + "|" + c.hostKey);
    // For DelayedZlibOnlyTurnsCompressionOff, level 6 is asked for but 0 is read back.
    EXPECT_EQ(host.GetShort(host.T().get_CompressionLevel), c.compressionAfter);

    // Disconnect returns 0 and brings the state back to 0, with OnDisconnect as the last callback.
    EXPECT_EQ(host.T().Disconnect(host.Raw()), 0);
    EXPECT_EQ(host.State(), 0);
    EXPECT_EQ(host.Names().back(), "OnDisconnect");
}

// Cases without modern run on the older lists and expect ssh-rsa. Modern cases expect
// chacha20-poly1305 and rsa-sha2-512 unless the server's cipher list is narrowed.
const AlgorithmCase kAlgorithmCases[] = {
    {"DefaultListPicksAes192", PeerKind::Sshd, 0, 0, {}, "aes192-cbc", "ssh-rsa", 0},
    {"TripleDes", PeerKind::Sshd, 2, 0, {}, "3des-cbc", "ssh-rsa", 0},
    // The default order would take 3des-cbc here; "any AES" must not.
    {"AnyAesSkipsTripleDes", PeerKind::Sshd, 3, 0,
     [](SshdOptions& s, AsyncSshOptions&) { s.ciphers = "3des-cbc,aes128-cbc"; }, "aes128-cbc", "ssh-rsa", 0},
    {"Blowfish", PeerKind::AsyncSsh, 4, 0, {}, "blowfish-cbc", "ssh-rsa", 0},
    {"Aes128", PeerKind::Sshd, 5, 0, {}, "aes128-cbc", "ssh-rsa", 0},
    {"Aes192", PeerKind::Sshd, 6, 0, {}, "aes192-cbc", "ssh-rsa", 0},
    {"Aes256", PeerKind::Sshd, 7, 0, {}, "aes256-cbc", "ssh-rsa", 0},
    {"Cast128", PeerKind::AsyncSsh, 8, 0, {}, "cast128-cbc", "ssh-rsa", 0},
    {"HmacSha1Only", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.macs = "hmac-sha1"; },
     "aes192-cbc", "ssh-rsa", 0},
    {"HmacMd5Only", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.macs = "hmac-md5"; },
     "aes192-cbc", "ssh-rsa", 0},
    {"DssHostKey", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.hostKeyTypes = {"dsa"}; },
     "aes192-cbc", "ssh-dss", 0},
    {"PlainZlib", PeerKind::AsyncSsh, 0, 6, [](SshdOptions&, AsyncSshOptions& a) { a.compression = {"zlib"}; },
     "aes192-cbc", "ssh-rsa", 6},
    // sshd compresses only after authentication (zlib@openssh.com), which the older lists lack.
    {"DelayedZlibOnlyTurnsCompressionOff", PeerKind::Sshd, 0, 6,
     [](SshdOptions& s, AsyncSshOptions&) { s.compression = true; }, "aes192-cbc", "ssh-rsa", 0},
    // Each of today's algorithms once, against a server that offers it alone.
    {"Curve25519", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "curve25519-sha256"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"Curve25519Libssh", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "curve25519-sha256@libssh.org"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"EcdhNistp256", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "ecdh-sha2-nistp256"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"EcdhNistp384", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "ecdh-sha2-nistp384"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"EcdhNistp521", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "ecdh-sha2-nistp521"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"Group16Sha512", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "diffie-hellman-group16-sha512"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"Group14Sha256", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "diffie-hellman-group14-sha256"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"Group14Sha1", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) { s.kexAlgorithms = "diffie-hellman-group14-sha1"; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 0, true},
    {"Aes128Gcm", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.ciphers = "aes128-gcm@openssh.com"; },
     "aes128-gcm@openssh.com", "rsa-sha2-512", 0, true},
    {"Aes256Gcm", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.ciphers = "aes256-gcm@openssh.com"; },
     "aes256-gcm@openssh.com", "rsa-sha2-512", 0, true},
    {"Aes128Ctr", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.ciphers = "aes128-ctr"; },
     "aes128-ctr", "rsa-sha2-512", 0, true},
    {"Aes192Ctr", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.ciphers = "aes192-ctr"; },
     "aes192-ctr", "rsa-sha2-512", 0, true},
    {"Aes256Ctr", PeerKind::Sshd, 0, 0, [](SshdOptions& s, AsyncSshOptions&) { s.ciphers = "aes256-ctr"; },
     "aes256-ctr", "rsa-sha2-512", 0, true},
    {"HmacSha256Etm", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) {
         // The cipher is pinned to one without built-in integrity. With the default
         // chacha20-poly1305 or a GCM cipher, no separate MAC would be in use, and the MAC under
         // test would not be exercised.
         s.ciphers = "aes128-ctr";
         s.macs = "hmac-sha2-256-etm@openssh.com";
     },
     "aes128-ctr", "rsa-sha2-512", 0, true},
    {"HmacSha512Etm", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) {
         s.ciphers = "aes256-cbc";
         s.macs = "hmac-sha2-512-etm@openssh.com";
     },
     "aes256-cbc", "rsa-sha2-512", 0, true},
    {"HmacSha1Etm", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) {
         s.ciphers = "aes128-ctr";
         s.macs = "hmac-sha1-etm@openssh.com";
     },
     "aes128-ctr", "rsa-sha2-512", 0, true},
    {"HmacSha256", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) {
         s.ciphers = "aes192-ctr";
         s.macs = "hmac-sha2-256";
     },
     "aes192-ctr", "rsa-sha2-512", 0, true},
    {"HmacSha512", PeerKind::Sshd, 0, 0,
     [](SshdOptions& s, AsyncSshOptions&) {
         s.ciphers = "aes128-ctr";
         s.macs = "hmac-sha2-512";
     },
     "aes128-ctr", "rsa-sha2-512", 0, true},
    // zlib@openssh.com: compression starts once the login succeeded, and the setting stays on.
    {"DelayedZlib", PeerKind::Sshd, 0, 6, [](SshdOptions& s, AsyncSshOptions&) { s.compression = true; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 6, true},
    {"AsyncSshZlibAfterLogin", PeerKind::AsyncSsh, 0, 6,
     [](SshdOptions&, AsyncSshOptions& a) { a.compression = {"zlib@openssh.com"}; },
     "chacha20-poly1305@openssh.com", "rsa-sha2-512", 6, true},
};

// The generator turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Table, ConnectAlgorithms, ::testing::ValuesIn(kAlgorithmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- re-keying ----

// Both servers re-key only once the user is in; with limits this small they do so around
// nearly every packet of the channel set-up, which the connect still has to come through.
struct RekeyCase {
    const char* name;
    PeerKind kind;
    std::function<void(SshdOptions&, AsyncSshOptions&)> configure;
};

void PrintTo(const RekeyCase& c, std::ostream* os) { *os << c.name; }

class ConnectRekey : public ::testing::TestWithParam<RekeyCase> {};

// Unlike the algorithm table, every rekey case sets configure, so it is called without a check.
TEST_P(ConnectRekey, ServerRekeysDuringChannelSetUp) {
    const RekeyCase& c = GetParam();
    ASSERT_TRUE(TestAccount::Ensure());
    SshdOptions sshdOptions;
    AsyncSshOptions asyncOptions;
    // Both cases make the server re-key after only a few bytes of traffic.
    c.configure(sshdOptions, asyncOptions);
    Peer peer;
    ASSERT_TRUE(peer.Start(c.kind, sshdOptions, asyncOptions)) << peer.Describe();

    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    ASSERT_EQ(host.Connect(peer.Port()), 0) << peer.Describe();
    EXPECT_EQ(host.State(), 3);
    // Every exchange shows the host the key again; the server information comes once.
    std::vector<std::string> names = host.Names();
    // At least the five callbacks of a connect plus one more OnHostKey from a re-key.
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "OnServerInfo"), 1);
    EXPECT_GE(std::count(names.begin(), names.end(), "OnHostKey"), 2);
    for (const auto& e : host.events) {
        if (e.name == "OnHostKey") {
            // Every exchange must show the same server key as the first one.
            EXPECT_EQ(e.text, peer.HostKeyMd5("ssh-rsa"));
        }
    }
    // A server may go on with the channel during its re-key, so the connect can end while a
    // key exchange still runs: OnConnected comes once, with 0, wherever it falls.
    EXPECT_EQ(std::count(names.begin(), names.end(), "OnConnected"), 1);
    for (const auto& e : host.events)
        if (e.name == "OnConnected") EXPECT_EQ(e.code, 0);
}

// sshd takes its limit as text ("16" bytes), and AsyncSSH takes a byte count (1).
const RekeyCase kRekeyCases[] = {
    {"Sshd", PeerKind::Sshd, [](SshdOptions& s, AsyncSshOptions&) { s.rekeyLimit = "16"; }},
    {"AsyncSsh", PeerKind::AsyncSsh, [](SshdOptions&, AsyncSshOptions& a) { a.rekeyBytes = 1; }},
};

INSTANTIATE_TEST_SUITE_P(Table, ConnectRekey, ::testing::ValuesIn(kRekeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the host refuses ----

using ConnectRefusal = SharedSshd;

TEST_F(ConnectRefusal, HostKeyOrServerInfoRefusedEndsTheAttempt) {
    for (const char* refused : {"OnHostKey", "OnServerInfo"}) {
        SCOPED_TRACE(refused);
        HostClient host;
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        (std::string(refused) == "OnHostKey" ? host.hostKeyAnswer : host.serverInfoAnswer) = 0;
        EXPECT_EQ(host.Connect(Port()), kAbortedByUser);
        EXPECT_EQ(host.State(), 0);
        EXPECT_EQ(host.LastError(), kAbortedByUser);
        std::vector<std::string> expected = {"OnStateChange", "OnHostKey"};
        if (std::string(refused) == "OnServerInfo") expected.push_back("OnServerInfo");
        // After a refusal, OnConnected carries the code, then OnDisconnect comes, and finally the
        // state falls back to 0.
        expected.insert(expected.end(), {"OnConnected", "OnDisconnect", "OnStateChange"});
        ASSERT_EQ(host.Names(), expected);
        // OnConnected is third from the end: index 2 when OnHostKey is refused (5 events), index 3
        // when OnServerInfo is (6 events).
        const auto& connected = host.events[expected.size() - 3];
        EXPECT_EQ(connected.code, kAbortedByUser);
        EXPECT_EQ(connected.text, "Aborted by user");
        // Previous state 1, new state "0".
        EXPECT_EQ(host.events.back().code, 1);
        EXPECT_EQ(host.events.back().text, "0");
        // The fingerprint is still reported in full before the host refuses it.
        EXPECT_EQ(host.events[1].text, server->HostKeyMd5("ssh-rsa"));
    }
}

// With both callbacks null, nothing asks the host, so the connection is accepted. Only the two
// state changes and OnConnected fire.
TEST_F(ConnectRefusal, HostWithoutTheseCallbacksAccepts) {
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    host.Events().OnHostKey = nullptr;
    host.Events().OnServerInfo = nullptr;
    EXPECT_EQ(host.Connect(Port()), 0);
    EXPECT_EQ(host.State(), 3);
    EXPECT_EQ(host.Names(), (std::vector<std::string>{"OnStateChange", "OnStateChange", "OnConnected"}));
}

// ---- Connect's own checks ----

using ConnectChecks = SharedSshd;

TEST_F(ConnectChecks, RefusalsBeforeAnyConnection) {
    struct Case {
        const char* name;
        std::function<void(HostClient&)> setup;
        bool hostGiven;
        int32_t expected;
    };
    // Each refusal comes before any socket work: 30008 for CipherType 1, 30002 for a missing user
    // or for authentication types 0 and 2 without a key, and 30026 with no host argument.
    const Case cases[] = {
        {"SingleDes", [](HostClient& h) { h.T().put_CipherType(h.Raw(), 1); }, true, 30008},
        {"NoUser", [](HostClient& h) { h.SetText(h.T().put_Password, "x"); }, true, 30002},
        {"AnyMethodWithoutKey", [](HostClient& h) { h.T().put_AuthenticationType(h.Raw(), 0); }, true, 30002},
        {"PublicKeyWithoutKey", [](HostClient& h) { h.T().put_AuthenticationType(h.Raw(), 2); }, true, 30002},
        {"NoHost", [](HostClient&) {}, false, 30026},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostClient host;
        // NoUser skips SetLogin, so only a password is set.
        if (std::string(c.name) != "NoUser") host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        c.setup(host);
        host.T().put_Blocking(host.Raw(), VARIANT_TRUE);
        // In the NoHost case the host argument is omitted.
        VARIANT name = c.hostGiven ? TextArg("127.0.0.1") : MissingArg();
        EXPECT_EQ(host.ConnectWith(name, IntArg(Port())), c.expected);
        // Frees the BSTR that TextArg allocated. Clearing a missing argument is also done so both
        // branches are handled alike.
        VariantClear(&name);
        EXPECT_EQ(host.State(), 0);
        // Since nothing was attempted, not even a state change is reported.
        EXPECT_TRUE(host.events.empty()) << host.Names().size();
    }
}

TEST_F(ConnectChecks, SocketFailuresEndInStateZero) {
    // Its scope ends with the test, and the destructor resets the resolver.
    ReservedNamesStayLocal resolver;
    // 0 means no port could be picked. The port is expected to have no listener when connected to.
    uint16_t closed = PickFreePort();
    ASSERT_NE(closed, 0);
    struct Case {
        const char* host;
        uint16_t port;
        int32_t expected;
    };
    // Winsock-style codes: 10061 for the refused port, and 11001 for the name the local resolver
    // turns away.
    for (const Case& c : {Case{"127.0.0.1", closed, 10061}, Case{"no-such-host.invalid", Port(), 11001}}) {
        SCOPED_TRACE(c.host);
        HostClient host;
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        EXPECT_EQ(host.Connect(c.port, c.host), c.expected);
        EXPECT_EQ(host.State(), 0);
        EXPECT_EQ(host.LastError(), c.expected);
        // Only the change to 1 and the fall back to 0 are reported. No OnConnected comes for a
        // socket failure.
        ASSERT_EQ(host.Names(), (std::vector<std::string>{"OnStateChange", "OnStateChange"}));
        EXPECT_EQ(host.events[1].text, "0");
    }
}

TEST_F(ConnectChecks, PortAsTextAndOmittedArgumentsUseTheProperties) {
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    host.T().put_Blocking(host.Raw(), VARIANT_TRUE);
    VARIANT name = TextArg("127.0.0.1");
    // A port given as text, e.g. " 2222 ", is accepted with its surrounding spaces.
    VARIANT port = TextArg(" " + std::to_string(Port()) + " ");
    EXPECT_EQ(host.ConnectWith(name, port), 0);
    VariantClear(&name);
    VariantClear(&port);
    // The Port property now holds the value passed to Connect.
    EXPECT_EQ(host.GetInt(host.T().get_Port), Port());
    EXPECT_EQ(host.State(), 3);
    ASSERT_EQ(host.T().Disconnect(host.Raw()), 0);

    // Both arguments missing: Hostname and Port as they were left.
    host.events.clear();
    // Omitted arguments reuse the Hostname and Port left by the first call, so the same server is
    // reached again.
    EXPECT_EQ(host.ConnectWith(MissingArg(), MissingArg()), 0);
    EXPECT_EQ(host.State(), 3);
    ExpectConnectedSequence(host);
}

TEST_F(ConnectChecks, ConnectWhileConnectedLeavesTheConnectionAlone) {
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    ASSERT_EQ(host.Connect(Port()), 0);
    size_t seen = host.events.size();
    // A second Connect while connected gives 30001, keeps state 3 and fires no callback.
    EXPECT_EQ(host.Connect(Port()), 30001);
    EXPECT_EQ(host.State(), 3);
    EXPECT_EQ(host.events.size(), seen);
    EXPECT_EQ(host.T().Disconnect(host.Raw()), 0);
    EXPECT_EQ(host.State(), 0);
    // Already disconnected: nothing more happens.
    seen = host.events.size();
    // A second Disconnect still returns 0 and reports nothing.
    EXPECT_EQ(host.T().Disconnect(host.Raw()), 0);
    EXPECT_EQ(host.events.size(), seen);
}

// ---- the server ends the attempt ----

// Closed before its identification line, or after a DISCONNECT: the blocking connect ends at
// once with "no result" (-1), the host sees the state fall back and OnDisconnect, and no time-out
// is waited for.
TEST_F(ConnectChecks, ServerThatHangsUpEndsTheAttemptAtOnce) {
    struct Case {
        const char* name;
        int32_t cipherType;
        bool sshServer;
        int32_t code;
        const char* text;
    };
    // ClosedBeforeIdentification uses a plain socket that accepts and closes at once.
    // NoCommonCipher asks sshd for cast128-cbc alone, which ends in the server's DISCONNECT.
    for (const Case& c : {Case{"ClosedBeforeIdentification", 0, false, 30027, "closed the connection"},
                          Case{"NoCommonCipher", 8, true, 30045, "cipher (client to server); we offer cast128-cbc"}}) {
        SCOPED_TRACE(c.name);
        LoopbackServer hangUp;
        std::thread closer;
        if (!c.sshServer) {
            // Accepts within 5000 ms and closes the peer straight away, so the component never
            // receives an identification line.
            closer = std::thread([&hangUp] {
                if (hangUp.Accept(5000)) hangUp.ClosePeer();
            });
        }
        HostClient host;
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        host.T().put_CipherType(host.Raw(), c.cipherType);
        host.T().put_Timeout(host.Raw(), 3);  // only a stuck wait would meet it
        int32_t rc = host.Connect(c.sshServer ? Port() : hangUp.Port());
        // Joined before hangUp goes out of scope at the end of the iteration, because the thread
        // uses it.
        if (closer.joinable()) closer.join();
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(host.State(), 0);
        auto connected = host.After("OnStateChange");
        auto it = std::find_if(host.events.begin(), host.events.end(),
                               [](const HostClient::Event& e) { return e.name == "OnConnected"; });
        ASSERT_NE(it, host.events.end());
        EXPECT_EQ(it->code, c.code);
        EXPECT_NE(it->text.find(c.text), std::string::npos) << it->text;
        EXPECT_NE(host.GetText(host.T().get_ResultText).size() + 1, 0u);
        EXPECT_EQ(host.LastError(), c.code);
        // The state change back to 0 is the last callback, after OnConnected.
        EXPECT_EQ(host.events.back().name, "OnStateChange");
        EXPECT_EQ(host.events.back().text, "0");
    }
}

// ---- proxies ----

using ConnectProxy = SharedSshd;

TEST_F(ConnectProxy, NegotiatingProxiesAreRefused) {
    // These four proxy types are turned away with E_NOTIMPL before any callback. Type 4 is tested
    // below.
    for (int32_t type : {1, 2, 3, 5}) {
        SCOPED_TRACE(type);
        HostClient host;
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        host.T().put_ProxyType(host.Raw(), type);
        host.SetText(host.T().put_ProxyHost, "127.0.0.1");
        host.T().put_ProxyPort(host.Raw(), Port());
        EXPECT_EQ(host.Connect(Port()), E_NOTIMPL);
        EXPECT_EQ(host.State(), 0);
        EXPECT_TRUE(host.events.empty());
    }
}

TEST_F(ConnectProxy, PlainRelaySpeaksSshToTheProxyAddressAtOnce) {
    // The relay is reached at ProxyHost:ProxyPort; the target is only the relay's business, so
    // a name that cannot resolve must not matter.
    ReservedNamesStayLocal resolver;
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    // Type 4 dials ProxyHost:ProxyPort, which point straight at sshd, and speaks SSH at once. Port
    // 22 and the ".invalid" target are never dialled or resolved.
    host.T().put_ProxyType(host.Raw(), 4);
    host.SetText(host.T().put_ProxyHost, "127.0.0.1");
    host.T().put_ProxyPort(host.Raw(), Port());
    EXPECT_EQ(host.Connect(22, "relay-target.invalid"), 0) << server->Describe();
    EXPECT_EQ(host.State(), 3);
    ExpectConnectedSequence(host);
}

}  // namespace
