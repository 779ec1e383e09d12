#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/CEksBlowfish.h"

#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <vector>

#include "crypto/BcryptPbkdf.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace velunor {
namespace {

TEST(CEksBlowfish, StartsFromTheDigitsOfPi) {
    const auto& pi = CEksBlowfish::PiWords();
    EXPECT_EQ(pi[0], 0x243F6A88u);
    EXPECT_EQ(pi[1], 0x85A308D3u);
    EXPECT_EQ(pi[2], 0x13198A2Eu);
    EXPECT_EQ(pi[3], 0x03707344u);
}

// With the plain key schedule the state is ordinary Blowfish, so the library's Blowfish is an
// independent check of the tables, the rounds and the schedule.
TEST(CEksBlowfish, PlainScheduleEncryptsAsTheLibraryBlowfishDoes) {
    for (size_t keyLength : {1u, 4u, 7u, 16u, 56u}) {
        std::vector<uint8_t> key = test::PatternBytes(keyLength, uint32_t(keyLength));
        CEksBlowfish ours;
        ours.Expand0State(key);
        BF_KEY theirs;
        BF_set_key(&theirs, int(key.size()), key.data());
        std::vector<uint8_t> block = test::PatternBytes(8, 99);
        for (int round = 0; round < 4; ++round) {
            uint32_t left = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
            uint32_t right = uint32_t(block[4]) << 24 | uint32_t(block[5]) << 16 | uint32_t(block[6]) << 8 | block[7];
            ours.Encipher(left, right);
            uint8_t expected[8];
            BF_ecb_encrypt(block.data(), expected, &theirs, BF_ENCRYPT);
            uint8_t got[8] = {uint8_t(left >> 24), uint8_t(left >> 16), uint8_t(left >> 8), uint8_t(left),
                              uint8_t(right >> 24), uint8_t(right >> 16), uint8_t(right >> 8), uint8_t(right)};
            ASSERT_EQ(test::ToHex(got, 8), test::ToHex(expected, 8)) << "key length " << keyLength;
            block.assign(expected, expected + 8);
        }
    }
}

TEST(BcryptPbkdf, RefusesWhatItCannotDeriveAndSpreadsEveryByte) {
    std::vector<uint8_t> pass = {'p', 'w'}, salt = test::PatternBytes(16, 1);
    std::vector<uint8_t> key(48, 0);
    EXPECT_FALSE(BcryptPbkdf({}, salt, 2, key.data(), key.size()));
    EXPECT_FALSE(BcryptPbkdf(pass, {}, 2, key.data(), key.size()));
    EXPECT_FALSE(BcryptPbkdf(pass, salt, 0, key.data(), key.size()));
    EXPECT_FALSE(BcryptPbkdf(pass, salt, 2, key.data(), 1025));
    ASSERT_TRUE(BcryptPbkdf(pass, salt, 2, key.data(), key.size()));
    // A shorter key is a prefix of nothing in particular (bytes are spread by stride), but the
    // same inputs give the same key, and one more round gives another.
    std::vector<uint8_t> again(48, 0), more(48, 0);
    ASSERT_TRUE(BcryptPbkdf(pass, salt, 2, again.data(), again.size()));
    ASSERT_TRUE(BcryptPbkdf(pass, salt, 3, more.data(), more.size()));
    EXPECT_EQ(key, again);
    EXPECT_NE(key, more);
}

}  // namespace
}  // namespace velunor
