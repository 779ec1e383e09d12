/*
 * Checks each SSH MAC algorithm in the table against OpenSSL's one-shot HMAC. FindMac looks up the
 * name, and MakeMac builds the object with the row's legacy-server flag. The object must report
 * the row's lengths and encrypt-then-MAC flag, refuse to Compute before SetKey, and then produce
 * the HMAC of the big-endian 32-bit sequence followed by the data. A second test pins down "none"
 * and names that must not be found.
 */
#include "crypto/CSshMac.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cctype>
#include <vector>

#include "ssh/SshAlgorithms.h"

namespace velunor {
namespace {

// One row: the SSH name, the flag passed to MakeMac, the digest the reference HMAC uses, and the
// lengths and flag the made object must report.
struct MacCase {
    const char* sshName;
    bool legacyServer;
    const EVP_MD* (*digest)();
    int macLength;
    int keyLength;
    bool encryptThenMac;
};

// The legacy hmac-sha1 row expects a 16-byte key instead of 20, so its reference HMAC uses only
// the first 16 bytes of material; the legacy hmac-md5 row expects no change.
const MacCase kMacCases[] = {
    {"hmac-sha1", false, EVP_sha1, 20, 20, false},
    {"hmac-sha1", true, EVP_sha1, 20, 16, false},
    {"hmac-md5", false, EVP_md5, 16, 16, false},
    {"hmac-md5", true, EVP_md5, 16, 16, false},
    {"hmac-sha2-256", false, EVP_sha256, 32, 32, false},
    {"hmac-sha2-512", false, EVP_sha512, 64, 64, false},
    {"hmac-sha1-etm@openssh.com", false, EVP_sha1, 20, 20, true},
    {"hmac-sha2-256-etm@openssh.com", false, EVP_sha256, 32, 32, true},
    {"hmac-sha2-512-etm@openssh.com", false, EVP_sha512, 64, 64, true},
};

// The two hmac-sha1 rows and the two hmac-md5 rows print alike; the generated test names tell them
// apart.
void PrintTo(const MacCase& c, std::ostream* os) { *os << c.sshName; }

class MacAlgorithmRow : public ::testing::TestWithParam<MacCase> {};

// Against the library's one-shot HMAC over sequence || data, with only keyLength key bytes.
TEST_P(MacAlgorithmRow, ComputesHmacOfSequenceAndDataWithItsKeyLength) {
    const MacCase& c = GetParam();
    const MacAlgorithm* algorithm = FindMac(c.sshName);
    ASSERT_NE(algorithm, nullptr);
    auto mac = MakeMac(*algorithm, c.legacyServer);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac->macLength, c.macLength);
    EXPECT_EQ(mac->keyLength, c.keyLength);
    EXPECT_EQ(mac->encryptThenMac, c.encryptThenMac);

    // 64 bytes of material covers the largest keyLength in the table (hmac-sha2-512), and out
    // holds the largest macLength.
    std::vector<uint8_t> material(64), data(1000);
    for (size_t i = 0; i < material.size(); ++i) material[i] = uint8_t(0xA0 + i);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    uint8_t out[64] = {};
    EXPECT_FALSE(mac->Compute(1, data, out)) << "no key yet";
    ASSERT_TRUE(mac->SetKey(material.data()));

    // Sequence 1 comes again after 0xFFFFFFFF, so the result must depend only on sequence and
    // data, not on earlier calls; for 0xFFFFFFFF the prefix is FF FF FF FF, for 1 it is 00 00 00
    // 01.
    for (uint32_t sequence : {0u, 1u, 0xFFFFFFFFu, 1u}) {
        std::vector<uint8_t> input = {uint8_t(sequence >> 24), uint8_t(sequence >> 16), uint8_t(sequence >> 8),
                                      uint8_t(sequence)};
        input.insert(input.end(), data.begin(), data.end());
        uint8_t expected[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(c.digest(), material.data(), c.keyLength, input.data(), input.size(), expected, &length);
        ASSERT_TRUE(mac->Compute(sequence, data, out));
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.macLength), std::vector<uint8_t>(expected, expected + c.macLength))
            << "sequence " << sequence;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MacAlgorithmRow, ::testing::ValuesIn(kMacCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.sshName; *p; ++p) name.push_back(std::isalnum(uint8_t(*p)) ? *p : '_');
    return name + (info.param.legacyServer ? "_legacy" : "");
});

TEST(MacAlgorithms, NoneHasNoObjectAndUnknownNamesAreNotFound) {
    ASSERT_NE(FindMac("none"), nullptr);
    EXPECT_EQ(MakeMac(*FindMac("none"), false), nullptr);
    // Lookup is exact: an upper-case spelling, a truncated variant and an unlisted algorithm all
    // give null.
    for (const char* name : {"", "HMAC-SHA1", "hmac-sha1-96", "umac-64@openssh.com"}) EXPECT_EQ(FindMac(name), nullptr) << name;
}

}  // namespace
}  // namespace velunor
