/*
 * Checks the Rijndael block cipher and its key schedule against known-answer vectors read from a
 * data file, and checks the decryption schedule against a reference built here. The vector file is
 * parsed once into KnownAnswer records. Records with a plaintext run through RijndaelKnownAnswer
 * on both engines, and records with a last word run through RijndaelKeyExpansion. A GF(2^8)
 * InvMixColumns written from the matrix confirms that the decryption schedule is the encryption
 * schedule reversed, with its inner round keys transformed.
 */
#include "crypto/Rijndael.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <tuple>

#include "unit/crypto/CryptoTestUtil.h"

namespace velunor {
namespace {

using test::FromHex;
using test::ToHex;

// A field absent from a record becomes FromHex of an empty string, so BlockRecords and
// ExpansionRecords read an empty plaintext or last word as "not this kind of record".
struct KnownAnswer {
    std::vector<uint8_t> key;
    std::vector<uint8_t> plaintext;
    std::vector<uint8_t> ciphertext;
    std::string lastWord;
};

// Any line without " = " ends the current record, so blank lines separate records; lines starting
// with '#' are skipped. If the file cannot be opened, getline fails at once and the result is
// empty, which FileHoldsEveryKeySize then reports.
std::vector<KnownAnswer> LoadKnownAnswers() {
    std::ifstream file(VELUNOR_SOURCE_DIR "/tests/unit/data/fips197.vec");
    std::vector<KnownAnswer> records;
    std::map<std::string, std::string> fields;
    // Pushing only when fields were collected stops runs of separator lines from making empty
    // records.
    auto flush = [&] {
        if (fields.empty()) return;
        // operator[] inserts an empty string for a missing name, which is how absent fields end up
        // empty.
        records.push_back({FromHex(fields["Key"]), FromHex(fields["Plaintext"]), FromHex(fields["Ciphertext"]),
                           fields["LastWord"]});
        fields.clear();
    };
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line[0] == '#') continue;
        auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            flush();
            continue;
        }
        // The value starts after the three-character separator; a name repeated within one record
        // keeps its last value.
        fields[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // Catches a final record that has no separator line after it.
    flush();
    return records;
}

const std::vector<KnownAnswer>& KnownAnswers() {
    // The function-local static parses the file once per process, shared by both instantiations
    // and FileHoldsEveryKeySize.
    static const std::vector<KnownAnswer> records = LoadKnownAnswers();
    return records;
}

std::vector<KnownAnswer> BlockRecords() {
    std::vector<KnownAnswer> picked;
    for (const KnownAnswer& r : KnownAnswers())
        if (!r.plaintext.empty()) picked.push_back(r);
    return picked;
}

std::vector<KnownAnswer> ExpansionRecords() {
    std::vector<KnownAnswer> picked;
    for (const KnownAnswer& r : KnownAnswers())
        if (!r.lastWord.empty()) picked.push_back(r);
    return picked;
}

void PrintTo(const KnownAnswer& r, std::ostream* os) { *os << "key " << ToHex(r.key); }

std::string RecordName(const ::testing::TestParamInfo<KnownAnswer>& info) {
    // A 16-byte key at parameter index 3 gives "Key128_3"; the index keeps names unique when key
    // sizes repeat.
    return "Key" + std::to_string(info.param.key.size() * 8) + "_" + std::to_string(info.index);
}

// Every block vector runs on both engines: the tables and the processor's AES instructions.
using EngineAnswer = std::tuple<KnownAnswer, RijndaelEngine>;

std::string EngineRecordName(const ::testing::TestParamInfo<EngineAnswer>& info) {
    const KnownAnswer& r = std::get<0>(info.param);
    return std::string(EngineName(std::get<1>(info.param))) + "_Key" + std::to_string(r.key.size() * 8) + "_" +
           std::to_string(info.index);
}

class RijndaelKnownAnswer : public ::testing::TestWithParam<EngineAnswer> {
protected:
    void SetUp() override {
        // An engine this processor cannot run is skipped, not failed, so AES-instruction cases
        // pass on machines without them.
        if (!RijndaelEngineAvailable(Engine())) GTEST_SKIP() << "this processor has no AES instructions";
    }
    const KnownAnswer& Record() const { return std::get<0>(GetParam()); }
    RijndaelEngine Engine() const { return std::get<1>(GetParam()); }
    int KeyBits() const { return int(Record().key.size() * 8); }
};

class RijndaelKeyExpansion : public ::testing::TestWithParam<KnownAnswer> {
protected:
    const KnownAnswer& Record() const { return GetParam(); }
    int KeyBits() const { return int(Record().key.size() * 8); }
};

// Guards against a truncated or missing vector file quietly instantiating fewer cases: each key
// length of 16, 24 and 32 bytes needs at least one block vector.
TEST(RijndaelVectors, FileHoldsEveryKeySize) {
    std::map<size_t, int> blocksPerKeySize;
    for (const KnownAnswer& r : KnownAnswers())
        if (!r.plaintext.empty()) ++blocksPerKeySize[r.key.size()];
    EXPECT_GE(blocksPerKeySize[16], 1);
    EXPECT_GE(blocksPerKeySize[24], 1);
    EXPECT_GE(blocksPerKeySize[32], 1);
}

TEST_P(RijndaelKnownAnswer, EncryptsAndDecryptsInPlaceAndApart) {
    const KnownAnswer& r = Record();
    RijndaelContext enc, dec;
    RijndaelSetKeyFor(Engine(), &enc, r.key.data(), KeyBits(), true);
    RijndaelSetKeyFor(Engine(), &dec, r.key.data(), KeyBits(), false);
    // Rounds are key bits / 32 + 6: 128 gives 10, 192 gives 12, 256 gives 14.
    EXPECT_EQ(enc.rounds, KeyBits() / 32 + 6);
    EXPECT_EQ(enc.decrypt, 0);
    EXPECT_EQ(dec.decrypt, 1);

    // Encrypts once into a separate buffer and once with input and output aliased; both must give
    // the vector's ciphertext.
    uint8_t apart[16];
    RijndaelEncryptBlock(&enc, r.plaintext.data(), apart);
    EXPECT_EQ(ToHex(apart, 16), ToHex(r.ciphertext));
    uint8_t inPlace[16];
    std::memcpy(inPlace, r.plaintext.data(), 16);
    RijndaelEncryptBlock(&enc, inPlace, inPlace);
    EXPECT_EQ(ToHex(inPlace, 16), ToHex(r.ciphertext));

    RijndaelDecryptBlock(&dec, r.ciphertext.data(), apart);
    EXPECT_EQ(ToHex(apart, 16), ToHex(r.plaintext));
    // inPlace still holds the ciphertext from the in-place encryption, so this decrypts it back in
    // place.
    RijndaelDecryptBlock(&dec, inPlace, inPlace);
    EXPECT_EQ(ToHex(inPlace, 16), ToHex(r.plaintext));
}

TEST_P(RijndaelKeyExpansion, EndsOnKnownWord) {
    const KnownAnswer& r = Record();
    uint32_t words[RijndaelContext::MaxRoundKeyWords] = {};
    int rounds = RijndaelExpandKey(words, r.key.data(), KeyBits());
    ASSERT_EQ(rounds, KeyBits() / 32 + 6);
    // The schedule has 4 * (rounds + 1) words, for example 44 for a 128-bit key, so the last is
    // index 43. It is split big-endian so its hex matches the file's text; the comparison is
    // textual, so letter case must match ToHex.
    uint32_t last = words[4 * (rounds + 1) - 1];
    uint8_t bytes[4] = {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last)};
    EXPECT_EQ(ToHex(bytes, 4), r.lastWord);
}

