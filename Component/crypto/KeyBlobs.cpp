/*
 * Builds SSH private key blobs: RsaPrivateBlob and DssPrivateBlob write a type name and its
 * numbers, and PrivateBlobOfLibraryKey turns a library key of type RSA, DSA, Ed25519 or EC into
 * such a blob. Each writer counts the bytes it expects, and Finish compares that count with the
 * buffer, so an append the buffer dropped yields an empty block instead of a short blob.
 */
#include "crypto/KeyBlobs.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>

#include "base/CByteBuffer.h"
#include "crypto/CEcdsaKey.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
struct EcGroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
struct EcPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;

// A blob finished in buffer, or null when an append was dropped on the way.
CSecureBlock Finish(const CByteBuffer& buffer, uint32_t expected) {
    if (buffer.Length() != expected) return CSecureBlock();
    return CSecureBlock(buffer.Data(), buffer.Length());
}

// An mpint is a four-byte length, the magnitude bytes, and a zero byte in front when the top bit
// is set: 256 bits give 4 + 32 + 1 = 37, 255 bits give 36, and zero gives 4.
uint32_t MpintLength(const BIGNUM* x) {
    int bits = BN_num_bits(x);
    return 4 + uint32_t(bits + 7) / 8 + (bits > 0 && bits % 8 == 0 ? 1 : 0);
}

// Blobs of type and numbers in order.
CSecureBlock NumberBlob(const char* type, std::initializer_list<const BIGNUM*> numbers) {
    CByteBuffer blob;
    blob.PutCString(type);
    uint32_t expected = 4 + uint32_t(std::strlen(type));
    for (const BIGNUM* x : numbers) {
        // Null or negative numbers yield an empty block, and the partly written buffer is
        // discarded.
        if (x == nullptr || BN_is_negative(x)) return CSecureBlock();
        blob.PutMpint(x);
        expected += MpintLength(x);
    }
    return Finish(blob, expected);
}

BnPtr Param(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    // A parameter the key lacks gives null, and the library's pending errors are discarded with
    // it.
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        DiscardLibraryErrors();
        return nullptr;
    }
    return BnPtr(raw);
}

KeyRead RsaOfLibraryKey(EVP_PKEY* key) {
    // Any missing parameter arrives as null, and RsaPrivateBlob then returns an empty block.
    BnPtr n = Param(key, OSSL_PKEY_PARAM_RSA_N), e = Param(key, OSSL_PKEY_PARAM_RSA_E),
          d = Param(key, OSSL_PKEY_PARAM_RSA_D), p = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2), iqmp = Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // The factors are part of the blob; a key stored without them cannot be written there.
    return KeyRead::Found(RsaPrivateBlob(n.get(), e.get(), d.get(), p.get(), q.get(), iqmp.get()));
}

KeyRead DsaOfLibraryKey(EVP_PKEY* key) {
    BnPtr p = Param(key, OSSL_PKEY_PARAM_FFC_P), q = Param(key, OSSL_PKEY_PARAM_FFC_Q),
          g = Param(key, OSSL_PKEY_PARAM_FFC_G), y = Param(key, OSSL_PKEY_PARAM_PUB_KEY),
          x = Param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    return KeyRead::Found(DssPrivateBlob(p.get(), q.get(), g.get(), y.get(), x.get()));
}

KeyRead Ed25519OfLibraryKey(EVP_PKEY* key) {
    // both holds the 32-byte seed followed by the 32-byte public key, the 64-byte private form the
    // blob stores.
    uint8_t pub[32], both[64];
    CWipeGuard bothWipe(both, sizeof(both), 0);
    size_t pubLength = sizeof(pub), seedLength = 32;
    if (EVP_PKEY_get_raw_public_key(key, pub, &pubLength) != 1 ||
        EVP_PKEY_get_raw_private_key(key, both, &seedLength) != 1 || pubLength != 32 || seedLength != 32) {
        DiscardLibraryErrors();
        return KeyRead::None();
    }
    std::memcpy(both + 32, pub, 32);
    CByteBuffer blob;
    blob.PutCString("ssh-ed25519");
    blob.PutString(pub, 32);
    blob.PutString(both, 64);
    // 119 bytes: the length and "ssh-ed25519" (4 + 11), the public key (4 + 32) and the private
    // form (4 + 64).
    return KeyRead::Found(Finish(blob, 4 + 11 + 4 + 32 + 4 + 64));
}

// Maps both the library's and the NIST names of the three curves to the protocol key type; other
// curves give null.
const char* SshCurveOfGroup(const std::string& group) {
    if (group == "prime256v1" || group == "P-256") return "ecdsa-sha2-nistp256";
    if (group == "secp384r1" || group == "P-384") return "ecdsa-sha2-nistp384";
    if (group == "secp521r1" || group == "P-521") return "ecdsa-sha2-nistp521";
    return nullptr;
}

