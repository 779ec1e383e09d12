/*
 * Checks the SSH key classes against the library's EVP signing and verification, each side in
 * turn. Helpers build and read SSH signature blobs by hand, so the code under test never judges
 * its own output. A parameterized suite runs each key and algorithm row through signing, verifying
 * and public and private blob round trips. A second suite damages good blobs, which must then
 * verify as -1. The remaining tests pin Verify's codes (1 valid, 0 wrong, -1 malformed), the DSS
 * raw flag, the RSA size floor and padding, Equals, cross-type blob parsing, Create and
 * SetSignatureAlgorithm.
 */
#include "crypto/CSshKey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "base/CWireReader.h"
#include "crypto/CDssKey.h"
#include "crypto/CRsaKey.h"
#include "crypto/KeyOps.h"
#include "unit/crypto/CryptoTestUtil.h"
#include "unit/crypto/TestKeys.h"

namespace velunor {
namespace {

using test::TestKey;
using test::TestKeys;

// Copies the characters of a C string without its terminating zero, so "hash" gives four bytes.
std::vector<uint8_t> Bytes(const char* text) { return {text, text + std::strlen(text)}; }

// Builds an SSH signature blob: the algorithm name, then the value, each behind a 4-byte length.
// Tests use it to rename or resize a value freely, so the name and the bytes need not match.
std::vector<uint8_t> Blob(const std::string& algorithm, const std::vector<uint8_t>& value) {
    CByteBuffer b;
    b.PutCString(algorithm.c_str());
    b.PutString(value.data(), uint32_t(value.size()));
    return {b.Data(), b.Data() + b.Length()};
}

// The value inside a signature blob, read independently of the code under test.
std::vector<uint8_t> ValueOf(const CSecureBlock& blob) {
    // Skips the algorithm name and returns the second string. Any bytes after it are ignored, so a
    // blob with trailing bytes still yields its value here.
    CWireReader in(blob.Bytes());
    in.String();
    auto value = in.String();
    return {value.begin(), value.end()};
}

// Maps a signature algorithm name to the digest the library should use. Ed25519 gets no digest
// because the one-shot EdDSA interface hashes internally. Any name not listed falls back to SHA-1,
// which covers ssh-rsa and ssh-dss.
const EVP_MD* DigestFor(const std::string& algorithm) {
    if (algorithm == "rsa-sha2-256" || algorithm == "ecdsa-sha2-nistp256") return EVP_sha256();
    if (algorithm == "ecdsa-sha2-nistp384") return EVP_sha384();
    if (algorithm == "rsa-sha2-512" || algorithm == "ecdsa-sha2-nistp521") return EVP_sha512();
    if (algorithm == "ssh-ed25519") return nullptr;
    return EVP_sha1();
}

// Reference signing and verification with the library's EVP digest-sign interface, wrapping
// and unwrapping the SSH signature encodings by hand.
std::vector<uint8_t> LibrarySign(EVP_PKEY* key, const std::vector<uint8_t>& data, std::string algorithm = "") {
    // With no name given, only RSA and DSA keys get a default; callers signing with ECDSA or
    // Ed25519 always pass the name.
    if (algorithm.empty())
        algorithm = EVP_PKEY_is_a(key, "RSA") ? "ssh-rsa" : EVP_PKEY_is_a(key, "DSA") ? "ssh-dss" : "";
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // The first EVP_DigestSign call only reports the largest possible length. The second writes
    // the signature and may shrink length, since DER-encoded DSA and ECDSA signatures vary in
    // size.
    size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, DigestFor(algorithm), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        return {};
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) return {};
    signature.resize(length);
    // RSA and Ed25519 signatures are already the raw bytes SSH carries, so they go into the blob
    // unchanged.
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "ED25519")) return Blob(algorithm, signature);
    const unsigned char* cursor = signature.data();
    // ECDSA comes back as DER; SSH wants r and s as two mpints inside the value string.
    if (EVP_PKEY_is_a(key, "EC")) {
        EcdsaSigPtr pair(d2i_ECDSA_SIG(nullptr, &cursor, long(signature.size())));
        CByteBuffer inner;
        inner.PutMpint(ECDSA_SIG_get0_r(pair.get()));
        inner.PutMpint(ECDSA_SIG_get0_s(pair.get()));
        return Blob(algorithm, {inner.Data(), inner.Data() + inner.Length()});
    }
    DsaSigPtr pair(d2i_DSA_SIG(nullptr, &cursor, long(signature.size())));
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(pair.get(), &r, &s);
    // SSH DSS needs exactly 40 bytes: r and s, each left-padded with zeros to 20 bytes. A 19-byte
    // r therefore starts with a zero rather than shortening the value.
    std::vector<uint8_t> raw(40);
    BN_bn2binpad(r, raw.data(), 20);
    BN_bn2binpad(s, raw.data() + 20, 20);
    return Blob("ssh-dss", raw);
}

