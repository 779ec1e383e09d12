// The servers people run today, as they come: sshd with the distribution's own algorithm lists
// and asyncssh with its defaults. Also what the older algorithm set gets from such a server,
// the strict key exchange against an intruder, and re-keying under today's ciphers and MACs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "SftpHost.h"
#include "support/HostClient.h"
#include "support/TcpRelay.h"

using namespace velunor::test;
using namespace velunor::test::sftpio;

namespace {

constexpr int32_t kProtocolError = 30011;
constexpr int32_t kNoCommonAlgorithm = 30045;

// sshd as installed: its own algorithm lists, a host key of each type, the test account and
// the SFTP subsystem; nothing else of the configuration's algorithms is touched.
SshdOptions Stock() {
    SshdOptions o;
    o.ciphers.clear();
    o.macs.clear();
    o.kexAlgorithms.clear();
    o.hostKeyAlgorithms.clear();
    o.pubkeyAcceptedAlgorithms.clear();
    o.hostKeyTypes = {"rsa", "ecdsa", "ed25519"};
    return o;
}

std::string HostKeySha256(SftpHost& host) { return host.Get(host.T().get_HostKeySha256); }

// Password login, a listing, an upload and a download compared byte for byte.
void RoundTrip(uint16_t port, const std::string& remoteDir, const std::string& describe) {
    SftpHost host;
    ASSERT_EQ(host.Connect(port), 0) << host.LastResult() << "\n" << describe;
    TempDir local;
    const std::string bytes = RandomBytes(700000, 5);
    ASSERT_TRUE(WriteTextFile(local.Join("up.bin"), bytes));
    ASSERT_EQ(host.Paths(host.T().Upload, local.Join("up.bin"), remoteDir + "/up.bin"), 0) << host.LastResult();
    host.Clear();
    ASSERT_EQ(host.Path(host.T().ListNames, remoteDir.empty() ? "/" : remoteDir), 0) << host.LastResult();
    EXPECT_NE(host.ResultText().find("up.bin"), std::string::npos) << host.ResultText();
    ASSERT_EQ(host.Paths(host.T().Download, local.Join("down.bin"), remoteDir + "/up.bin"), 0) << host.LastResult();
    EXPECT_TRUE(ReadTextFile(local.Join("down.bin")) == bytes);
    EXPECT_EQ(host.T().Disconnect(host.C()), 0);
}

TEST(TodaysServers, StockSshd) {
    ASSERT_TRUE(TestAccount::Ensure());
    SshdServer sshd;
    ASSERT_TRUE(sshd.Start(Stock())) << sshd.Describe();
    TempDir dir(0755);
    ASSERT_TRUE(TestAccount::GiveTo(dir.Path()));
    RoundTrip(sshd.Port(), dir.Path(), sshd.Describe());

    // The key the client verified is the one ssh-keygen shows for the server's Ed25519 key.
    SftpHost host;
    ASSERT_EQ(host.Connect(sshd.Port()), 0) << host.LastResult();
    auto ed25519 = std::find_if(sshd.HostKeys().begin(), sshd.HostKeys().end(),
                                [](const SshKeyFiles& k) { return k.keygenType == "ed25519"; });
    ASSERT_NE(ed25519, sshd.HostKeys().end());
    EXPECT_EQ(HostKeySha256(host), ed25519->sha256);
    std::string line = host.Get(host.T().get_HostKey);
    EXPECT_EQ(ed25519->publicLine.rfind(line + " ", 0), 0u) << line;
}

TEST(TodaysServers, AsyncSshWithItsDefaults) {
    AsyncSshOptions options;
    options.defaultAlgorithms = true;
    options.hostKeyTypes = {"ed25519", "ecdsa", "rsa"};
    AsyncSshServer server;
    ASSERT_TRUE(server.Start(options)) << server.Describe();
    RoundTrip(server.Port(), "", server.Describe());

    SftpHost host;
    ASSERT_EQ(host.Connect(server.Port()), 0) << host.LastResult();
    EXPECT_EQ(HostKeySha256(host), server.HostKeys().front().sha256);
}

// The older algorithm set alone finds nothing in common with today's sshd, and says so.
TEST(TodaysServers, OlderAlgorithmsAloneAreRefusedWithTheLists) {
    ASSERT_TRUE(TestAccount::Ensure());
    SshdServer sshd;
    ASSERT_TRUE(sshd.Start(Stock())) << sshd.Describe();
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    ASSERT_EQ(host.T().put_ModernAlgorithms(host.Raw(), VARIANT_FALSE), 0);
    EXPECT_EQ(host.Connect(sshd.Port()), kNoCommonAlgorithm);
    std::vector<HostClient::Event> connected;
    for (const auto& e : host.events)
        if (e.name == "OnConnected") connected.push_back(e);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].code, kNoCommonAlgorithm);
    const std::string expected =
        "No algorithm in common with the server: key exchange; we offer diffie-hellman-group1-sha1; the server offers ";
    EXPECT_EQ(connected[0].text.rfind(expected, 0), 0u) << connected[0].text;
    EXPECT_NE(connected[0].text.find("curve25519-sha256"), std::string::npos) << connected[0].text;
    EXPECT_EQ(host.State(), 0);
}

