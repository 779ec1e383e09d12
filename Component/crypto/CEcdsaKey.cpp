/*
 * Implements ECDSA keys for the three NIST prime curves in kCurves. Each entry ties a key type and
 * a blob curve name to the library's group name, digest and coordinate size. Keys come from a
 * public blob (ParsePublicBlob) or a private blob (ParsePrivateBlob); both pass the point through
 * CheckedKey, which builds and checks an OpenSSL key before point, scalar and libraryKey are
 * replaced. Verify and Sign hash the data with the curve's digest and convert between the wire's
 * mpint r and s and the library's DER signature. GetPublicBlob and PrivateBlob write the stored
 * point and scalar back out in blob form.
 */
#include "crypto/CEcdsaKey.h"

#include <openssl/core_names.h>

#include <cstring>

#include "base/CWireReader.h"
#include "base/SecureFill.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

// fieldLength is one coordinate in bytes; 521 bits round up to 66.
const CEcdsaKey::Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", EVP_sha256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", EVP_sha384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", EVP_sha512, 66},
};

constexpr uint8_t kUncompressedPoint = 0x04;

}  // namespace

const CEcdsaKey::Curve* CEcdsaKey::FindCurve(std::string_view keyTypeOrCurveName) {
    for (const Curve& c : kCurves)
        if (keyTypeOrCurveName == c.keyType || keyTypeOrCurveName == c.curveName) return &c;
    return nullptr;
}

CEcdsaKey::CEcdsaKey(const Curve& c) : curve(c) {
    publicBlob = std::make_unique<CByteBuffer>();
    name = curve.keyType;
}

CEcdsaKey::~CEcdsaKey() = default;

void CEcdsaKey::Clear() {
    point.clear();
    scalar.reset();
    libraryKey.reset();
}

// For P-256 a valid point is 1 + 2 * 32 = 65 bytes, starting with 0x04; any other length or first
// byte returns null before the library is involved.
EvpPkeyPtr CEcdsaKey::CheckedKey(std::span<const uint8_t> bytes, const BIGNUM* privateScalar) const {
    // Only the uncompressed form is used on the wire; it also rules out the point at infinity.
    if (bytes.size() != 1 + 2 * curve.fieldLength || bytes[0] != kUncompressedPoint) return nullptr;
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()) != 1 ||
        (privateScalar != nullptr &&
         OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1)) {
        DiscardLibraryErrors();
        return nullptr;
    }
    EvpPkeyPtr key = KeyFromBuilder("EC", builder.get(), privateScalar != nullptr);
    EvpPkeyCtxPtr ctx = KeyContext(key.get());
    // The point must lie on the curve (a point off it leaks the scalar that works on it), and a
    // private scalar must be the one behind the point.
    int checked = !ctx ? 0 : privateScalar != nullptr ? EVP_PKEY_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
    if (checked != 1) {
        DiscardLibraryErrors();
        return nullptr;
    }
    return key;
}

