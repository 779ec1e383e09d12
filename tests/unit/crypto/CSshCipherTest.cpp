/*
 * Checks each SSH cipher name the registry offers against OpenSSL's EVP implementation of the same
 * mode. The checks cover the name, key length and block size an object reports, single and split
 * calls, in-place use, refusal of partial block lengths, and unknown names. Every object is made
 * through FindCipher and MakeCipher and keyed with fixed pattern bytes. Each is compared with a
 * one-pass EVP run from the same key and IV, so any state it carries between calls must reproduce
 * a single stream. A separate suite drives the Rijndael CBC cipher directly on each engine with
 * random keys, IVs and packet cuts.
 */
#include "crypto/CSshCipher.h"
#include "crypto/CRijndaelCbcCipher.h"
#include "ssh/SshAlgorithms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <random>

#include "crypto/OpenSslHandles.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace velunor {
namespace {

using test::PatternBytes;
using test::ToHex;

// The reference: the library's own EVP CBC, in a private library context that carries the
// legacy provider, so the process-wide default context stays as the host left it.
class ReferenceLibrary {
public:
    // The function-local static makes one library context for the whole test process, created on
    // first use and released at exit.
    static ReferenceLibrary& Get() {
        static ReferenceLibrary library;
        return library;
    }
    ~ReferenceLibrary() {
        // Providers are unloaded before the context that holds them is freed.
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (base) OSSL_PROVIDER_unload(base);
        OSSL_LIB_CTX_free(context);
    }

    // The mode without padding over whole blocks, in one pass from the given IV.
    std::vector<uint8_t> Run(const char* cipherName, bool encrypt, const std::vector<uint8_t>& key,
                             const std::vector<uint8_t>& iv, const std::vector<uint8_t>& input) {
        // Every step's result is chained into ok. A name the context cannot fetch, or any failing
        // call, gives an empty vector, which callers catch by checking the size.
        EvpCipherPtr cipher(EVP_CIPHER_fetch(context, cipherName, nullptr));
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        // Room beyond the input for whatever the final call might add; with padding off and whole
        // blocks, n + tail equals the input size.
        std::vector<uint8_t> output(input.size() + 32);
        int n = 0, tail = 0;
        bool ok = cipher && ctx &&
                  EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), output.data(), &n, input.data(), int(input.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), output.data() + n, &tail) == 1;
        if (!ok) return {};
        output.resize(size_t(n + tail));
        return output;
    }

private:
    // The default provider is loaded alongside legacy because loading any provider into a fresh
    // context stops the default one from loading by itself. In OpenSSL 3, legacy supplies
    // Blowfish, CAST5 and single DES.
    ReferenceLibrary() {
        context = OSSL_LIB_CTX_new();
        base = OSSL_PROVIDER_load(context, "default");
        legacy = OSSL_PROVIDER_load(context, "legacy");
    }
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* base = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
};

struct CipherCase {
    const char* sshName;
    const char* referenceName;  // null: the data passes through unchanged
    const char* objectName;
    int keyLength;
    int blockSize;
};

// Several SSH names map to the same EVP cipher. The third column is the name the created object
// reports, so the second DES entry is an alias whose object reports plain des-cbc.
const CipherCase kCipherCases[] = {
    {"aes128-cbc", "AES-128-CBC", "aes128-cbc", 16, 16},
    {"rijndael128-cbc", "AES-128-CBC", "rijndael128-cbc", 16, 16},
    {"aes192-cbc", "AES-192-CBC", "aes192-cbc", 24, 16},
    {"rijndael192-cbc", "AES-192-CBC", "rijndael192-cbc", 24, 16},
    {"aes256-cbc", "AES-256-CBC", "aes256-cbc", 32, 16},
    {"rijndael256-cbc", "AES-256-CBC", "rijndael256-cbc", 32, 16},
    {"rijndael-cbc@lysator.liu.se", "AES-256-CBC", "rijndael-cbc@lysator.liu.se", 32, 16},
    {"3des-cbc", "DES-EDE3-CBC", "3des-cbc", 24, 8},
    {"blowfish-cbc", "BF-CBC", "blowfish-cbc", 16, 8},
    {"cast128-cbc", "CAST5-CBC", "cast128-cbc", 16, 8},
    {"des-cbc", "DES-CBC", "des-cbc", 8, 8},
    {"des-cbc@ssh.com", "DES-CBC", "des-cbc", 8, 8},
    {"aes128-ctr", "AES-128-CTR", "aes128-ctr", 16, 16},
    {"aes192-ctr", "AES-192-CTR", "aes192-ctr", 24, 16},
    {"aes256-ctr", "AES-256-CTR", "aes256-ctr", 32, 16},
};