// Combine crosses every block record with both engines.
INSTANTIATE_TEST_SUITE_P(Fips197, RijndaelKnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(BlockRecords()),
                                            ::testing::Values(RijndaelEngine::Tables, RijndaelEngine::AesInstructions)),
                         EngineRecordName);
INSTANTIATE_TEST_SUITE_P(Fips197, RijndaelKeyExpansion, ::testing::ValuesIn(ExpansionRecords()), RecordName);

// A 20-byte (160-bit) key is not a supported length, so in both directions the context and the
// plain expansion report zero rounds.
TEST(RijndaelSetKey, UnsupportedKeyLengthLeavesRoundsAtZero) {
    std::vector<uint8_t> key(20, 0x5A);
    for (bool forEncryption : {true, false}) {
        RijndaelContext context;
        RijndaelSetKey(&context, key.data(), 160, forEncryption);
        EXPECT_EQ(context.rounds, 0);
    }
    uint32_t words[RijndaelContext::MaxRoundKeyWords];
    EXPECT_EQ(RijndaelExpandKey(words, key.data(), 160), 0);
}

// Reference InvMixColumns, written from the matrix rather than from the cipher's tables.
uint8_t GfMultiply(uint8_t a, uint8_t b) {
    // Shift-and-add multiplication: each set bit of b adds the current a, and a is doubled modulo
    // the field polynomial by xoring 0x1B when its top bit shifts out. Trace 0x80 * 2: bit 0 adds
    // nothing, a becomes 0x1B, bit 1 adds it, giving 0x1B.
    uint8_t product = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) product ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return product;
}