// The reverse of LibrarySign, returning true only when the library accepts the signature. The
// digest comes from the name inside the blob, so a blob's own name decides how it is checked.
bool LibraryVerifies(EVP_PKEY* key, const CSecureBlock& blob, const std::vector<uint8_t>& data) {
    CWireReader outer(blob.Bytes());
    std::string algorithm(outer.Text());
    std::vector<uint8_t> value = ValueOf(blob);
    if (EVP_PKEY_is_a(key, "DSA")) {
        // A DSS value of any length other than 40 cannot be split into two 20-byte halves and is
        // rejected before any library call.
        if (value.size() != 40) return false;
        DsaSigPtr pair(DSA_SIG_new());
        DSA_SIG_set0(pair.get(), BN_bin2bn(value.data(), 20, nullptr), BN_bin2bn(value.data() + 20, 20, nullptr));
        unsigned char* derBytes = nullptr;
        int n = i2d_DSA_SIG(pair.get(), &derBytes);
        OpenSslBytesPtr der(derBytes);
        if (n <= 0) return false;
        value.assign(der.get(), der.get() + n);
    } else if (EVP_PKEY_is_a(key, "EC")) {
        CWireReader in(value);
        auto r = in.String();
        auto s = in.String();
        // The value must hold exactly two strings; leftover bytes or a missing s make the
        // signature unreadable.
        if (!in.Ok() || in.Remaining() != 0) return false;
        EcdsaSigPtr pair(ECDSA_SIG_new());
        ECDSA_SIG_set0(pair.get(), BN_bin2bn(r.data(), int(r.size()), nullptr), BN_bin2bn(s.data(), int(s.size()), nullptr));
        unsigned char* derBytes = nullptr;
        int n = i2d_ECDSA_SIG(pair.get(), &derBytes);
        OpenSslBytesPtr der(derBytes);
        if (n <= 0) return false;
        value.assign(der.get(), der.get() + n);
    }
    // RSA and Ed25519 values reach here unchanged, while DSA and ECDSA values have just been
    // turned into DER.
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, DigestFor(algorithm), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), value.data(), value.size(), data.data(), data.size()) == 1;
}

// Returns null when the private blob does not parse, or when the key refuses the requested
// signature algorithm. Without a name, the key keeps the algorithm chosen from its blob.
std::unique_ptr<CSshKey> KeyFor(const TestKey& key, const char* algorithm = nullptr) {
    auto made = CSshKey::FromPrivateBlob(key.privateBlob);
    if (made && algorithm != nullptr && !made->SetSignatureAlgorithm(algorithm)) return nullptr;
    return made;
}

// raw is passed straight to Verify; the tests below show it matters only for DSS keys. Sizes are
// cast to int32_t as Verify takes them.
int VerifyBlob(CSshKey& key, const std::vector<uint8_t>& blob, const std::vector<uint8_t>& data, int raw = 0) {
    return key.Verify(blob.data(), int32_t(blob.size()), data.data(), int32_t(data.size()), raw);
}

// One row of the signature suite. key names the test key material, and algorithm is the signature
// algorithm set on the key. The rsa-sha2 rows show that key type and signature algorithm can
// differ.
struct SignatureCase {
    const char* key;
    const char* algorithm;
    const char* type;  // the key type in blobs
};

// Lets gtest print a row readably in failure messages instead of dumping the raw struct bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.key << " " << c.algorithm; }