// The cipher object the registry makes for a name, or null.
std::unique_ptr<CSshCipher> Create(const char* sshName) {
    const CipherAlgorithm* algorithm = FindCipher(sshName);
    return algorithm ? MakeCipher(*algorithm) : nullptr;
}

void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.sshName; }

std::string CaseName(const ::testing::TestParamInfo<CipherCase>& info) {
    std::string name;
    // Parameter names may hold only letters, digits and underscores, so every other character
    // becomes '_': aes128-cbc turns into aes128_cbc.
    for (const char* c = info.param.sshName; *c; ++c) name.push_back(std::isalnum(uint8_t(*c)) ? *c : '_');
    return name;
}

class CipherFamily : public ::testing::TestWithParam<CipherCase> {
protected:
    void SetUp() override {
        const CipherCase& c = GetParam();
        // The pattern seeds depend on length, so ciphers with different key or block sizes get
        // different bytes, while a given case always gets the same key and IV.
        key = PatternBytes(size_t(c.keyLength), 1000 + uint32_t(c.keyLength));
        iv = PatternBytes(size_t(c.blockSize), 2000 + uint32_t(c.blockSize));
    }

    // Each call makes a fresh object, so every cipher starts its chain or counter from the IV.
    // Tests that compare two runs take two objects for that reason.
    std::unique_ptr<CSshCipher> Keyed() const {
        auto cipher = Create(GetParam().sshName);
        if (cipher) {
            cipher->SetIv(iv.data());
            cipher->SetKey(key.data());
        }
        return cipher;
    }

    std::vector<uint8_t> Reference(bool encrypt, const std::vector<uint8_t>& input) const {
        return ReferenceLibrary::Get().Run(GetParam().referenceName, encrypt, key, iv, input);
    }

    // Packet sizes in whole blocks: one block, a typical packet, a large one.
    std::vector<size_t> Lengths() const {
        size_t b = size_t(GetParam().blockSize);
        // 32768 is a whole number of blocks for both the 8- and the 16-byte block size.
        return {b, 5 * b, 32768};
    }

    std::vector<uint8_t> key, iv;
};

TEST_P(CipherFamily, CreateGivesNameAndSizes) {
    auto cipher = Create(GetParam().sshName);
    ASSERT_NE(cipher, nullptr);
    EXPECT_STREQ(cipher->name, GetParam().objectName);
    EXPECT_EQ(cipher->keyLength, GetParam().keyLength);
    EXPECT_EQ(cipher->blockSize, GetParam().blockSize);
}

TEST_P(CipherFamily, MatchesLibraryCbcBothWays) {
    for (size_t length : Lengths()) {
        std::vector<uint8_t> plain = PatternBytes(length, uint32_t(length));
        std::vector<uint8_t> expected = Reference(true, plain);
        // An empty reference would mean the EVP call failed; stopping here keeps the later
        // comparisons meaningful.
        ASSERT_EQ(expected.size(), length);

        std::vector<uint8_t> cipherText(length);
        Keyed()->Encrypt(cipherText.data(), plain.data(), int(length));
        EXPECT_EQ(ToHex(cipherText), ToHex(expected)) << "length " << length;

        std::vector<uint8_t> decrypted(length);
        Keyed()->Decrypt(decrypted.data(), expected.data(), int(length));
        // Decryption is checked against both the library's decryption and the original plain text.
        EXPECT_EQ(ToHex(decrypted), ToHex(Reference(false, expected))) << "length " << length;
        EXPECT_EQ(ToHex(decrypted), ToHex(plain)) << "length " << length;
    }
}