// Output byte r is the column dotted with row r of the circulant matrix 14, 11, 13, 9; the word's
// high byte is row 0.
uint32_t InvMixColumn(uint32_t w) {
    uint8_t a[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    static const uint8_t kRow[4] = {14, 11, 13, 9};
    uint32_t out = 0;
    for (int r = 0; r < 4; ++r) {
        uint8_t b = 0;
        // kRow[(c - r + 4) % 4] rotates the row right by r, so for r = 1, c = 0 takes 9 and c = 1
        // takes 14; the + 4 keeps the modulo operand non-negative.
        for (int c = 0; c < 4; ++c) b ^= GfMultiply(a[c], kRow[(c - r + 4) % 4]);
        out = (out << 8) | b;
    }
    return out;
}

class RijndaelDecryptSchedule : public ::testing::TestWithParam<int> {};

TEST_P(RijndaelDecryptSchedule, IsReversedWithInnerRoundsInvMixed) {
    int keyBits = GetParam();
    std::vector<uint8_t> key = test::PatternBytes(size_t(keyBits / 8), uint32_t(keyBits));
    RijndaelContext enc, dec;
    RijndaelSetKey(&enc, key.data(), keyBits, true);
    RijndaelSetKey(&dec, key.data(), keyBits, false);
    // An encryption-only context must leave every decryption word zero.
    for (uint32_t w : enc.decryptKeys) ASSERT_EQ(w, 0u);

    int rounds = enc.rounds;
    ASSERT_EQ(dec.rounds, rounds);
    for (int round = 0; round <= rounds; ++round) {
        for (int k = 0; k < 4; ++k) {
            uint32_t source = enc.encryptKeys[4 * (rounds - round) + k];
            // Decryption round 0 takes the last encryption round, for example words 40..43 of a
            // 128-bit key. Only the first and last rounds are plain copies; the inner ones pass
            // through InvMixColumns.
            uint32_t expected = (round == 0 || round == rounds) ? source : InvMixColumn(source);
            EXPECT_EQ(dec.decryptKeys[4 * round + k], expected) << "round " << round << " word " << k;
        }
    }
    // The encryption words stay in the decryption context too.
    EXPECT_EQ(std::memcmp(enc.encryptKeys, dec.encryptKeys, sizeof(enc.encryptKeys)), 0);
}

TEST_P(RijndaelDecryptSchedule, InvertKeyExpandsFirstWhenRoundsUnknown) {
    int keyBits = GetParam();
    // The seed is offset by 1 so this key differs from the one the previous test builds.
    std::vector<uint8_t> key = test::PatternBytes(size_t(keyBits / 8), uint32_t(keyBits) + 1);
    RijndaelContext dec;
    RijndaelSetKey(&dec, key.data(), keyBits, false);
    uint32_t words[RijndaelContext::MaxRoundKeyWords] = {};
    // With 0 rounds given, InvertKey expands the key itself and returns the round count, which
    // must equal SetKey's; only the 4 * (rounds + 1) words in use are compared.
    EXPECT_EQ(RijndaelInvertKey(words, key.data(), keyBits, 0), dec.rounds);
    EXPECT_EQ(std::memcmp(words, dec.decryptKeys, sizeof(uint32_t) * 4 * (dec.rounds + 1)), 0);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, RijndaelDecryptSchedule, ::testing::Values(128, 192, 256),
                         [](const auto& info) { return "Key" + std::to_string(info.param); });

}  // namespace
}  // namespace velunor