// An IGNORE slipped in behind the server's KEXINIT: under the strict rules both sides agreed
// on, the client ends the attempt before it ever sends NEWKEYS.
TEST(TodaysServers, StrictKeyExchangeRefusesAnIntruder) {
    ASSERT_TRUE(TestAccount::Ensure());
    SshdServer sshd;
    ASSERT_TRUE(sshd.Start(Stock())) << sshd.Describe();
    TcpRelay relay(sshd.Port());
    // The server's stream: its version line, then clear packets; after the first one (KEXINIT)
    // an IGNORE of the relay's own making goes in.
    std::string seen;
    bool injected = false;
    relay.SetHooks(nullptr, [&](std::string& chunk) {
        if (injected) return;
        seen += chunk;
        size_t eol = seen.find("\r\n");
        if (eol == std::string::npos || seen.size() < eol + 2 + 4) return;
        const auto* p = reinterpret_cast<const uint8_t*>(seen.data()) + eol + 2;
        uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        size_t end = eol + 2 + 4 + length;
        if (seen.size() < end) return;
        // Length 12, padding 4, type 2, an empty string, then the padding.
        const std::string ignore("\0\0\0\x0c\x04\x02\0\0\0\0\0\0\0\0\0\0", 16);
        size_t keep = chunk.size() - (seen.size() - end);
        chunk.insert(keep, ignore);
        injected = true;
    });
    ASSERT_TRUE(relay.Start());
    SftpHost host;
    EXPECT_EQ(host.Connect(relay.Port()), kProtocolError) << host.LastResult();
    relay.Stop();
    EXPECT_TRUE(injected);
    // What the client sent: its version line and clear packets; none of them is NEWKEYS.
    const std::string up = relay.SentToServer();
    size_t at = up.find('\n');
    ASSERT_NE(at, std::string::npos);
    ++at;
    std::vector<int> types;
    while (at + 6 <= up.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(up.data()) + at;
        uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        types.push_back(p[5]);
        at += 4 + length;
    }
    EXPECT_EQ(std::count(types.begin(), types.end(), 21), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), 20), 1);
}

// ---- re-keying under today's protections ----

struct RekeyCase {
    const char* name;
    const char* cipher;
    const char* mac;
};

void PrintTo(const RekeyCase& c, std::ostream* os) { *os << c.name; }

class TodaysRekey : public ::testing::TestWithParam<RekeyCase> {};

// A few MiB up and down while sshd re-keys every 256 KiB: every exchange switches the
// protection mid-stream, and the bytes come through whole.
TEST_P(TodaysRekey, TransfersSurviveRepeatedKeyExchanges) {
    const RekeyCase& c = GetParam();
    ASSERT_TRUE(TestAccount::Ensure());
    SshdOptions options = Stock();
    options.ciphers = c.cipher;
    if (c.mac[0] != 0) options.macs = c.mac;
    options.rekeyLimit = "256K";
    options.logLevel = "DEBUG1";
    SshdServer sshd;
    ASSERT_TRUE(sshd.Start(options)) << sshd.Describe();
    TempDir dir(0755);
    ASSERT_TRUE(TestAccount::GiveTo(dir.Path()));
    TempDir local;
    const std::string bytes = RandomBytes(3 << 20, 9);
    ASSERT_TRUE(WriteTextFile(local.Join("up.bin"), bytes));

    SftpHost host;
    ASSERT_EQ(host.Connect(sshd.Port()), 0) << host.LastResult() << "\n" << sshd.Describe();
    ASSERT_EQ(host.Paths(host.T().Upload, local.Join("up.bin"), dir.Join("up.bin")), 0) << host.LastResult();
    ASSERT_EQ(host.Paths(host.T().Download, local.Join("down.bin"), dir.Join("up.bin")), 0) << host.LastResult();
    EXPECT_TRUE(ReadTextFile(local.Join("down.bin")) == bytes);
    EXPECT_TRUE(ReadTextFile(dir.Join("up.bin")) == bytes);
    const std::string log = sshd.Log();
    size_t exchanges = 0;
    for (size_t at = log.find("SSH2_MSG_KEXINIT received"); at != std::string::npos;
         at = log.find("SSH2_MSG_KEXINIT received", at + 1))
        ++exchanges;
    EXPECT_GT(exchanges, 4u) << sshd.Describe();
}

INSTANTIATE_TEST_SUITE_P(Protections, TodaysRekey,
                         ::testing::Values(RekeyCase{"ChaChaPoly", "chacha20-poly1305@openssh.com", ""},
                                           RekeyCase{"Aes256Gcm", "aes256-gcm@openssh.com", ""},
                                           RekeyCase{"CtrSha256Etm", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
