/*
 * Implements the "ssh-dss" key on top of CMpintKey's stored numbers. LibraryKey turns p, q, g, y
 * (and x when signing) into an OpenSSL key, and Verify and Sign hash the data with SHA-1 and hand
 * the digest to the library. The wire keeps r and s as two fixed 20-byte halves, while the library
 * works in DER. So Verify packs the halves into a DSA_SIG and DER before checking, and Sign
 * decodes the library's DER and pads each half back to 20 bytes before wrapping it as a signature
 * blob.
 */
#include "crypto/CDssKey.h"

#include <openssl/core_names.h>

#include <vector>

#include "base/SecureFill.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"

namespace velunor {

CDssKey::CDssKey() : CMpintKey("ssh-dss", {P, Q, G, Y}, Count) {}

CDssKey::~CDssKey() = default;

EvpPkeyPtr CDssKey::LibraryKey(bool withPrivate) const {
    // Null when a needed number is unset; x is required, and passed, only when the key is built
    // for signing.
    if (!Number(P) || !Number(Q) || !Number(G) || !Number(Y) || (withPrivate && !Number(X))) return nullptr;
    return KeyFromNumbers("DSA",
                          {{OSSL_PKEY_PARAM_FFC_P, Number(P)},
                           {OSSL_PKEY_PARAM_FFC_Q, Number(Q)},
                           {OSSL_PKEY_PARAM_FFC_G, Number(G)},
                           {OSSL_PKEY_PARAM_PUB_KEY, Number(Y)},
                           {OSSL_PKEY_PARAM_PRIV_KEY, withPrivate ? Number(X) : nullptr}},
                          withPrivate);
}

int CDssKey::Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
                    int rawSignature) {
    // -1 marks malformed input, kept apart from a verification result; negative lengths and null
    // pointers with a nonzero length are rejected before any span is built.
    if (signatureLength < 0 || dataLength < 0 || (signature == nullptr && signatureLength != 0) ||
        (data == nullptr && dataLength != 0))
        return -1;
    std::span<const uint8_t> value(signature, size_t(signatureLength));
    // Old servers send the bare r and s without the blob around them.
    if (!rawSignature && !ReadSignatureBlob(value, name, &value)) return -1;
    // Once any blob wrapper is removed, exactly 40 bytes must remain: r in the first 20, s in the
    // last 20.
    if (value.size() != size_t(SignatureLength)) return -1;

    BnPtr r(BN_bin2bn(value.data(), SignaturePartLength, nullptr));
    BnPtr s(BN_bin2bn(value.data() + SignaturePartLength, SignaturePartLength, nullptr));
    DsaSigPtr pair(DSA_SIG_new());
    if (!r || !s || !pair || DSA_SIG_set0(pair.get(), r.get(), s.get()) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    // DSA_SIG_set0 took ownership on success, so the smart pointers let go to avoid a double free.
    r.release();  // now owned by pair
    s.release();
    unsigned char* derBytes = nullptr;
    int derLength = i2d_DSA_SIG(pair.get(), &derBytes);
    OpenSslBytesPtr der(derBytes);
    if (derLength <= 0) {
        DiscardLibraryErrors();
        return -1;
    }

    uint8_t digest[kMaxDigestLength];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    // The SHA-1 digest is computed here, and EVP_PKEY_verify checks the signature against that
    // digest, not against the raw data.
    size_t digestLength = DigestOf(EVP_sha1(), data, size_t(dataLength), digest);
    EvpPkeyPtr key = LibraryKey(false);
    EvpPkeyCtxPtr ctx = DigestSignatureContext(key.get(), false, EVP_sha1());
    // A digest length of zero means hashing failed.
    if (digestLength == 0 || !ctx) return -1;
    return VerificationResult(EVP_PKEY_verify(ctx.get(), der.get(), size_t(derLength), digest, digestLength));
}

int CDssKey::Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) {
    if (data == nullptr && dataLength != 0) return -1;
    uint8_t digest[kMaxDigestLength];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    size_t digestLength = DigestOf(EVP_sha1(), data, dataLength, digest);
    EvpPkeyPtr key = LibraryKey(true);
    EvpPkeyCtxPtr ctx = DigestSignatureContext(key.get(), true, EVP_sha1());
    size_t derLength = 0;
    // The first call, with a null buffer, only asks for the largest DER length. The second call
    // writes the signature and sets derLength to its actual, possibly shorter, length.
    if (digestLength == 0 || !ctx || EVP_PKEY_sign(ctx.get(), nullptr, &derLength, digest, digestLength) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    std::vector<uint8_t> der(derLength, 0);
    CWipeGuard derWipe(der.data(), der.size(), kSignatureWipe);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest, digestLength) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    const unsigned char* cursor = der.data();
    // The library's DER is parsed back into r and s; the library advances cursor as it reads.
    DsaSigPtr pair(d2i_DSA_SIG(nullptr, &cursor, long(derLength)));
    if (!pair) {
        DiscardLibraryErrors();
        return -1;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(pair.get(), &r, &s);
    // Each half is a fixed 20 bytes, right-aligned; a wider q cannot be carried.
    uint8_t value[SignatureLength] = {};
    CWipeGuard valueWipe(value, sizeof(value), kSignatureWipe);
    // BN_bn2binpad fails when a number needs more than 20 bytes; a shorter one is zero-padded on
    // the left, so a 19-byte r lands in bytes 1..19.
    if (BN_bn2binpad(r, value, SignaturePartLength) < 0 ||
        BN_bn2binpad(s, value + SignaturePartLength, SignaturePartLength) < 0) {
        DiscardLibraryErrors();
        return -1;
    }
    CSecureBlock blob = MakeSignatureBlob(name, value, sizeof(value));
    if (!blob) return -1;
    // The output is written only on full success; with a null pointer the blob is built, then
    // dropped, and 0 is still returned.
    if (signature != nullptr) *signature = std::move(blob);
    return 0;
}

}  // namespace velunor