TEST_P(CipherFamily, TwoPacketsInTwoCallsEqualOneCall) {
    size_t b = size_t(GetParam().blockSize);
    std::vector<uint8_t> plain = PatternBytes(7 * b, 77);
    // Split after three of seven blocks: the second call must continue from the chaining value or
    // counter the first left behind.
    size_t first = 3 * b;
    for (bool encrypt : {true, false}) {
        std::vector<uint8_t> whole(plain.size()), split(plain.size());
        auto one = Keyed();
        auto two = Keyed();
        if (encrypt) {
            one->Encrypt(whole.data(), plain.data(), int(plain.size()));
            two->Encrypt(split.data(), plain.data(), int(first));
            two->Encrypt(split.data() + first, plain.data() + first, int(plain.size() - first));
        } else {
            one->Decrypt(whole.data(), plain.data(), int(plain.size()));
            two->Decrypt(split.data(), plain.data(), int(first));
            two->Decrypt(split.data() + first, plain.data() + first, int(plain.size() - first));
        }
        EXPECT_EQ(ToHex(split), ToHex(whole)) << (encrypt ? "encrypt" : "decrypt");
        // Decrypting the plain bytes is fine here, since both modes accept any whole-block input
        // as cipher text.
        EXPECT_EQ(ToHex(whole), ToHex(Reference(encrypt, plain))) << (encrypt ? "encrypt" : "decrypt");
    }
}

TEST_P(CipherFamily, InPlaceEqualsSeparateBuffer) {
    std::vector<uint8_t> data = PatternBytes(9 * size_t(GetParam().blockSize), 99);
    for (bool encrypt : {true, false}) {
        std::vector<uint8_t> apart(data.size());
        std::vector<uint8_t> inPlace = data;
        auto a = Keyed();
        auto b = Keyed();
        if (encrypt) {
            a->Encrypt(apart.data(), data.data(), int(data.size()));
            b->Encrypt(inPlace.data(), inPlace.data(), int(inPlace.size()));
        } else {
            a->Decrypt(apart.data(), data.data(), int(data.size()));
            b->Decrypt(inPlace.data(), inPlace.data(), int(inPlace.size()));
        }
        // Equal results show the output does not depend on whether source and destination alias.
        EXPECT_EQ(ToHex(inPlace), ToHex(apart)) << (encrypt ? "encrypt" : "decrypt");
    }
}

// A length that is not whole blocks must neither write output nor move the chaining value: the
// next whole packet still continues from the IV.
class BlockCipherFamily : public CipherFamily {};

TEST_P(BlockCipherFamily, PartialLengthsLeaveOutputAndChainUntouched) {
    int b = GetParam().blockSize;
    std::vector<uint8_t> plain = PatternBytes(size_t(4 * b), 44);
    for (bool encrypt : {true, false}) {
        auto cipher = Keyed();
        // For a 16-byte block the lengths are 0, 8, 24, 49 and -16; for an 8-byte block they are
        // 0, 4, 12, 25 and -8. None is a positive whole number of blocks, and each must be a
        // no-op.
        for (int length : {0, b / 2, b + b / 2, 3 * b / 2 * 2 + 1, -b}) {
            std::vector<uint8_t> out(plain.size() + size_t(b), 0xEE);
            if (encrypt)
                cipher->Encrypt(out.data(), plain.data(), length);
            else
                cipher->Decrypt(out.data(), plain.data(), length);
            // Every byte, including the extra block of room past the input, must still hold the
            // fill value.
            for (uint8_t byte : out) ASSERT_EQ(byte, 0xEE) << "length " << length;
        }
        std::vector<uint8_t> out(plain.size());
        if (encrypt)
            cipher->Encrypt(out.data(), plain.data(), int(plain.size()));
        else
            cipher->Decrypt(out.data(), plain.data(), int(plain.size()));
        // The same object that took all the refused calls still matches a one-pass run from the
        // IV, so none of them moved its state.
        EXPECT_EQ(ToHex(out), ToHex(Reference(encrypt, plain))) << (encrypt ? "encrypt" : "decrypt");
    }
}

