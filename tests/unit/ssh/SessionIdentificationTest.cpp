// The engine against a scripted server on a socket pair: version lines and the first packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ErrorTable.h"
#include "fuzz/SessionHarness.h"

namespace velunor {
namespace {

using fuzz::Payload;
using fuzz::SessionHarness;
using fuzz::WireBytes;

// Holds the server's raw bytes, the expected code (0 when accepted), the identification the
// component should keep without its line ending, and the expected legacyServer flag.
struct VersionCase {
    const char* name;
    std::string serverBytes;
    int32_t code;        // 0: accepted
    std::string seenLine;  // the server identification the component keeps
    int32_t legacy;
};

class SessionVersionLine : public ::testing::TestWithParam<VersionCase> {};

// An accepted line must leave the session identified, the client's own line sent, the server's
// line stored and no connected event yet. A refused line must end the session with the case's
// code.
TEST_P(SessionVersionLine, AcceptsOrRefuses) {
    const VersionCase& c = GetParam();
    SessionHarness h;
    ASSERT_TRUE(h.Ready());
    h.Deliver(c.serverBytes);
    if (c.code == 0) {
        ASSERT_NE(h.Session(), nullptr);
        EXPECT_EQ(h.Session()->identified, 1);
        EXPECT_EQ(h.clientLine, "SSH-2.0-Velunor\n");
        EXPECT_EQ(h.client->ServerIdentification.ToUtf8(), c.seenLine);
        EXPECT_EQ(h.Session()->legacyServer, c.legacy);
        EXPECT_TRUE(h.record.connected.empty());
    } else {
        EXPECT_EQ(h.record.connected, std::vector<int32_t>{c.code});
        EXPECT_EQ(h.Session(), nullptr);
        // A server the client will not talk to never hears from it.
        EXPECT_EQ(h.clientLine, "");
    }
}

// Version 1.99 and any 2.x are accepted, while 1.5 and 3.0 give VersionMismatch. A letter or a
// missing minor number means NotSshServer. Lines before the version line are skipped. The legacy
// flag is set for software versions 2.0.13, "2.1 x" and 2.1.0 but not 2.10.0, so the match is not
// a bare "2.1" prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionVersionLine,
    ::testing::Values(
        VersionCase{"OneNinetyNine", "SSH-1.99-Srv\r\n", 0, "SSH-1.99-Srv", 0},
        VersionCase{"OneFive", "SSH-1.5-Srv\r\n", Err::VersionMismatch, "", 0},
        VersionCase{"TwoNine", "SSH-2.9-Srv\n", 0, "SSH-2.9-Srv", 0},
        VersionCase{"ThreeZero", "SSH-3.0-Srv\r\n", Err::VersionMismatch, "", 0},
        VersionCase{"LetterAfterPrefix", "SSH-X.0-Srv\r\n", Err::NotSshServer, "", 0},
        VersionCase{"NoMinor", "SSH-2-Srv\r\n", Err::NotSshServer, "", 0},
        VersionCase{"BannerThenVersion", "Welcome to the box\r\nSecond line\r\nSSH-2.0-Srv_1\r\n", 0, "SSH-2.0-Srv_1", 0},
        VersionCase{"LegacyPatch", "SSH-2.0-2.0.13 (non-commercial)\r\n", 0, "SSH-2.0-2.0.13 (non-commercial)", 1},
        VersionCase{"LegacyTwoOneSpace", "SSH-2.0-2.1 x\r\n", 0, "SSH-2.0-2.1 x", 1},
        VersionCase{"LegacyTwoOneZero", "SSH-2.0-2.1.0\r\n", 0, "SSH-2.0-2.1.0", 1},
        VersionCase{"TwoTenIsNotLegacy", "SSH-2.0-2.10.0\r\n", 0, "SSH-2.0-2.10.0", 0},
        VersionCase{"ModernIsNotLegacy", "SSH-2.0-OtherSsh_9.6\r\n", 0, "SSH-2.0-OtherSsh_9.6", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionIdentification, ClientWaitsForTheServersLine) {
    SessionHarness h;
    ASSERT_TRUE(h.Ready());
    {
        CCallDepth scope;
        // OnConnect and OnSend are driven directly, as a connected and writable socket would drive
        // them. Even so, the client must write nothing until Identify has delivered the server's
        // line.
        h.Session()->OnConnect(0);
        h.Session()->OnSend(0);
    }
    h.Collect();
    EXPECT_EQ(h.clientLine, "");
    EXPECT_TRUE(h.Identify());
    EXPECT_EQ(h.clientLine, "SSH-2.0-Velunor\n");
}

// The server's line and its first packet in one read: the packet is handled in the same event.
TEST(SessionIdentification, PacketBehindTheVersionLineIsHandledAtOnce) {
    SessionHarness h;
    ASSERT_TRUE(h.Ready());
    WireBytes bytes;
    std::string line = "SSH-2.0-Srv\r\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
    WireBytes kex = SessionHarness::Packet(20, SessionHarness::KexInit());
    bytes.insert(bytes.end(), kex.begin(), kex.end());
    // A single send places the version line and a full KEXINIT packet in the same read. One
    // OnReceive must then both identify the server and reply with KEXINIT (20) and the key
    // exchange message (30).
    ASSERT_EQ(send(h.serverFd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    {
        CCallDepth scope;
        h.Session()->OnReceive(0);
    }
    h.Collect();
    EXPECT_EQ(h.clientLine, "SSH-2.0-Velunor\n");
    EXPECT_EQ(h.SentTypes(), (std::vector<uint8_t>{20, 30}));
    EXPECT_TRUE(h.record.connected.empty());
}

TEST(SessionFraming, PacketFedOneByteAtATime) {
    SessionHarness h;
    ASSERT_TRUE(h.Identify());
    WireBytes kex = SessionHarness::Packet(20, SessionHarness::KexInit());
    // Before the final byte, no partial packet may trigger a reply. The check runs ahead of each
    // delivery, so it covers every prefix length from 0 to size - 1.
    for (size_t i = 0; i < kex.size(); ++i) {
        EXPECT_TRUE(h.sent.empty()) << "after " << i << " bytes";
        h.Deliver(std::span<const uint8_t>(&kex[i], 1));
    }
    EXPECT_EQ(h.SentTypes(), (std::vector<uint8_t>{20, 30}));
    EXPECT_TRUE(h.record.connected.empty());
}

// Once connected, a DISCONNECT closes the socket, but what came behind it in the same read is
// still handled.
TEST(SessionFraming, PacketsAfterDisconnectAreStillDispatched) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(SessionHarness::Stage::Ready));
    const int32_t window = h.Session()->remoteWindow;
    // A sealed DISCONNECT (reason 11) and a sealed WINDOW_ADJUST of 1000 are joined into one read.
    WireBytes bytes = h.Seal(1, Payload().U32(11).S("bye").S(""));
    WireBytes adjust = h.Seal(93, Payload().U32(0).U32(1000));
    bytes.insert(bytes.end(), adjust.begin(), adjust.end());
    ASSERT_EQ(send(h.serverFd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    CSshConnection* s = h.Session();
    {
        CCallDepth scope;
        s->OnReceive(0);
        EXPECT_EQ(s->socketHandle, platform::InvalidSocket);
        // Inside the same receive, the socket is already invalid, yet the remote window has grown
        // by 1000. This shows the adjust behind the DISCONNECT was still dispatched.
        EXPECT_EQ(s->remoteWindow, window + 1000);
    }
    h.Collect();
    EXPECT_TRUE(h.peerClosed);
    EXPECT_TRUE(h.record.connected.empty());
}

// During the connect, the server's DISCONNECT ends the attempt and its words reach the host.
TEST(SessionFraming, DisconnectDuringConnectCarriesTheServersReason) {
    struct Case {
        uint32_t reason;
        int32_t code;
    };
    // Each server reason maps to its own code: 3 to NoCommonAlgorithm, 2 to ProtocolError, 11 to
    // Disconnected and 14 to NoMoreAuthMethods. The server's description text must reach the host
    // whatever the reason.
    for (Case c : {Case{3, Err::NoCommonAlgorithm}, Case{2, Err::ProtocolError}, Case{11, Err::Disconnected},
                   Case{14, Err::NoMoreAuthMethods}}) {
        SessionHarness h;
        ASSERT_TRUE(h.Enter(SessionHarness::Stage::KexStarted));
        h.Send(1, Payload().U32(c.reason).S("No matching cipher found").S(""));
        EXPECT_EQ(h.record.connected, std::vector<int32_t>{c.code}) << c.reason;
        EXPECT_NE(h.record.connectedText.find("No matching cipher found"), std::string::npos) << h.record.connectedText;
        EXPECT_EQ(h.Session(), nullptr);
    }
}

TEST(SessionFraming, BrokenPacketEndsTheAttempt) {
    SessionHarness h;
    ASSERT_TRUE(h.Identify());
    // A packet length past the largest packet.
    h.Deliver(Payload().U32(0x7FFFFFF0).U8(4).Raw(WireBytes(16, 0)).b);
    EXPECT_EQ(h.record.connected, std::vector<int32_t>{Err::ProtocolError});
    EXPECT_EQ(h.record.disconnects, 1);
}

}  // namespace
}  // namespace velunor