// RSA appears under all three of its signature names; rsa768 is the smallest modulus the key code
// accepts, as ModulusUnder768BitsIsRefused shows.
const SignatureCase kSignatureCases[] = {
    {"rsa2048", "ssh-rsa", "ssh-rsa"},
    {"rsa2048", "rsa-sha2-256", "ssh-rsa"},
    {"rsa2048", "rsa-sha2-512", "ssh-rsa"},
    {"rsa768", "ssh-rsa", "ssh-rsa"},
    {"dsa1024", "ssh-dss", "ssh-dss"},
    {"ecdsa256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"ed25519", "ssh-ed25519", "ssh-ed25519"},
};

// Each test builds a fresh key from the row's private blob, so no state carries over between
// tests.
class KeySignatures : public ::testing::TestWithParam<SignatureCase> {
protected:
    const TestKey& Material() { return TestKeys::Get().Key(GetParam().key); }
    std::unique_ptr<CSshKey> Key() { return KeyFor(Material(), GetParam().algorithm); }
    // The data is deliberately not a digest length; keys must hash input of any length.
    const std::vector<uint8_t> data = Bytes("exchange hash stand-in: twenty bytes or any length");
};

TEST_P(KeySignatures, SignIsAcceptedByTheLibrary) {
    auto key = Key();
    ASSERT_NE(key, nullptr);
    // name holds the key type, while SignatureAlgorithm holds the row's algorithm; for
    // rsa-sha2-512 these are ssh-rsa and rsa-sha2-512.
    EXPECT_STREQ(key->name, GetParam().type);
    EXPECT_STREQ(key->SignatureAlgorithm(), GetParam().algorithm);
    CSecureBlock signature;
    ASSERT_EQ(key->Sign(&signature, data.data(), uint32_t(data.size())), 0);
    CWireReader in(signature.Bytes());
    // The blob's first string must be the signature algorithm, not the key type, or a peer would
    // check it with the wrong hash.
    EXPECT_EQ(in.Text(), GetParam().algorithm) << "the blob names the signature algorithm";
    EXPECT_TRUE(LibraryVerifies(Material().library.get(), signature, data));
    // The key must also accept its own signature, closing the loop in both directions.
    EXPECT_EQ(key->Verify(signature.Data(), int32_t(signature.Length()), data.data(), int32_t(data.size()), 0), 1);
}

TEST_P(KeySignatures, LibrarySignatureVerifiesAndTamperedDataDoesNot) {
    auto key = Key();
    ASSERT_NE(key, nullptr);
    // The library signs with the row's algorithm, so the key is checked against the hash its name
    // promises.
    std::vector<uint8_t> blob = LibrarySign(Material().library.get(), data, GetParam().algorithm);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(VerifyBlob(*key, blob, data), 1);
    std::vector<uint8_t> other = data;
    // Flipping one bit of the data must give 0: the blob is well formed but does not match.
    other[0] ^= 1;
    EXPECT_EQ(VerifyBlob(*key, blob, other), 0);
}

TEST_P(KeySignatures, PublicBlobRoundTripsThroughAFreshKey) {
    auto key = Key();
    ASSERT_NE(key, nullptr);
    CByteBuffer* first = key->GetPublicBlob();
    std::vector<uint8_t> blob(first->Data(), first->Data() + first->Length());
    CByteBuffer* second = key->GetPublicBlob();
    // GetPublicBlob hands back the same buffer each time, so its bytes must also be unchanged by
    // the second call.
    EXPECT_EQ(second, first);
    EXPECT_EQ(test::ToHex(second->Data(), second->Length()), test::ToHex(blob));

    // The comparison with the ssh-keygen public key file runs only when that file exists next to
    // the key material.
    if (std::string pub = Material().path + ".pub"; std::ifstream(pub).good()) {
        EXPECT_EQ(test::ToHex(blob), test::ToHex(test::PublicBlobFromFile(pub))) << "blob differs from ssh-keygen's";
    }

    // A host key made for the signature algorithm reads the key type's blob.
    auto fresh = CSshKey::Create(GetParam().algorithm);
    // Create takes the signature algorithm, yet the new key must read a blob whose name is the key
    // type, such as ssh-rsa for rsa-sha2-256.
    ASSERT_NE(fresh, nullptr);
    CByteBuffer input;
    input.Append(blob.data(), uint32_t(blob.size()));
    ASSERT_EQ(fresh->ParsePublicBlob(&input), 1);
    // Equals is checked both ways, because each side's implementation decides the result.
    EXPECT_EQ(fresh->Equals(key.get()), 1);
    EXPECT_EQ(key->Equals(fresh.get()), 1);
    std::vector<uint8_t> signature = LibrarySign(Material().library.get(), data, GetParam().algorithm);
    EXPECT_EQ(VerifyBlob(*fresh, signature, data), 1);

    CSecureBlock untouched;
    // A key read from a public blob has no private part: Sign returns -1 and leaves the output
    // empty.
    EXPECT_EQ(fresh->Sign(&untouched, data.data(), uint32_t(data.size())), -1) << "no private part";
    EXPECT_FALSE(untouched);
    EXPECT_FALSE(fresh->PrivateBlob());
}

TEST_P(KeySignatures, PrivateBlobComesBackAsItWasRead) {
    auto key = Key();
    ASSERT_NE(key, nullptr);
    CSecureBlock blob = key->PrivateBlob();
    ASSERT_TRUE(blob);
    EXPECT_EQ(test::ToHex(blob.Data(), blob.Length()), test::ToHex(Material().privateBlob));
}

// gtest accepts only letters, digits and underscores in test names, so "rsa2048_rsa-sha2-256"
// becomes "rsa2048_rsa_sha2_256".
INSTANTIATE_TEST_SUITE_P(Keys, KeySignatures, ::testing::ValuesIn(kSignatureCases), [](const auto& info) {
    std::string name = std::string(info.param.key) + "_" + info.param.algorithm;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// mutate receives the inner value and the whole blob, and returns the damaged blob to verify.
struct MalformedCase {
    const char* name;
    const char* key;
    std::vector<uint8_t> (*mutate)(const std::vector<uint8_t>& value, const std::vector<uint8_t>& blob);
};

// Each row must be refused as malformed (-1), not merely as a wrong signature (0). For
// RsaLengthBeyondBlob, bytes 0 to 10 hold the 4-byte length and "ssh-rsa", so byte 11 is the high
// byte of the value's length. Setting it to 0x7F claims about 2 GB inside a blob of a few hundred
// bytes.
const MalformedCase kMalformed[] = {
    {"DssInnerStringOf41", "dsa1024", [](auto& v, auto&) { auto w = v; w.push_back(0); return Blob("ssh-dss", w); }},
    {"DssInnerStringOf39", "dsa1024", [](auto& v, auto&) { return Blob("ssh-dss", {v.begin(), v.end() - 1}); }},
    {"DssTrailingByte", "dsa1024", [](auto&, auto& b) { auto w = b; w.push_back(0); return w; }},
    {"DssNamedRsa", "dsa1024", [](auto& v, auto&) { return Blob("ssh-rsa", v); }},
    {"DssNameInCapitals", "dsa1024", [](auto& v, auto&) { return Blob("SSH-DSS", v); }},
    {"DssCutShort", "dsa1024", [](auto&, auto& b) { return std::vector<uint8_t>(b.begin(), b.end() - 1); }},
    {"DssNameOnly", "dsa1024", [](auto&, auto&) { return std::vector<uint8_t>{0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'}; }},
    {"DssEmpty", "dsa1024", [](auto&, auto&) { return std::vector<uint8_t>{}; }},
    {"RsaTrailingByte", "rsa2048", [](auto&, auto& b) { auto w = b; w.push_back(0); return w; }},
    {"RsaNamedDss", "rsa2048", [](auto& v, auto&) { return Blob("ssh-dss", v); }},
    {"RsaCutShort", "rsa2048", [](auto&, auto& b) { return std::vector<uint8_t>(b.begin(), b.end() - 1); }},
    {"RsaLengthBeyondBlob", "rsa2048", [](auto&, auto& b) { auto w = b; w[11] = 0x7F; return w; }},
    {"RsaEmpty", "rsa2048", [](auto&, auto&) { return std::vector<uint8_t>{}; }},
};

// Prints only the case name, which is also the name of the instantiated test.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedSignature : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSignature, VerifiesAsMinusOneNotZero) {
    const TestKey& material = TestKeys::Get().Key(GetParam().key);
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data = Bytes("signed data");
    // No algorithm is given, so LibrarySign picks ssh-rsa or ssh-dss from the key type.
    std::vector<uint8_t> blob = LibrarySign(material.library.get(), data);
    // The untouched blob must verify first, so that the -1 below comes from the mutation alone.
    ASSERT_EQ(VerifyBlob(*key, blob, data), 1);
    CSecureBlock wrapped(blob.data(), uint32_t(blob.size()));
    // ValueOf takes a CSecureBlock, so the blob is wrapped to pull out its inner value.
    std::vector<uint8_t> bad = GetParam().mutate(ValueOf(wrapped), blob);
    EXPECT_EQ(VerifyBlob(*key, bad, data), -1);
}

INSTANTIATE_TEST_SUITE_P(Blobs, MalformedSignature, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// With raw set to 1, a DSS key takes the bare 40-byte r and s with no name or length around them.
// Each form is refused as -1 when given under the other flag.
TEST(CDssKeyVerify, RawSignatureMatchesItsWrappedForm) {
    const TestKey& material = TestKeys::Get().Key("dsa1024");
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data = Bytes("legacy server hash");
    std::vector<uint8_t> blob = LibrarySign(material.library.get(), data);
    std::vector<uint8_t> raw = ValueOf(CSecureBlock(blob.data(), uint32_t(blob.size())));
    // 40 bytes means two 20-byte halves, which is the only raw length a DSS key reads.
    ASSERT_EQ(raw.size(), 40u);
    EXPECT_EQ(VerifyBlob(*key, blob, data, 0), 1);
    EXPECT_EQ(VerifyBlob(*key, raw, data, 1), 1);
    EXPECT_EQ(VerifyBlob(*key, raw, data, 0), -1) << "bare bytes are not a blob";
    EXPECT_EQ(VerifyBlob(*key, blob, data, 1), -1) << "a blob is not 40 raw bytes";
    raw[39] ^= 1;
    // Flipping a bit of s leaves the 40 bytes well formed, so the result is 0 rather than -1.
    EXPECT_EQ(VerifyBlob(*key, raw, data, 1), 0);
}

// For RSA the raw flag changes nothing: a good blob verifies and a damaged one fails the same way
// either way.
TEST(CRsaKeyVerify, IgnoresRawSignatureFlag) {
    const TestKey& material = TestKeys::Get().Key("rsa2048");
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data = Bytes("hash");
    std::vector<uint8_t> blob = LibrarySign(material.library.get(), data);
    EXPECT_EQ(VerifyBlob(*key, blob, data, 1), 1);
    // The value is the blob's last string, so flipping the blob's last byte alters the signature
    // itself, not its framing.
    blob.back() ^= 1;
    EXPECT_EQ(VerifyBlob(*key, blob, data, 0), 0);
    EXPECT_EQ(VerifyBlob(*key, blob, data, 1), 0);
}

// The library signs happily with a 767-bit key, yet the key code must refuse it as -1, while 768
// bits still verifies.
TEST(CRsaKeyVerify, ModulusUnder768BitsIsRefused) {
    std::vector<uint8_t> data = Bytes("hash");
    for (auto [name, expected] : {std::pair{"rsa767", -1}, std::pair{"rsa768", 1}}) {
        const TestKey& material = TestKeys::Get().Key(name);
        auto key = KeyFor(material);
        ASSERT_NE(key, nullptr) << name;
        std::vector<uint8_t> blob = LibrarySign(material.library.get(), data);
        ASSERT_FALSE(blob.empty()) << name;
        EXPECT_EQ(VerifyBlob(*key, blob, data), expected) << name;
    }
}

// About one signature in 256 starts with a zero byte; the search is bounded far beyond that.
template <typename Predicate>
bool FindSignature(CSshKey& key, Predicate wanted, std::vector<uint8_t>* data, CSecureBlock* signature) {
    // With about 1 in 256 signatures matching, the chance that 6000 tries all miss is about
    // (255/256)^6000, roughly 7e-11.
    for (uint32_t attempt = 0; attempt < 6000; ++attempt) {
        *data = Bytes(("message " + std::to_string(attempt)).c_str());
        // A signing failure ends the search at once, so it cannot be mistaken for an unlucky run.
        if (key.Sign(signature, data->data(), uint32_t(data->size())) != 0) return false;
        if (wanted(ValueOf(*signature))) return true;
    }
    return false;
}

// When r is under 2^152 its 20-byte half starts with a zero byte. The value must still be 40 bytes
// with r padded on the left, or the halves would shift.
TEST(CDssKeySign, LeadingZeroOfRIsKeptRightAligned) {
    const TestKey& material = TestKeys::Get().Key("dsa1024");
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data;
    CSecureBlock signature;
    ASSERT_TRUE(FindSignature(*key, [](const std::vector<uint8_t>& v) { return v.size() == 40 && v[0] == 0; }, &data,
                              &signature));
    // 4 + 7 + 4 + 40 = 55: the name's length, "ssh-dss", the value's length and the full 40-byte
    // value.
    EXPECT_EQ(signature.Length(), 4u + 7u + 4u + 40u);
    EXPECT_TRUE(LibraryVerifies(material.library.get(), signature, data));
}

// A 768-bit modulus is 96 bytes. About one signature in 256 has a leading zero byte, and such a
// signature must still be sent as 96 bytes.
TEST(CRsaKeySignature, ValueOneByteShortIsLeftPadded) {
    const TestKey& material = TestKeys::Get().Key("rsa768");
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data;
    CSecureBlock signature;
    ASSERT_TRUE(
        FindSignature(*key, [](const std::vector<uint8_t>& v) { return v[0] == 0; }, &data, &signature));
    std::vector<uint8_t> value = ValueOf(signature);
    EXPECT_EQ(value.size(), 96u) << "delivered at the modulus length";
    EXPECT_TRUE(LibraryVerifies(material.library.get(), signature, data));

    // A signer that drops the leading zero sends one byte less; it is the same signature.
    std::vector<uint8_t> shortBlob = Blob("ssh-rsa", {value.begin() + 1, value.end()});
    // A value of 95 bytes is the same number without its leading zero, so it is accepted.
    EXPECT_EQ(VerifyBlob(*key, shortBlob, data), 1);
    std::vector<uint8_t> longBlob = value;
    longBlob.insert(longBlob.begin(), 0);
    // 97 bytes is wider than the 96-byte modulus, yet the result is 0, not -1: it is read as a
    // wrong signature rather than a malformed blob.
    EXPECT_EQ(VerifyBlob(*key, Blob("ssh-rsa", longBlob), data), 0) << "wider than the modulus";

    // What the library hands back one byte short is moved right behind a zero byte.
    std::vector<uint8_t> area(96, 0xCC);
    std::copy(value.begin() + 1, value.end(), area.begin());
    // RightAlignSignature moves 95 bytes to the end of the 96-byte area and puts a zero in front,
    // rebuilding the full value.
    ASSERT_TRUE(RightAlignSignature(area.data(), 95, 96));
    EXPECT_EQ(test::ToHex(area), test::ToHex(value));
    // A length larger than the area is refused rather than moved.
    EXPECT_FALSE(RightAlignSignature(area.data(), 97, 96));
}

// Re-encodes each number after the name as an mpint and adds 2 to the one at index. Indices count
// from 0 after the name, so index 2 is the third number.
std::vector<uint8_t> WithChangedNumber(const std::vector<uint8_t>& privateBlob, int index) {
    CWireReader in(privateBlob);
    CByteBuffer out;
    out.PutCString(std::string(in.Text()).c_str());
    // The loop runs until the reader is empty, so each number in the blob is copied.
    for (int i = 0; in.Remaining() > 0; ++i) {
        auto bytes = in.String();
        BnPtr n(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
        if (i == index) BN_add_word(n.get(), 2);
        out.PutMpint(n.get());
    }
    return {out.Data(), out.Data() + out.Length()};
}

TEST(CSshKeyEquals, ComparesAlgorithmAndPublicNumbersOnly) {
    auto rsa = KeyFor(TestKeys::Get().Key("rsa2048"));
    auto dss = KeyFor(TestKeys::Get().Key("dsa1024"));
    auto otherRsa = KeyFor(TestKeys::Get().Key("rsa768"));
    ASSERT_TRUE(rsa && dss && otherRsa);
    // A default CSshKey has no algorithm or numbers, and it must equal neither an RSA key nor be
    // equal to one.
    CSshKey base;
    EXPECT_EQ(rsa->Equals(dss.get()), 0);
    EXPECT_EQ(dss->Equals(rsa.get()), 0);
    EXPECT_EQ(rsa->Equals(otherRsa.get()), 0);
    EXPECT_EQ(rsa->Equals(&base), 0);
    EXPECT_EQ(base.Equals(rsa.get()), 0);
    EXPECT_EQ(rsa->Equals(nullptr), 0);

    // RSA d is number 2 of the blob, DSA x number 4.
    auto rsaOtherD = CSshKey::FromPrivateBlob(WithChangedNumber(TestKeys::Get().Key("rsa2048").privateBlob, 2));
    auto dssOtherX = CSshKey::FromPrivateBlob(WithChangedNumber(TestKeys::Get().Key("dsa1024").privateBlob, 4));
    auto rsaOtherN = CSshKey::FromPrivateBlob(WithChangedNumber(TestKeys::Get().Key("rsa2048").privateBlob, 0));
    auto dssOtherY = CSshKey::FromPrivateBlob(WithChangedNumber(TestKeys::Get().Key("dsa1024").privateBlob, 3));
    ASSERT_TRUE(rsaOtherD && dssOtherX && rsaOtherN && dssOtherY);
    EXPECT_EQ(rsa->Equals(rsaOtherD.get()), 1);
    EXPECT_EQ(dss->Equals(dssOtherX.get()), 1);
    EXPECT_EQ(rsa->Equals(rsaOtherN.get()), 0);
    EXPECT_EQ(dss->Equals(dssOtherY.get()), 0);
}

// Given another type's blob, ParsePublicBlob returns 0 and consumes only the name. Here that is 4
// + 7 bytes for "ssh-rsa", so the caller can tell "not mine" from "broken".
TEST(CSshKeyParsePublicBlob, OtherAlgorithmReadsOnlyTheName) {
    auto rsa = KeyFor(TestKeys::Get().Key("rsa2048"));
    ASSERT_NE(rsa, nullptr);
    CByteBuffer* blob = rsa->GetPublicBlob();
    CByteBuffer input;
    input.Append(blob->Data(), blob->Length());
    CDssKey dss;
    EXPECT_EQ(dss.ParsePublicBlob(&input), 0);
    EXPECT_EQ(input.Length(), blob->Length() - 4 - 7);
    // The base class also returns 0, reading the remaining bytes without taking them as its own.
    EXPECT_EQ(CSshKey().ParsePublicBlob(&input), 0);
}

TEST(CSshKeyFromPrivateBlob, RefusesShortBlobsAndUnknownAlgorithms) {
    const std::vector<uint8_t>& good = TestKeys::Get().Key("rsa2048").privateBlob;
    ASSERT_FALSE(good.empty());
    // A blob one byte short, an Ed25519 blob with a 3-byte body and an empty blob must all give
    // null, not a partial key.
    EXPECT_EQ(CSshKey::FromPrivateBlob({good.data(), good.size() - 1}), nullptr);
    EXPECT_EQ(CSshKey::FromPrivateBlob(Blob("ssh-ed25519", {1, 2, 3})), nullptr);
    EXPECT_EQ(CSshKey::FromPrivateBlob({}), nullptr);
    CRsaKey rsa;
    // A CRsaKey given a DSS blob returns 0 for another type, and -1 for a truncated blob of its
    // own type.
    EXPECT_EQ(rsa.ParsePrivateBlob(TestKeys::Get().Key("dsa1024").privateBlob), 0);
    EXPECT_EQ(rsa.ParsePrivateBlob({good.data(), good.size() - 1}), -1);
    // The output pointer is null, so the call has to fail before any signature would be written.
    EXPECT_EQ(rsa.Sign(nullptr, good.data(), 4), -1) << "a failed parse leaves the key empty";
}

TEST(CSshKeyCreate, NamesTheKeyTypeAndTheSignatureAlgorithm) {
    struct Row {
        const char* algorithm;
        const char* type;
    };
    // Each accepted name maps to its key type; only the three RSA names share one type.
    for (auto [algorithm, type] : {Row{"ssh-rsa", "ssh-rsa"}, Row{"rsa-sha2-256", "ssh-rsa"},
                                   Row{"rsa-sha2-512", "ssh-rsa"}, Row{"ssh-dss", "ssh-dss"},
                                   Row{"ssh-ed25519", "ssh-ed25519"}, Row{"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                                   Row{"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
                                   Row{"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"}}) {
        auto key = CSshKey::Create(algorithm);
        ASSERT_NE(key, nullptr) << algorithm;
        EXPECT_STREQ(key->name, type);
        EXPECT_STREQ(key->SignatureAlgorithm(), algorithm);
    }
    // Matching is exact and case-sensitive. Certificate names, curve names alone and the unlisted
    // rsa-sha2-384 all give null.
    for (const char* unknown : {"", "none", "nistp256", "ssh-ed448", "rsa-sha2-384", "SSH-RSA", "ssh-rsa-cert-v01@openssh.com"})
        EXPECT_EQ(CSshKey::Create(unknown), nullptr) << unknown;

    auto rsa = CSshKey::Create("ssh-rsa");
    EXPECT_TRUE(rsa->SetSignatureAlgorithm("rsa-sha2-512"));
    EXPECT_STREQ(rsa->SignatureAlgorithm(), "rsa-sha2-512");
    // A refused name leaves the earlier choice in place, as the next line checks.
    EXPECT_FALSE(rsa->SetSignatureAlgorithm("ssh-dss"));
    EXPECT_STREQ(rsa->SignatureAlgorithm(), "rsa-sha2-512");
    auto ecdsa = CSshKey::Create("ecdsa-sha2-nistp256");
    EXPECT_TRUE(ecdsa->SetSignatureAlgorithm("ecdsa-sha2-nistp256"));
    // An ECDSA key accepts only its own curve's name; a different curve would need a different
    // key.
    EXPECT_FALSE(ecdsa->SetSignatureAlgorithm("ecdsa-sha2-nistp384"));
}

// A server that offered a SHA-2 algorithm must sign with it: a valid signature under another
// algorithm of the same key is refused as malformed, never checked under the weaker hash.
TEST(CSshKeyVerify, SignatureOfAnotherAlgorithmIsRefused) {
    const TestKey& rsa = TestKeys::Get().Key("rsa2048");
    std::vector<uint8_t> data = Bytes("exchange hash");
    const char* names[] = {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"};
    // Each key setting meets each signing name: the three matching pairs give 1 and the six others
    // give -1.
    for (const char* keyAlgorithm : names) {
        auto key = KeyFor(rsa, keyAlgorithm);
        ASSERT_NE(key, nullptr);
        for (const char* signatureAlgorithm : names) {
            std::vector<uint8_t> blob = LibrarySign(rsa.library.get(), data, signatureAlgorithm);
            EXPECT_EQ(VerifyBlob(*key, blob, data), std::string(keyAlgorithm) == signatureAlgorithm ? 1 : -1)
                << keyAlgorithm << " given " << signatureAlgorithm;
        }
    }
    // The same value under another name: an RSA signature named for the other hash.
    auto sha512 = KeyFor(rsa, "rsa-sha2-512");
    // The value comes from an rsa-sha2-512 signature and is renamed below. Only the name changes,
    // so a -1 can come from nothing but the name check.
    std::vector<uint8_t> value = ValueOf([&] {
        auto b = LibrarySign(rsa.library.get(), data, "rsa-sha2-512");
        return CSecureBlock(b.data(), uint32_t(b.size()));
    }());
    EXPECT_EQ(VerifyBlob(*sha512, Blob("rsa-sha2-512", value), data), 1);
    EXPECT_EQ(VerifyBlob(*sha512, Blob("ssh-rsa", value), data), -1);

    auto p256 = KeyFor(TestKeys::Get().Key("ecdsa256"));
    auto ed = KeyFor(TestKeys::Get().Key("ed25519"));
    ASSERT_TRUE(p256 && ed);
    std::vector<uint8_t> ecBlob = LibrarySign(TestKeys::Get().Key("ecdsa256").library.get(), data, "ecdsa-sha2-nistp256");
    EXPECT_EQ(VerifyBlob(*p256, ecBlob, data), 1);
    std::vector<uint8_t> ecValue = ValueOf(CSecureBlock(ecBlob.data(), uint32_t(ecBlob.size())));
    // The same r and s renamed to P-384 must be refused as -1 before any curve math.
    EXPECT_EQ(VerifyBlob(*p256, Blob("ecdsa-sha2-nistp384", ecValue), data), -1);
    std::vector<uint8_t> edBlob = LibrarySign(TestKeys::Get().Key("ed25519").library.get(), data, "ssh-ed25519");
    std::vector<uint8_t> edValue = ValueOf(CSecureBlock(edBlob.data(), uint32_t(edBlob.size())));
    EXPECT_EQ(VerifyBlob(*ed, edBlob, data), 1);
    EXPECT_EQ(VerifyBlob(*ed, Blob("ssh-rsa", edValue), data), -1);
    // 63 bytes is one short of an Ed25519 signature's fixed 64, so the blob counts as malformed.
    EXPECT_EQ(VerifyBlob(*ed, Blob("ssh-ed25519", {edValue.begin(), edValue.end() - 1}), data), -1);
    EXPECT_EQ(VerifyBlob(*ed, edBlob, data, 1), 1) << "the raw flag is for DSS alone";
}

// Unwraps a plain byte vector without building the CSecureBlock by hand.
std::vector<uint8_t> InnerOf(const std::vector<uint8_t>& blob) {
    return ValueOf(CSecureBlock(blob.data(), uint32_t(blob.size())));
}

// Writes each vector as a plain length-prefixed string, so tests can build mpints the encoder
// would never produce, such as a negative one.
std::vector<uint8_t> Mpints(std::initializer_list<std::vector<uint8_t>> raw) {
    CByteBuffer b;
    for (const auto& r : raw) b.PutString(r.data(), uint32_t(r.size()));
    return {b.Data(), b.Data() + b.Length()};
}

// Layout faults and negative numbers give -1, while numbers that parse but cannot be a valid
// signature give 0.
TEST(CEcdsaKeyVerify, MalformedNumbersAreMinusOneAndImpossibleOnesZero) {
    const TestKey& material = TestKeys::Get().Key("ecdsa256");
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data = Bytes("hash");
    std::vector<uint8_t> inner = InnerOf(LibrarySign(material.library.get(), data, "ecdsa-sha2-nistp256"));
    CWireReader in(inner);
    auto r = in.String();
    auto s = in.String();
    std::vector<uint8_t> rv(r.begin(), r.end()), sv(s.begin(), s.end());
    const char* name = "ecdsa-sha2-nistp256";
    EXPECT_EQ(VerifyBlob(*key, Blob(name, Mpints({rv, sv})), data), 1);
    // The trailing zero byte lies inside the value string, after s, so the outer blob still
    // parses.
    auto trailing = Mpints({rv, sv});
    trailing.push_back(0);
    EXPECT_EQ(VerifyBlob(*key, Blob(name, trailing), data), -1);
    EXPECT_EQ(VerifyBlob(*key, Blob(name, Mpints({rv})), data), -1);
    // A leading byte of 0x80 has its top bit set, which makes the mpint negative.
    EXPECT_EQ(VerifyBlob(*key, Blob(name, Mpints({{0x80, 1}, sv})), data), -1) << "negative r";
    // An empty string is the mpint zero. Zero is readable but never a valid r, so the result is 0.
    EXPECT_EQ(VerifyBlob(*key, Blob(name, Mpints({{}, sv})), data), 0) << "r of zero";
    // 40 bytes of 0x11 form a 320-bit r, larger than any P-256 signature value can be.
    std::vector<uint8_t> wide(40, 0x11);
    EXPECT_EQ(VerifyBlob(*key, Blob(name, Mpints({wide, sv})), data), 0) << "r wider than the curve";
}

// The public blob of an ECDSA test key with its point replaced.
std::vector<uint8_t> EcdsaBlobWithPoint(CSshKey& key, const char* curveName,
                                        void (*change)(std::vector<uint8_t>& point)) {
    // The blob reads type, curve name and point. The old curve name is skipped and replaced by
    // curveName, so a test can pair a good point with a wrong curve.
    CByteBuffer* blob = key.GetPublicBlob();
    CWireReader in(blob->Bytes());
    std::string type(in.Text());
    in.Text();
    auto pointView = in.String();
    std::vector<uint8_t> point(pointView.begin(), pointView.end());
    change(point);
    CByteBuffer out;
    out.PutCString(type.c_str());
    out.PutCString(curveName);
    out.PutString(point.data(), uint32_t(point.size()));
    return {out.Data(), out.Data() + out.Length()};
}

TEST(CEcdsaKeyParsePublicBlob, RefusesPointsOffTheCurveAndOtherForms) {
    const TestKey& material = TestKeys::Get().Key("ecdsa256");
    auto key = KeyFor(material);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> data = Bytes("hash");
    std::vector<uint8_t> signature = LibrarySign(material.library.get(), data, "ecdsa-sha2-nistp256");
    struct Row {
        const char* what;
        const char* curve;
        void (*change)(std::vector<uint8_t>&);
        int expected;
    };
    // The point is 0x04 then X then Y, 65 bytes for P-256. p[5] lies inside X. Compressed,
    // infinity and hybrid encodings must each be refused even when they name a real point.
    const Row rows[] = {
        {"unchanged", "nistp256", [](std::vector<uint8_t>&) {}, 1},
        {"y off the curve", "nistp256", [](std::vector<uint8_t>& p) { p.back() ^= 1; }, -1},
        {"x off the curve", "nistp256", [](std::vector<uint8_t>& p) { p[5] ^= 0x40; }, -1},
        {"compressed", "nistp256", [](std::vector<uint8_t>& p) { p.resize(33); p[0] = 2; }, -1},
        {"infinity", "nistp256", [](std::vector<uint8_t>& p) { p.assign(1, 0); }, -1},
        {"hybrid prefix", "nistp256", [](std::vector<uint8_t>& p) { p[0] = 6; }, -1},
        {"one byte short", "nistp256", [](std::vector<uint8_t>& p) { p.pop_back(); }, -1},
        {"empty", "nistp256", [](std::vector<uint8_t>& p) { p.clear(); }, -1},
        {"other curve named inside", "nistp384", [](std::vector<uint8_t>&) {}, -1},
    };
    // A fresh key per row keeps a failed parse from leaving state behind for the next row.
    for (const Row& row : rows) {
        std::vector<uint8_t> blob = EcdsaBlobWithPoint(*key, row.curve, row.change);
        auto fresh = CSshKey::Create("ecdsa-sha2-nistp256");
        CByteBuffer input;
        input.Append(blob.data(), uint32_t(blob.size()));
        EXPECT_EQ(fresh->ParsePublicBlob(&input), row.expected) << row.what;
        // After a refused blob the key must not verify even a good signature: it reports -1
        // instead of checking against a half-read point.
        EXPECT_EQ(VerifyBlob(*fresh, signature, data), row.expected == 1 ? 1 : -1) << row.what;
    }
    // A key of another curve reads only the name of this one.
    CByteBuffer* blob = key->GetPublicBlob();
    CByteBuffer input;
    input.Append(blob->Data(), blob->Length());
    // The P-384 key reads only the name. The Ed25519 key then reads the same buffer after that
    // call and also returns 0 without taking the data as its own.
    EXPECT_EQ(CSshKey::Create("ecdsa-sha2-nistp384")->ParsePublicBlob(&input), 0);
    EXPECT_EQ(CSshKey::Create("ssh-ed25519")->ParsePublicBlob(&input), 0);
}

// A private key blob with one string field replaced by bytes.
std::vector<uint8_t> WithField(const std::vector<uint8_t>& privateBlob, int index, std::vector<uint8_t> (*change)(std::vector<uint8_t>)) {
    CWireReader in(privateBlob);
    CByteBuffer out;
    for (int i = 0; in.Remaining() > 0; ++i) {
        auto bytes = in.String();
        std::vector<uint8_t> field(bytes.begin(), bytes.end());
        if (i == index) field = change(field);
        out.PutString(field.data(), uint32_t(field.size()));
    }
    return {out.Data(), out.Data() + out.Length()};
}

TEST(CSshKeyFromPrivateBlob, RefusesKeysWhosePartsDoNotBelongTogether) {
    const auto& ec = TestKeys::Get().Key("ecdsa256").privateBlob;
    const auto& ed = TestKeys::Get().Key("ed25519").privateBlob;
    ASSERT_NE(CSshKey::FromPrivateBlob(ec), nullptr);
    ASSERT_NE(CSshKey::FromPrivateBlob(ed), nullptr);
    // Flips the lowest bit of a field's last byte, leaving its length unchanged.
    auto bump = [](std::vector<uint8_t> v) { v.back() ^= 1; return v; };
    // ECDSA fields: type, curve, point, scalar.
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(ec, 3, bump)), nullptr) << "scalar of another point";
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(ec, 2, bump)), nullptr) << "point off the curve";
    // Naming nistp384 inside an nistp256 blob must fail, even with the rest unchanged.
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(ec, 1, [](std::vector<uint8_t>) {
                  return Bytes("nistp384");
              })),
              nullptr)
        << "curve of another type";
    EXPECT_EQ(CSshKey::FromPrivateBlob({ec.data(), ec.size() - 1}), nullptr);
    // Ed25519 fields: type, public key, seed and public key.
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(ed, 1, bump)), nullptr) << "public key not the seed's";
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(ed, 2, [](std::vector<uint8_t> v) { v[0] ^= 1; return v; })),
              nullptr)
        << "seed not the public key's";
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(ed, 2, [](std::vector<uint8_t> v) { v.pop_back(); return v; })),
              nullptr);
    // The RSA signature names are no key types.
    std::vector<uint8_t> rsa = TestKeys::Get().Key("rsa2048").privateBlob;
    // rsa-sha2-512 is a signature algorithm, not a key type, so a private blob named that way is
    // refused.
    EXPECT_EQ(CSshKey::FromPrivateBlob(WithField(rsa, 0, [](std::vector<uint8_t>) { return Bytes("rsa-sha2-512"); })),
              nullptr);
}

}  // namespace
}  // namespace velunor
