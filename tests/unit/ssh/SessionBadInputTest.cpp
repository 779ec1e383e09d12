// Hostile or broken messages in each handler: the attempt ends with the handler's code, or the
// message is dropped, and nothing is read outside the payload.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "client/ErrorTable.h"
#include "fuzz/SessionFuzzTarget.h"
#include "fuzz/SessionHarness.h"

namespace velunor {
namespace {

using fuzz::Payload;
using fuzz::SessionHarness;
using Stage = SessionHarness::Stage;

// Zero is never an error code here, so it marks the cases that must survive. For these, the test
// requires that no connected event was reported and that the session still exists.
constexpr int32_t kGoesOn = 0;  // the message is dropped or answered; the attempt goes on

// One hostile message. It holds the stage the harness reaches first, the message type byte sent in
// that stage, its payload, and the code the attempt must end with. The name becomes the gtest
// parameter name through the lambda that closes the instantiation.
struct BadCase {
    const char* name;
    Stage stage;
    uint8_t type;
    Payload payload;
    int32_t code;
};

class SessionBadInput : public ::testing::TestWithParam<BadCase> {};

// Each case builds a fresh harness, so nothing carries over between cases. Enter must succeed
// before the message is sent; otherwise the message would meet a different handler than the one
// the row names.
TEST_P(SessionBadInput, EndsCleanly) {
    const BadCase& c = GetParam();
    SessionHarness h;
    ASSERT_TRUE(h.Enter(c.stage));
    h.Send(c.type, c.payload);
    // An expected code demands exactly one connected report carrying that code, one disconnect and
    // a session that has gone. kGoesOn demands the opposite on all three.
    if (c.code == kGoesOn) {
        EXPECT_TRUE(h.record.connected.empty());
        EXPECT_NE(h.Session(), nullptr);
    } else {
        EXPECT_EQ(h.record.connected, std::vector<int32_t>{c.code});
        EXPECT_EQ(h.record.disconnects, 1);
        EXPECT_EQ(h.Session(), nullptr);
    }
    // In both branches the harness must end without its broken flag set.
    EXPECT_FALSE(h.broken);
}

// Placed where a string or list length belongs, this claims far more bytes than any payload here
// holds. It also sits close to the top of the 32-bit range, so adding any small offset to it would
// wrap.
const uint32_t kHuge = 0xFFFFFFF0u;

// Rows are grouped by handler. Most build a payload that is empty, cut short, or carries kHuge as
// a length. A USERAUTH_FAILURE that still lists password lets the attempt go on, while one listing
// only unknown methods ends it with LoginRefused. A broken banner, an INFO_REQUEST whose count
// exceeds its prompts, and truncated window adjusts, channel requests or global requests are
// dropped rather than ending the attempt.
INSTANTIATE_TEST_SUITE_P(
    Handlers, SessionBadInput,
    ::testing::Values(
        // Key exchange.
        BadCase{"KexInitEmpty", Stage::Identified, 20, Payload(), Err::ProtocolError},
        BadCase{"KexInitOversizedList", Stage::Identified, 20, Payload().Raw(std::vector<uint8_t>(16, 0)).U32(kHuge),
                Err::ProtocolError},
        BadCase{"KexInitNothingInCommon", Stage::Identified, 20,
                fuzz::SessionHarness::KexInit({"diffie-hellman-group-exchange-sha256", "aes128-ctr", "hmac-sha2-256"}),
                Err::NoCommonAlgorithm},
        BadCase{"DhReplyBeforeKexInit", Stage::Identified, 31, Payload().S("k").S("f").S("s"), Err::ProtocolError},
        BadCase{"DhReplyEmpty", Stage::KexStarted, 31, Payload(), Err::ProtocolError},
        BadCase{"DhReplyTruncatedString", Stage::KexStarted, 31, Payload().U32(500).S("short"), Err::ProtocolError},
        BadCase{"DhReplyOversizedString", Stage::KexStarted, 31, Payload().S("key").U32(kHuge), Err::ProtocolError},
        BadCase{"DhReplyGarbageHostKey", Stage::KexStarted, 31, Payload().S("not a key").S("\x05").S("sig"), Err::ProtocolError},
        // A key whose numbers are cut off reads as zeros, which no signature verifies against.
        BadCase{"DhReplyRsaKeyWithoutNumbers", Stage::KexStarted, 31,
                Payload().S(Payload().S("ssh-rsa").U32(kHuge).b).S("\x05").S("sig"), Err::SignatureMismatch},
        BadCase{"DhReplyServerValueOne", Stage::KexStarted, 31,
                Payload().S(Payload().S("ssh-rsa").S("\x01\x00\x01").S(std::string_view("\x00\xc3\x11", 3)).b).S("\x01").S("sig"),
                Err::SignatureMismatch},
        BadCase{"NewKeysBeforeExchange", Stage::Identified, 21, Payload(), Err::ProtocolError},
        BadCase{"NewKeysBeforeDhReply", Stage::KexStarted, 21, Payload(), Err::ProtocolError},
        // Authentication.
        BadCase{"AuthFailureEmpty", Stage::Auth, 51, Payload(), Err::LoginRefused},
        BadCase{"AuthFailureOversized", Stage::Auth, 51, Payload().U32(kHuge).U8(0), Err::LoginRefused},
        BadCase{"AuthFailureUnknownMethods", Stage::Auth, 51, Payload().S("hostbased,gssapi").U8(0), Err::LoginRefused},
        BadCase{"AuthFailurePasswordGoesOn", Stage::Auth, 51, Payload().S("password").U8(0), kGoesOn},
        BadCase{"BannerTruncated", Stage::Auth, 53, Payload().U32(100).S("x"), kGoesOn},
        BadCase{"PkOkGarbage", Stage::Auth, 60, Payload().S("ssh-rsa").U32(kHuge), Err::LoginRefused},
        BadCase{"InfoRequestEmpty", Stage::Keyboard, 60, Payload(), Err::ProtocolError},
        BadCase{"InfoRequestTruncatedCount", Stage::Keyboard, 60, Payload().S("").S("").S("").U8(0), Err::ProtocolError},
        BadCase{"InfoRequestCountBeyondPrompts", Stage::Keyboard, 60,
                Payload().S("").S("").S("").U32(0xFFFFFFFFu).S("Password: ").U8(0), kGoesOn},
        BadCase{"InfoRequestOversizedPrompt", Stage::Keyboard, 60, Payload().S("").S("").S("").U32(1).U32(kHuge), kGoesOn},
        // Channel.
        BadCase{"OpenConfirmationTruncated", Stage::ChannelOpening, 91, Payload().U32(0).U32(3), Err::ProtocolError},
        BadCase{"OpenFailure", Stage::ChannelOpening, 92, Payload(), Err::ChannelOpenFailed},
        BadCase{"ChannelFailure", Stage::Subsystem, 100, Payload(), Err::SubsystemUnavailable},
        BadCase{"WindowAdjustTruncated", Stage::Ready, 93, Payload().U32(0), kGoesOn},
        BadCase{"ChannelRequestTruncated", Stage::Ready, 98, Payload().U32(0).U32(kHuge), kGoesOn},
        BadCase{"DataEmpty", Stage::Ready, 94, Payload(), Err::ProtocolError},
        BadCase{"DataNoString", Stage::Ready, 94, Payload().U32(0), Err::ProtocolError},
        BadCase{"DataOversizedString", Stage::Ready, 94, Payload().U32(0).U32(kHuge).U8(0), Err::ProtocolError},
        BadCase{"DataTruncatedString", Stage::Ready, 94, Payload().U32(0).U32(10).U8(0), Err::ProtocolError},
        BadCase{"SftpLengthBeyondLimit", Stage::Ready, 94, Payload().U32(0).S(Payload().U32(0xFFFFFFFFu).U8(101).b),
                Err::ProtocolError},
        BadCase{"SubsystemZeroLength", Stage::Subsystem, 94, Payload().U32(0).S(Payload().U32(0).U8(2).b), Err::ProtocolError},
        BadCase{"GlobalRequestTruncated", Stage::Ready, 80, Payload().U32(kHuge), kGoesOn},
        BadCase{"ChannelOpenTruncated", Stage::Ready, 90, Payload().S("x11"), Err::ProtocolError},
        BadCase{"UnknownMessage", Stage::Ready, 200, Payload().U32(kHuge), Err::ProtocolError}),
    [](const auto& info) { return std::string(info.param.name); });

// The window the server grants is its own word: it saturates instead of wrapping.
TEST(SessionWindow, AdjustSaturates) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::Ready));
    // 0xFFFFFFFF alone already exceeds INT32_MAX. Adding it twice to the current window would
    // overflow a signed 32-bit sum, so the expected value after both adjusts is exactly INT32_MAX.
    h.Send(93, Payload().U32(0).U32(0xFFFFFFFFu));
    h.Send(93, Payload().U32(0).U32(0xFFFFFFFFu));
    ASSERT_NE(h.Session(), nullptr);
    EXPECT_EQ(h.Session()->remoteWindow, INT32_MAX);
}

// Values the server chose for its channel that do not fit the signed fields are clamped.
TEST(SessionWindow, OpenConfirmationClampsHugeValues) {
    SessionHarness h;
    ASSERT_TRUE(h.Enter(Stage::ChannelOpening));
    // The fields are recipient channel 0, the server's channel 5, window 0xFFFFFFFF, and maximum
    // packet 0x80000000, which is one past INT32_MAX. Both out-of-range values must land on
    // INT32_MAX.
    h.Send(91, Payload().U32(0).U32(5).U32(0xFFFFFFFFu).U32(0x80000000u));
    ASSERT_NE(h.Session(), nullptr);
    EXPECT_EQ(h.Session()->remoteChannel, 5u);
    EXPECT_EQ(h.Session()->remoteWindow, INT32_MAX);
    EXPECT_EQ(h.Session()->remoteMaxPacket, INT32_MAX);
    // The attempt goes on after clamping: the only thing the client sends is the subsystem
    // request.
    EXPECT_EQ(h.SentTypes(), std::vector<uint8_t>{98});  // the subsystem request
}

}  // namespace
}  // namespace velunor