int CEcdsaKey::Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
                      int /*rawSignature: these signatures always come wrapped*/) {
    if (!libraryKey || signatureLength < 0 || dataLength < 0 || (signature == nullptr && signatureLength != 0) ||
        (data == nullptr && dataLength != 0))
        return -1;
    std::span<const uint8_t> value;
    if (!ReadSignatureBlob({signature, size_t(signatureLength)}, name, &value)) return -1;
    CWireReader in(value);
    BnPtr r = ReadKeyNumber(in);
    BnPtr s = ReadKeyNumber(in);
    // Bytes left after s make the signature malformed (-1), not merely wrong.
    if (!r || !s || in.Remaining() != 0) return -1;
    // Numbers wider than the curve cannot be a signature and are not worth encoding.
    if (BN_num_bytes(r.get()) > int(curve.fieldLength) || BN_num_bytes(s.get()) > int(curve.fieldLength)) return 0;
    // From here r and s go into the DER form the library verifies; ECDSA_SIG_set0 takes ownership
    // on success, hence the releases below.
    EcdsaSigPtr pair(ECDSA_SIG_new());
    if (!pair || ECDSA_SIG_set0(pair.get(), r.get(), s.get()) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    r.release();  // now owned by pair
    s.release();
    unsigned char* derBytes = nullptr;
    int derLength = i2d_ECDSA_SIG(pair.get(), &derBytes);
    OpenSslBytesPtr der(derBytes);
    if (derLength <= 0) {
        DiscardLibraryErrors();
        return -1;
    }
    uint8_t digest[kMaxDigestLength];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    size_t digestLength = DigestOf(curve.digest(), data, size_t(dataLength), digest);
    EvpPkeyCtxPtr ctx = DigestSignatureContext(libraryKey.get(), false, curve.digest());
    // A hashing or context failure is -1; past this point every failure folds into 0.
    if (digestLength == 0 || !ctx) return -1;
    // Zero or out-of-range numbers are a wrong signature, not a malformed one.
    return VerificationResult(EVP_PKEY_verify(ctx.get(), der.get(), size_t(derLength), digest, digestLength)) == 1
               ? 1
               : 0;
}

// The buffer belongs to the key and is rebuilt on each call, so the returned contents change with
// the next call; with no point parsed, the point string is empty.
CByteBuffer* CEcdsaKey::GetPublicBlob() {
    publicBlob->Clear();
    publicBlob->PutCString(name);
    publicBlob->PutCString(curve.curveName);
    publicBlob->PutString(point.data(), uint32_t(point.size()));
    return publicBlob.get();
}

int CEcdsaKey::ParsePublicBlob(CByteBuffer* buffer) {
    if (buffer == nullptr) return 0;
    // A type name of another key type leaves the key untouched and returns 0. Only after a match
    // is the old key cleared, so a later failure (-1) leaves the key empty.
    if (!NameMatches(buffer->GetString(), name)) return 0;
    Clear();
    CSecureBlock curveName = buffer->GetString();
    CSecureBlock bytes = buffer->GetString();
    // A missing point string, or a curve name other than this key's, is malformed.
    if (!NameMatches(curveName, curve.curveName) || !bytes) return -1;
    EvpPkeyPtr key = CheckedKey(bytes.Bytes(), nullptr);
    if (!key) return -1;
    point.assign(bytes.Data(), bytes.Data() + bytes.Length());
    libraryKey = std::move(key);
    return 1;
}

int CEcdsaKey::Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) {
    if (!scalar || !libraryKey || (data == nullptr && dataLength != 0)) return -1;
    uint8_t digest[kMaxDigestLength];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    size_t digestLength = DigestOf(curve.digest(), data, dataLength, digest);
    EvpPkeyCtxPtr ctx = DigestSignatureContext(libraryKey.get(), true, curve.digest());
    size_t derLength = 0;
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
    EcdsaSigPtr pair(d2i_ECDSA_SIG(nullptr, &cursor, long(derLength)));
    if (!pair) {
        DiscardLibraryErrors();
        return -1;
    }
    CByteBuffer value;
    // r and s go out as two mpints, one after the other, inside the signature blob.
    value.PutMpint(ECDSA_SIG_get0_r(pair.get()));
    value.PutMpint(ECDSA_SIG_get0_s(pair.get()));
    CSecureBlock blob = MakeSignatureBlob(name, value.Data(), value.Length());
    if (!blob) return -1;
    if (signature != nullptr) *signature = std::move(blob);
    return 0;
}

int CEcdsaKey::Equals(const CSshKey* other) const {
    auto* same = dynamic_cast<const CEcdsaKey*>(other);
    // Curves are compared by address, so keys match only when built on the same Curve object; an
    // empty point never equals anything.
    if (same == nullptr || &same->curve != &curve || point.empty()) return 0;
    return point == same->point ? 1 : 0;
}

int CEcdsaKey::ParsePrivateBlob(std::span<const uint8_t> blob) {
    CWireReader in(blob);
    // A different key type returns 0 and a read failure -1. Nothing is cleared first, unlike
    // ParsePublicBlob: the old point, scalar and key stay until the whole blob checks out.
    if (in.Text() != name) return in.Ok() ? 0 : -1;
    std::string_view curveName = in.Text();
    auto bytes = in.String();
    BnPtr newScalar = ReadKeyNumber(in);
    if (!newScalar || curveName != curve.curveName) return -1;
    // CheckedKey also confirms that the scalar is the one behind the point.
    EvpPkeyPtr key = CheckedKey(bytes, newScalar.get());
    if (!key) return -1;
    point.assign(bytes.begin(), bytes.end());
    scalar = std::move(newScalar);
    libraryKey = std::move(key);
    return 1;
}

CSecureBlock CEcdsaKey::PrivateBlob() const {
    // With no scalar or point, an empty block is returned.
    if (!scalar || point.empty()) return CSecureBlock();
    CByteBuffer blob;
    blob.PutCString(name);
    blob.PutCString(curve.curveName);
    blob.PutString(point.data(), uint32_t(point.size()));
    blob.PutMpint(scalar.get());
    int bits = BN_num_bits(scalar.get());
    // The expected length is that of four length-prefixed fields, with the mpint carrying a zero
    // byte ahead when its top byte's high bit is set. Example for P-256 with a 256-bit scalar:
    // 4+19 + 4+8 + 4+65 + 4+33 = 141.
    size_t expected = 4 + std::strlen(name) + 4 + std::strlen(curve.curveName) + 4 + point.size() + 4 +
                      size_t(bits + 7) / 8 + (bits > 0 && bits % 8 == 0 ? 1 : 0);
    if (blob.Length() != expected) return CSecureBlock();
    return CSecureBlock(blob.Data(), blob.Length());
}

}  // namespace velunor