KeyRead EcdsaOfLibraryKey(EVP_PKEY* key) {
    char group[80] = {};
    size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &groupLength) != 1) {
        // Explicit curve parameters instead of a name: not a curve the protocol names.
        DiscardLibraryErrors();
        return KeyRead::Unknown();
    }
    const char* keyType = SshCurveOfGroup(std::string(group, groupLength));
    const CEcdsaKey::Curve* curve = keyType != nullptr ? CEcdsaKey::FindCurve(keyType) : nullptr;
    if (curve == nullptr) return KeyRead::Unknown();
    // One format byte plus two 66-byte coordinates, enough for an uncompressed P-521 point.
    uint8_t stored[1 + 2 * 66];
    size_t storedLength = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, stored, sizeof(stored),
                                        &storedLength) != 1) {
        DiscardLibraryErrors();
        return KeyRead::None();
    }
    // The wire form is the uncompressed point, whatever form the file kept.
    EcGroupPtr ecGroup(EC_GROUP_new_by_curve_name(EC_curve_nist2nid(curve->groupName)));
    EcPointPtr ecPoint(ecGroup ? EC_POINT_new(ecGroup.get()) : nullptr);
    uint8_t point[1 + 2 * 66];
    size_t pointLength = 0;
    if (!ecPoint || EC_POINT_oct2point(ecGroup.get(), ecPoint.get(), stored, storedLength, nullptr) != 1 ||
        (pointLength = EC_POINT_point2oct(ecGroup.get(), ecPoint.get(), POINT_CONVERSION_UNCOMPRESSED, point,
                                          sizeof(point), nullptr)) == 0) {
        DiscardLibraryErrors();
        return KeyRead::None();
    }
    BnPtr scalar = Param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    if (!scalar) return KeyRead::None();
    CByteBuffer blob;
    blob.PutCString(curve->keyType);
    blob.PutCString(curve->curveName);
    blob.PutString(point, uint32_t(pointLength));
    blob.PutMpint(scalar.get());
    uint32_t expected = 4 + uint32_t(std::strlen(curve->keyType)) + 4 + uint32_t(std::strlen(curve->curveName)) + 4 +
                        uint32_t(pointLength) + MpintLength(scalar.get());
    return KeyRead::Found(Finish(blob, expected));
}

}  // namespace

CSecureBlock RsaPrivateBlob(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                            const BIGNUM* iqmp) {
    // A p or q of zero is refused before p - 1 and q - 1 are taken.
    if (!n || !e || !d || !p || !q || !iqmp || BN_is_zero(p) || BN_is_zero(q)) return CSecureBlock();
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr one(BN_new()), pm1(BN_new()), qm1(BN_new()), dmp1(BN_new()), dmq1(BN_new());
    // d mod (p - 1) and d mod (q - 1) are computed here: with p = 5, q = 11 and d = 27 they are 3
    // and 7. A p or q of 1 makes a zero modulus and is refused.
    if (!ctx || !one || !pm1 || !qm1 || !dmp1 || !dmq1 || !BN_one(one.get()) || !BN_sub(pm1.get(), p, one.get()) ||
        !BN_sub(qm1.get(), q, one.get()) || BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) ||
        !BN_mod(dmp1.get(), d, pm1.get(), ctx.get()) || !BN_mod(dmq1.get(), d, qm1.get(), ctx.get())) {
        DiscardLibraryErrors();
        return CSecureBlock();
    }
    // The order matches CRsaKey's Index: n, e, d, p, q, dmp1, dmq1, iqmp.
    return NumberBlob("ssh-rsa", {n, e, d, p, q, dmp1.get(), dmq1.get(), iqmp});
}

CSecureBlock DssPrivateBlob(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x) {
    return NumberBlob("ssh-dss", {p, q, g, y, x});
}

// The types are tried in this order; a key of none of them gives Unknown.
KeyRead PrivateBlobOfLibraryKey(EVP_PKEY* key) {
    if (key == nullptr) return KeyRead::None();
    if (EVP_PKEY_is_a(key, "RSA")) return RsaOfLibraryKey(key);
    if (EVP_PKEY_is_a(key, "DSA")) return DsaOfLibraryKey(key);
    if (EVP_PKEY_is_a(key, "ED25519")) return Ed25519OfLibraryKey(key);
    if (EVP_PKEY_is_a(key, "EC")) return EcdsaOfLibraryKey(key);
    return KeyRead::Unknown();
}

}  // namespace velunor
