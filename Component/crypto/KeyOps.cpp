/*
 * Thin wrappers over the libcrypto 3 EVP and parameter APIs that the key classes share: hashing,
 * building keys from named numbers, setting up sign and verify contexts, and reading and writing
 * the SSH wire pieces of keys and signatures. Failures come back as 0, null or false, and most
 * failure paths clear the thread's error queue so nothing stale reaches the host. Keys are built
 * in two steps: KeyFromNumbers fills a parameter builder, then KeyFromBuilder turns the builder
 * into an EVP_PKEY.
 */
#include "crypto/KeyOps.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

#include "base/CByteBuffer.h"

namespace velunor {

size_t DigestOf(const EVP_MD* md, const uint8_t* data, size_t length, uint8_t* out) {
    static const uint8_t kEmpty = 0;
    unsigned int produced = 0;
    // A null data pointer is replaced by a static byte, so an empty input still hands the library
    // a valid address.
    if (md == nullptr || EVP_Digest(data != nullptr ? data : &kEmpty, length, out, &produced, md, nullptr) != 1) {
        DiscardLibraryErrors();
        return 0;
    }
    return produced;
}

EvpPkeyPtr KeyFromBuilder(const char* type, OSSL_PARAM_BLD* builder, bool withPrivate) {
    // The parameter array copies the builder's numbers, and ParamPtr cleanses those copies when it
    // goes out of scope.
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder));
    if (!params) return nullptr;
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_KEYPAIR asks the library to take the private numbers as well; otherwise only the
    // public part is imported.
    int selection = withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) {
        DiscardLibraryErrors();
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

EvpPkeyPtr KeyFromNumbers(const char* type, std::initializer_list<NamedNumber> numbers, bool withPrivate) {
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder) return nullptr;
    for (const NamedNumber& number : numbers) {
        // A null number is skipped, so a public-only caller can pass a null private exponent in
        // the same list.
        if (number.second == nullptr) continue;
        if (OSSL_PARAM_BLD_push_BN(builder.get(), number.first, number.second) != 1) return nullptr;
    }
    return KeyFromBuilder(type, builder.get(), withPrivate);
}

EvpPkeyCtxPtr KeyContext(EVP_PKEY* key) {
    if (key == nullptr) return nullptr;
    return EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

EvpPkeyCtxPtr DigestSignatureContext(EVP_PKEY* key, bool signing, const EVP_MD* md, int rsaPadding) {
    EvpPkeyCtxPtr ctx = KeyContext(key);
    // The operation must be initialised before padding and digest are set. These setters report
    // failure as 0 or a negative value, hence the <= 0 tests.
    if (!ctx || (signing ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
        (rsaPadding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding) <= 0) ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
        DiscardLibraryErrors();
        return nullptr;
    }
    return ctx;
}

int VerificationResult(int libraryResult) {
    if (libraryResult == 1) return 1;
    DiscardLibraryErrors();
    // Any result other than 1 or 0 is collapsed to -1.
    return libraryResult == 0 ? 0 : -1;
}

BnPtr ReadKeyNumber(CWireReader& in) {
    auto bytes = in.String();
    if (!in.Ok() || bytes.size() > CByteBuffer::MaxStringLength) return nullptr;
    // An SSH mpint is two's complement, so a set top bit means a negative value; a positive 0x80
    // is sent as 00 80. An empty string is zero and passes.
    if (!bytes.empty() && (bytes[0] & 0x80) != 0) return nullptr;
    return BnPtr(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
}

bool RightAlignSignature(uint8_t* area, size_t produced, size_t width) {
    if (produced > width) return false;
    // Example: produced 63 and width 64 give shift 1. Memmove is needed because source and
    // destination overlap.
    size_t shift = width - produced;
    if (shift == 0) return true;
    std::memmove(area + shift, area, produced);
    std::memset(area, 0, shift);
    return true;
}

bool ReadSignatureBlob(std::span<const uint8_t> blob, std::string_view algorithm, std::span<const uint8_t>* signature) {
    CWireReader in(blob);
    std::string_view type = in.Text();
    std::span<const uint8_t> value = in.String();
    // Remaining() must be 0 so that trailing bytes after the signature reject the blob.
    if (!in.Ok() || type != algorithm || in.Remaining() != 0) return false;
    *signature = value;
    return true;
}

CSecureBlock MakeSignatureBlob(const char* algorithm, const uint8_t* value, uint32_t length) {
    CByteBuffer blob;
    blob.PutCString(algorithm);
    blob.PutString(value, length);
    // A failed append leaves the buffer short; a short blob must not pass for a signature.
    if (blob.Length() != 8 + std::strlen(algorithm) + length) return CSecureBlock();
    return CSecureBlock(blob.Data(), blob.Length());
}

bool NameMatches(const CSecureBlock& text, const char* name) {
    size_t length = std::strlen(name);
    // The length is compared first, so a name that is only a prefix of the text does not match; a
    // null block never matches.
    return text && text.Length() == length && std::memcmp(text.Data(), name, length) == 0;
}

// Two nulls do not count as the same number.
bool SameNumber(const BIGNUM* a, const BIGNUM* b) { return a != nullptr && b != nullptr && BN_cmp(a, b) == 0; }

void DiscardLibraryErrors() { ERR_clear_error(); }

}  // namespace velunor
