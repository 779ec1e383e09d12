#include "crypto/CRsaKey.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "base/SecureFill.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

struct RsaSignature {
    const char* name;
    const EVP_MD* (*digest)();
};

// The signature algorithms over one RSA key; index 0 is the one a key starts with.
const RsaSignature kRsaSignatures[] = {
    {"ssh-rsa", EVP_sha1},
    {"rsa-sha2-256", EVP_sha256},
    {"rsa-sha2-512", EVP_sha512},
};

int SignatureKindOf(std::string_view algorithm) {
    for (int i = 0; i < int(std::size(kRsaSignatures)); ++i)
        if (algorithm == kRsaSignatures[i].name) return i;
    return -1;
}

}  // namespace

CRsaKey::CRsaKey(std::string_view signatureAlgorithm) : CMpintKey("ssh-rsa", {E, N}, Count) {
    SetSignatureAlgorithm(signatureAlgorithm);
}

CRsaKey::~CRsaKey() = default;

const char* CRsaKey::SignatureAlgorithm() const { return kRsaSignatures[signatureKind].name; }

bool CRsaKey::SetSignatureAlgorithm(std::string_view algorithm) {
    int kind = SignatureKindOf(algorithm);
    if (kind < 0) return false;
    signatureKind = kind;
    return true;
}

const EVP_MD* CRsaKey::Digest() const { return kRsaSignatures[signatureKind].digest(); }

EvpPkeyPtr CRsaKey::LibraryKey(bool withPrivate) const {
    const BIGNUM* n = Number(N);
    const BIGNUM* e = Number(E);
    if (!n || !e) return nullptr;
    if (!withPrivate) return KeyFromNumbers("RSA", {{OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, e}}, false);
    if (!Number(D)) return nullptr;
    // The library signs with n and d alone; the CRT numbers only speed it up, so a key whose
    // factors are missing or zero is given without them.
    bool crt = HasPrivate() && !BN_is_zero(Number(P)) && !BN_is_zero(Number(Q));
    auto part = [&](Index i) { return crt ? Number(i) : nullptr; };
    return KeyFromNumbers("RSA",
                          {{OSSL_PKEY_PARAM_RSA_N, n},
                           {OSSL_PKEY_PARAM_RSA_E, e},
                           {OSSL_PKEY_PARAM_RSA_D, Number(D)},
                           {OSSL_PKEY_PARAM_RSA_FACTOR1, part(P)},
                           {OSSL_PKEY_PARAM_RSA_FACTOR2, part(Q)},
                           {OSSL_PKEY_PARAM_RSA_EXPONENT1, part(Dmp1)},
                           {OSSL_PKEY_PARAM_RSA_EXPONENT2, part(Dmq1)},
                           {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, part(Iqmp)}},
                          true);
}

int CRsaKey::Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
                    int /*rawSignature: RSA signatures always come wrapped*/) {
    const BIGNUM* n = Number(N);
    if (!n || !Number(E) || BN_num_bits(n) < MinModulusBits) return -1;
    if (signatureLength < 0 || dataLength < 0 || (signature == nullptr && signatureLength != 0) ||
        (data == nullptr && dataLength != 0))
        return -1;
    // The blob must name the algorithm this key was set to: a server that offered SHA-2 may
    // not fall back to SHA-1 signatures.
    std::span<const uint8_t> value;
    if (!ReadSignatureBlob({signature, size_t(signatureLength)}, SignatureAlgorithm(), &value)) return -1;

    size_t modulusLength = size_t(BN_num_bytes(n));
    if (value.size() > modulusLength) return 0;
    // Some signers drop leading zero bytes of the value; the library checks the length, so the
    // value is brought back to the modulus width before it gets there.
    std::vector<uint8_t> copy(modulusLength, 0);
    CWipeGuard copyWipe(copy.data(), copy.size(), kSignatureWipe);
    std::memcpy(copy.data() + (modulusLength - value.size()), value.data(), value.size());

    uint8_t digest[kMaxDigestLength];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    size_t digestLength = DigestOf(Digest(), data, size_t(dataLength), digest);
    EvpPkeyPtr key = LibraryKey(false);
    EvpPkeyCtxPtr ctx = DigestSignatureContext(key.get(), false, Digest(), RSA_PKCS1_PADDING);
    if (digestLength == 0 || !ctx) return -1;
    // A wrong signature is "not valid" here, whatever the library calls it.
    return VerificationResult(EVP_PKEY_verify(ctx.get(), copy.data(), copy.size(), digest, digestLength)) == 1 ? 1 : 0;
}

int CRsaKey::Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) {
    const BIGNUM* n = Number(N);
    if (!n || (data == nullptr && dataLength != 0)) return -1;
    size_t modulusLength = size_t(BN_num_bytes(n));
    uint8_t digest[kMaxDigestLength];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    size_t digestLength = DigestOf(Digest(), data, dataLength, digest);
    EvpPkeyPtr key = LibraryKey(true);
    EvpPkeyCtxPtr ctx = DigestSignatureContext(key.get(), true, Digest(), RSA_PKCS1_PADDING);
    size_t produced = 0;
    if (modulusLength == 0 || digestLength == 0 || !ctx ||
        EVP_PKEY_sign(ctx.get(), nullptr, &produced, digest, digestLength) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    std::vector<uint8_t> area(produced > modulusLength ? produced : modulusLength, 0);
    CWipeGuard areaWipe(area.data(), area.size(), kSignatureWipe);
    produced = area.size();
    if (EVP_PKEY_sign(ctx.get(), area.data(), &produced, digest, digestLength) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    if (!RightAlignSignature(area.data(), produced, modulusLength)) return -1;
    CSecureBlock blob = MakeSignatureBlob(SignatureAlgorithm(), area.data(), uint32_t(modulusLength));
    if (!blob) return -1;
    if (signature != nullptr) *signature = std::move(blob);
    return 0;
}

}  // namespace velunor