INSTANTIATE_TEST_SUITE_P(AllNames, CipherFamily, ::testing::ValuesIn(kCipherCases), CaseName);
// This suite reruns every case, counter-mode ones included, under the partial-length test.
INSTANTIATE_TEST_SUITE_P(BlockNames, BlockCipherFamily, ::testing::ValuesIn(kCipherCases), CaseName);

TEST(CSshCipherCreate, RefusesNamesNotOffered) {
    // "none" is never offered, and the authenticated ciphers are no block ciphers.
    for (const char* name : {"", "none", "AES128-CBC", "arcfour", "des", "3des-cbc ", "chacha20-poly1305@openssh.com",
                             "aes128-gcm@openssh.com"})
        EXPECT_EQ(Create(name), nullptr) << name;
}

// Our Rijndael CBC on each engine against the library on random keys and IVs: a stream of random
// length cut into packets of random block counts (so decryption's groups of eight blocks and each
// shorter tail are hit, and the chaining value crosses every cut), in place and into another
// buffer, both ways.
class RijndaelCbcEngine : public ::testing::TestWithParam<RijndaelEngine> {};

TEST_P(RijndaelCbcEngine, MatchesLibraryOnRandomPackets) {
    if (!RijndaelEngineAvailable(GetParam())) GTEST_SKIP() << "this processor has no AES instructions";
    // The seed is fixed per engine, so a failure repeats on the next run.
    std::mt19937 random(0x5EED0000u + uint32_t(GetParam()));
    auto randomBytes = [&](size_t n) {
        std::vector<uint8_t> bytes(n);
        // Each byte is the low eight bits of one generator output.
        for (auto& b : bytes) b = uint8_t(random());
        return bytes;
    };
    const struct {
        int keyBytes;
        const char* reference;
    } kSizes[] = {{16, "AES-128-CBC"}, {24, "AES-192-CBC"}, {32, "AES-256-CBC"}};
    for (const auto& size : kSizes) {
        for (int trial = 0; trial < 6; ++trial) {
            std::vector<uint8_t> key = randomBytes(size_t(size.keyBytes));
            std::vector<uint8_t> iv = randomBytes(16);
            std::vector<size_t> packets;  // in bytes
            size_t total = 0;
            for (int i = 0; i < 12; ++i) {
                // Mostly short packets, now and then one of a few hundred blocks.
                size_t blocks = 1 + random() % (i % 4 == 3 ? 300 : 19);
                packets.push_back(16 * blocks);
                total += 16 * blocks;
            }
            std::vector<uint8_t> plain = randomBytes(total);
            // The reference encrypts the whole stream in one pass; the object under test must
            // reproduce it across the packet cuts.
            std::vector<uint8_t> cipherText = ReferenceLibrary::Get().Run(size.reference, true, key, iv, plain);
            ASSERT_EQ(cipherText.size(), total);

            for (bool encrypt : {true, false}) {
                const std::vector<uint8_t>& input = encrypt ? plain : cipherText;
                const std::vector<uint8_t>& expected = encrypt ? cipherText : plain;
                for (bool inPlace : {false, true}) {
                    CRijndaelCbcCipher cipher("aes-cbc", size.keyBytes, GetParam());
                    cipher.SetIv(iv.data());
                    cipher.SetKey(key.data());
                    std::vector<uint8_t> output(total, 0xEE);
                    // In place, output starts as a copy of the input and source points into it, so
                    // each packet is transformed where it lies.
                    if (inPlace) output = input;
                    const uint8_t* source = inPlace ? output.data() : input.data();
                    size_t at = 0;
                    for (size_t length : packets) {
                        if (encrypt)
                            cipher.Encrypt(output.data() + at, source + at, int(length));
                        else
                            cipher.Decrypt(output.data() + at, source + at, int(length));
                        at += length;
                    }
                    ASSERT_EQ(ToHex(output), ToHex(expected))
                        << size.reference << (encrypt ? " encrypt" : " decrypt") << (inPlace ? " in place" : "")
                        << " trial " << trial;
                }
            }
        }
    }
}

// Engine names become the parameter names shown in test output.
INSTANTIATE_TEST_SUITE_P(Engines, RijndaelCbcEngine,
                         ::testing::Values(RijndaelEngine::Tables, RijndaelEngine::AesInstructions),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace velunor
