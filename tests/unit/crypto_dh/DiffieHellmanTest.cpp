/*
 * Tests Diffie-Hellman group 1 key pairs, SSH key derivation and the key exchange methods,
 * comparing them with OpenSSL and with values rebuilt here. Local helpers wrap OpenSSL objects in
 * unique_ptr, parse hex into BIGNUMs, build DH keys from p, g and a public value, encode SSH
 * mpints and concatenate byte strings. The group tests derive the same secret on OpenSSL's side,
 * probe the accepted range of the server value, and check RandomBits. The derivation tests
 * recompute the hash chain byte by byte. The method tests run two instances of each method against
 * each other and feed bad server values to check that refusal leaves the hash input untouched.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/CByteBuffer.h"
#include "crypto_dh/CDhKeyPair.h"
#include "crypto_dh/KeyDerivation.h"
#include "base/CWireReader.h"
#include "ssh/SshAlgorithms.h"

namespace velunor {
namespace {

using Bytes = std::vector<uint8_t>;

// Table rows print as their label in failure messages.
template <class Row>
auto operator<<(std::ostream& os, const Row& row) -> decltype(row.label, os) {
    // decltype(row.label, os) enables this overload only for types with a label member, so
    // parameter rows print by label instead of as raw bytes.
    return os << row.label;
}

// The Second Oakley Group prime, typed out here rather than taken from the library.
constexpr const char* kOakley2Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// These deleters let the unique_ptrs free OpenSSL objects on every early return taken by a failed
// ASSERT.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// BN_hex2bn allocates into b and accepts a leading '-' for negative values; on bad text b stays
// null and an empty Bn is returned.
Bn Hex(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

// An EVP DH key from p, g and optionally a public value (the peer side of a derive).
Pkey DhKey(const BIGNUM* p, const BIGNUM* g, const BIGNUM* pub) {
    // Return codes are not checked here; a failed build shows up as a null Pkey, which the callers
    // ASSERT on.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    if (pub) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    // With a public value the key is a public key usable as a derive peer; without one it holds
    // only domain parameters, from which a fresh key can be generated.
    EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// Encodes a non-negative x as an SSH mpint: a 4-byte big-endian length, then the magnitude, with a
// 0 byte kept in front only when the first magnitude byte has its top bit set. For example 0x80
// gives 00 00 00 02 00 80, 0x7F gives 00 00 00 01 7F, and zero gives 00 00 00 00.
Bytes Mpint(const BIGNUM* x) {
    const size_t n = size_t(BN_num_bytes(x));
    Bytes mag(n + 1, 0);  // room for the leading zero a set top bit needs
    BN_bn2bin(x, mag.data() + 1);
    // The n > 0 test keeps mag[1] from reading past the one-byte buffer when x is zero.
    const size_t skip = (n > 0 && (mag[1] & 0x80)) ? 0 : 1;
    const size_t len = mag.size() - skip;
    Bytes out(4 + len);
    out[0] = uint8_t(len >> 24);
    out[1] = uint8_t(len >> 16);
    out[2] = uint8_t(len >> 8);
    out[3] = uint8_t(len);
    std::copy(mag.begin() + long(skip), mag.end(), out.begin() + 4);
    return out;
}

Bytes Sha1Of(const Bytes& in) {
    Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DhGroup1, IsSecondOakleyGroupWithGenerator2) {
    auto pair = CDhKeyPair::NewGroup1();
    ASSERT_TRUE(pair);
    Bn p = Hex(kOakley2Prime);
    EXPECT_EQ(BN_cmp(pair->Prime(), p.get()), 0);
    EXPECT_TRUE(BN_is_word(pair->Generator(), 2));
    // Before GenerateKey the pair has parameters but no public value.
    EXPECT_EQ(pair->PublicValue(), nullptr);
}

// Our side against OpenSSL's own DH as the server: both ends must arrive at the same K.
TEST(DhGroup1, SharedSecretAgreesWithOpenSslPeer) {
    for (int round = 0; round < 3; ++round) {
        auto pair = CDhKeyPair::NewGroup1();
        ASSERT_TRUE(pair);
        ASSERT_TRUE(pair->GenerateKey());
        ASSERT_NE(pair->PublicValue(), nullptr);

        Pkey params = DhKey(pair->Prime(), pair->Generator(), nullptr);
        ASSERT_TRUE(params);
        // OpenSSL generates its own server key from our p and g, so only the group is shared.
        PkeyCtx gen(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
        EVP_PKEY* serverRaw = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
        ASSERT_EQ(EVP_PKEY_generate(gen.get(), &serverRaw), 1);
        Pkey server(serverRaw);
        BIGNUM* fRaw = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(server.get(), OSSL_PKEY_PARAM_PUB_KEY, &fRaw), 1);
        Bn f(fRaw);

        DhNumber k;
        // ComputeSharedSecret returns 0 on success and fills k.
        ASSERT_EQ(pair->ComputeSharedSecret(f.get(), k), 0);
        ASSERT_TRUE(k);

        Pkey client = DhKey(pair->Prime(), pair->Generator(), pair->PublicValue());
        ASSERT_TRUE(client);
        PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, server.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_derive_init(derive.get()), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(derive.get(), client.get()), 1);
        size_t n = 0;
        // The first call passes a null buffer to learn the secret's size.
        ASSERT_EQ(EVP_PKEY_derive(derive.get(), nullptr, &n), 1);
        Bytes secret(n);
        ASSERT_EQ(EVP_PKEY_derive(derive.get(), secret.data(), &n), 1);
        // Going through BN_bin2bn compares numbers, so leading zero bytes in OpenSSL's output
        // cannot cause a mismatch.
        Bn expected(BN_bin2bn(secret.data(), int(n), nullptr));
        EXPECT_EQ(BN_cmp(k.get(), expected.get()), 0) << "round " << round;
    }
}

TEST(DhGroup1, FreshExponentEachPair) {
    auto a = CDhKeyPair::NewGroup1(), b = CDhKeyPair::NewGroup1();
    ASSERT_TRUE(a && b && a->GenerateKey() && b->GenerateKey());
    EXPECT_NE(BN_cmp(a->PublicValue(), b->PublicValue()), 0);
    EXPECT_TRUE(ValidateDhPublic(a->PublicValue(), a->Prime()));
}

struct PublicCase {
    const char* label;
    int offsetFromP;    // value = p + offsetFromP when absolute is null
    const char* absolute;
    bool accepted;
};

class DhServerValue : public ::testing::TestWithParam<PublicCase> {};

// f is refused outside 1 < f < p - 1 and as a power of two, with "Bad server public DH value".
TEST_P(DhServerValue, IsCheckedBeforeUse) {
    const auto& c = GetParam();
    auto pair = CDhKeyPair::NewGroup1();
    ASSERT_TRUE(pair && pair->GenerateKey());
    Bn f;
    if (c.absolute) {
        f = Hex(c.absolute);
    } else {
        // The value is p shifted by the offset, for example p - 2, which is the largest accepted
        // value.
        f.reset(BN_dup(pair->Prime()));
        if (c.offsetFromP < 0) BN_sub_word(f.get(), static_cast<BN_ULONG>(-c.offsetFromP));
        else BN_add_word(f.get(), static_cast<BN_ULONG>(c.offsetFromP));
    }
    EXPECT_EQ(ValidateDhPublic(f.get(), pair->Prime()), c.accepted);
    DhNumber k;
    int rc = pair->ComputeSharedSecret(f.get(), k);
    // A refused value returns 30013 and leaves k empty; an accepted one returns 0 with k set.
    EXPECT_EQ(rc, c.accepted ? 0 : 30013);
    EXPECT_EQ(bool(k), c.accepted);
}

// The hex "1" followed by 28 zeros is 2^112. Three is the smallest value accepted and p - 2 the
// largest.
const PublicCase kPublicValues[] = {
    {"Zero", 0, "0", false},
    {"One", 0, "1", false},
    {"Two", 0, "2", false},
    {"PowerOfTwo", 0, "10000000000000000000000000000", false},
    {"Three", 0, "3", true},
    {"PMinusTwo", -2, nullptr, true},
    {"PMinusOne", -1, nullptr, false},
    {"P", 0, nullptr, false},
    {"PPlusOne", 1, nullptr, false},
    {"Typical", 0, "1234567890ABCDEF1234567890ABCDEF", true},
};

INSTANTIATE_TEST_SUITE_P(Values, DhServerValue, ::testing::ValuesIn(kPublicValues),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DhGroup1, NegativeServerValueIsRefused) {
    auto pair = CDhKeyPair::NewGroup1();
    ASSERT_TRUE(pair && pair->GenerateKey());
    // The leading '-' makes BN_hex2bn produce a negative number.
    Bn f = Hex("-1234567890ABCDEF");
    DhNumber k;
    EXPECT_EQ(pair->ComputeSharedSecret(f.get(), k), 30013);
}

TEST(DhRandomBits, HasExactlyTheBitsAsked) {
    // Exactly bits bits means the top bit is always set; widths 7, 8 and 9 straddle a byte
    // boundary, and each is tried 20 times.
    for (int bits : {1, 7, 8, 9, 13, 896}) {
        Bn n(BN_new());
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(RandomBits(n.get(), bits));
            ASSERT_EQ(BN_num_bits(n.get()), bits) << bits;
        }
    }
    Bn zero(BN_new());
    // Starting from 99 shows that zero bits overwrites any earlier value with zero.
    BN_set_word(zero.get(), 99);
    ASSERT_TRUE(RandomBits(zero.get(), 0));
    EXPECT_TRUE(BN_is_zero(zero.get()));
}

// ---- Exchange hash and key derivation ---------------------------------------------------------

struct DeriveCase {
    const char* label;
    char letter;
    const char* k;  // hex; a top bit set tests the mpint's leading zero
    uint32_t length;
};

class DhDeriveKey : public ::testing::TestWithParam<DeriveCase> {};

// Expected values are SHA-1 chains built here over the defined input:
// K1 = SHA-1(mpint K || H || letter || session id), Kn+1 = SHA-1(mpint K || H || K1..Kn).
TEST_P(DhDeriveKey, MatchesSha1ChainOverDefinedInput) {
    const auto& c = GetParam();
    Bn k = Hex(c.k);
    Bytes h(20), sid(20);
    for (int i = 0; i < 20; ++i) {
        h[size_t(i)] = uint8_t(0xA0 + i);
        sid[size_t(i)] = uint8_t(0x10 + 3 * i);
    }
    Bytes mk = Mpint(k.get());
    // Only the first round uses the letter and session id; each later round hashes K and H
    // followed by all the output so far.
    Bytes k1 = Sha1Of(Cat({mk, h, Bytes{uint8_t(c.letter)}, sid}));
    Bytes k2 = Sha1Of(Cat({mk, h, k1}));
    Bytes k3 = Sha1Of(Cat({mk, h, k1, k2}));
    Bytes chain = Cat({k1, k2, k3});
    // The chain holds 60 bytes, enough for the longest case, which asks for 56 and so needs part
    // of k3.
    ASSERT_LE(c.length, chain.size());
    Bytes expected(chain.begin(), chain.begin() + c.length);

    CSecureBlock got = DeriveKey(c.letter, k.get(), h, sid, c.length);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got.Bytes().begin(), got.Bytes().end()), expected);

    // The BIGNUM form and the pre-encoded mpint form of K must give the same bytes.
    CSecureBlock viaMpint = DeriveKey(c.letter, mk, h, sid, c.length);
    ASSERT_TRUE(viaMpint);
    EXPECT_EQ(Bytes(viaMpint.Bytes().begin(), viaMpint.Bytes().end()), expected);
}

const DeriveCase kDerive[] = {
    {"IvA16", 'A', "7F3C0011223344556677889900AABBCCDDEEFF", 16},
    {"KeyC32TopBit", 'C', "FF3C0011223344556677889900AABBCCDDEEFF", 32},
    {"MacE20", 'E', "0123456789ABCDEF0123456789ABCDEF", 20},
    {"Forty", 'F', "80", 40},
    {"ThreeRounds", 'D', "DEADBEEF", 56},
};

INSTANTIATE_TEST_SUITE_P(Letters, DhDeriveKey, ::testing::ValuesIn(kDerive),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DhDeriveKey, FollowsTheExchangeHash) {
    // With SHA-256 the chain has 32-byte rounds: 40 bytes take two.
    Bytes mk = {0, 0, 0, 1, 0x42}, h(32, 0x11), sid(32, 0x22);
    auto sha256 = [](const Bytes& in) {
        Bytes out(32);
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
        return out;
    };
    Bytes k1 = sha256(Cat({mk, h, Bytes{'C'}, sid}));
    Bytes k2 = sha256(Cat({mk, h, k1}));
    Bytes chain = Cat({k1, k2});
    CSecureBlock got = DeriveKey('C', mk, h, sid, 40, EVP_sha256());
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got.Bytes().begin(), got.Bytes().end()), Bytes(chain.begin(), chain.begin() + 40));
}

// ---- Key exchange methods ----------------------------------------------------------------------

class KeyExchangeMethod : public ::testing::TestWithParam<const char*> {};

// Two client objects stand for the two ends: each completes with the other's value, and both
// must reach the same K, each appending its own value first to the hash input.
TEST_P(KeyExchangeMethod, BothEndsReachTheSameSecret) {
    const KexAlgorithm* method = FindKex(GetParam());
    ASSERT_NE(method, nullptr);
    auto a = method->make(), b = method->make();
    ASSERT_TRUE(a->Generate() && b->Generate());
    CByteBuffer valueA, valueB;
    ASSERT_TRUE(a->PutClientValue(valueA) && b->PutClientValue(valueB));
    // PutClientValue writes an SSH string; reading it back strips the length to give the raw value
    // passed to the other end.
    CWireReader readA(valueA.Bytes()), readB(valueB.Bytes());
    auto bytesA = readA.String(), bytesB = readB.String();

    CByteBuffer hashA, hashB;
    CSecureBlock kA, kB;
    ASSERT_EQ(a->Complete(bytesB, hashA, kA), CKeyExchange::Done);
    ASSERT_EQ(b->Complete(bytesA, hashB, kB), CKeyExchange::Done);
    EXPECT_EQ(Bytes(kA.Bytes().begin(), kA.Bytes().end()), Bytes(kB.Bytes().begin(), kB.Bytes().end()));
    // A's hash input must be A's value as written, length included, followed by B's.
    EXPECT_EQ(Bytes(hashA.Bytes().begin(), hashA.Bytes().end()),
              Cat({Bytes(valueA.Bytes().begin(), valueA.Bytes().end()), Bytes(valueB.Bytes().begin(), valueB.Bytes().end())}));
    // K is an mpint: its length field matches, and a top bit set gets a leading zero.
    CWireReader k(kA.Bytes());
    // Nothing may remain after the string, so the mpint's length field covers exactly the rest of
    // K.
    auto magnitude = k.String();
    ASSERT_TRUE(k.Ok() && k.Remaining() == 0 && !magnitude.empty());
    EXPECT_EQ(magnitude[0] & 0x80, 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, KeyExchangeMethod,
                         ::testing::Values("curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                                           "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256",
                                           "diffie-hellman-group1-sha1"),
                         [](const auto& info) {
                             std::string name;
                             // Characters other than letters and digits become '_', so
                             // "curve25519-sha256" names its cases "curve25519_sha256".
                             for (const char* p = info.param; *p; ++p) name.push_back(std::isalnum(uint8_t(*p)) ? *p : '_');
                             return name;
                         });

struct BadValue {
    const char* label;
    const char* method;
    Bytes value;
};

Bytes Repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// A point of order 8 on Curve25519 (a low-order point makes the shared secret all zeros).
Bytes LowOrderX25519() {
    Bytes p(32, 0);
    p[0] = 1;
    return p;
}

TEST(KeyExchangeMethod, RefusesBadServerValuesAndLeavesHashInputAlone) {
    Bytes p1 = Cat({Bytes{0}, Repeat(128, 0xFF)});  // far above p for group 1
    // A 0x02 prefix is a compressed SEC1 point; 0x04 marks an uncompressed point, here with
    // coordinates that do not lie on the curve.
    Bytes compressed = Cat({Bytes{0x02}, Repeat(32, 0x11)});
    Bytes offCurve = Cat({Bytes{0x04}, Repeat(64, 0x01)});
    const BadValue cases[] = {
        {"DhOne", "diffie-hellman-group1-sha1", {1}},
        {"DhZero", "diffie-hellman-group1-sha1", {}},
        {"DhPowerOfTwo", "diffie-hellman-group14-sha256", {0x40, 0, 0, 0}},
        {"DhNegative", "diffie-hellman-group1-sha1", {0x80, 0x12, 0x34}},
        {"DhAboveP", "diffie-hellman-group1-sha1", p1},
        {"X25519Short", "curve25519-sha256", Repeat(31, 9)},
        {"X25519LowOrder", "curve25519-sha256", LowOrderX25519()},
        {"EcCompressed", "ecdh-sha2-nistp256", compressed},
        {"EcOffCurve", "ecdh-sha2-nistp256", offCurve},
        {"EcEmpty", "ecdh-sha2-nistp384", {}},
    };
    for (const BadValue& c : cases) {
        auto kex = FindKex(c.method)->make();
        ASSERT_TRUE(kex->Generate()) << c.label;
        CByteBuffer hashInput;
        // Seeding the hash input with 4 bytes lets the test see that a refused value appends
        // nothing: the length must stay 4.
        hashInput.PutUint32(7);
        CSecureBlock k;
        EXPECT_EQ(kex->Complete(c.value, hashInput, k), CKeyExchange::BadServerValue) << c.label;
        EXPECT_EQ(hashInput.Length(), 4u) << c.label;
        EXPECT_FALSE(k) << c.label;
    }
}

}  // namespace
}  // namespace velunor
