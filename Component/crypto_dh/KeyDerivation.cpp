/*
 * Expands K and H into key material by repeated hashing. Each round hashes mpint K and H, then
 * either the letter and session id (first round) or all earlier rounds. The rounds are joined and
 * cut to length. The BIGNUM overload only encodes K and calls the span version.
 */
#include "crypto_dh/KeyDerivation.h"

#include <cstring>

#include "base/CByteBuffer.h"
#include "base/SecureFill.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

namespace {

constexpr uint32_t MaxDigestLength = EVP_MAX_MD_SIZE;

// A digest that is wiped when it goes out of scope.
struct WipedDigest {
    uint8_t bytes[MaxDigestLength]{};
    // The destructor wipes the digest on every return path, failures included.
    ~WipedDigest() { SecureFill(bytes, sizeof bytes, kDigestWipe); }
};

bool Update(EVP_MD_CTX* ctx, std::span<const uint8_t> bytes) {
    // Empty spans skip the update, so an empty session id is accepted.
    return bytes.empty() || EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1;
}

}  // namespace

CSecureBlock DeriveKey(char letter, std::span<const uint8_t> kMpint, std::span<const uint8_t> h,
                       std::span<const uint8_t> sessionId, uint32_t length, const EVP_MD* hash) {
    if (length > MaxDerivedLength || hash == nullptr) return {};
    const int size = EVP_MD_get_size(hash);
    if (size <= 0 || uint32_t(size) > MaxDigestLength) return {};
    const uint32_t step = uint32_t(size);
    // With SHA-256 (step 32) and length 40, rounds = 71 / 32 = 2, so material holds 64 bytes and
    // the first 40 are kept.
    uint32_t rounds = (length + step - 1) / step;
    // Length 0 still hashes one round, and the returned block takes none of it.
    if (rounds == 0) rounds = 1;
    CSecureBlock material(rounds * step);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!material || !ctx) return {};
    const uint8_t tag = uint8_t(letter);
    WipedDigest round;
    for (uint32_t i = 0; i < rounds; ++i) {
        bool ok = EVP_DigestInit_ex(ctx.get(), hash, nullptr) == 1 && Update(ctx.get(), kMpint) &&
                  Update(ctx.get(), h);
        if (i == 0)
            ok = ok && Update(ctx.get(), std::span(&tag, 1)) && Update(ctx.get(), sessionId);
        else
            ok = ok && Update(ctx.get(), std::span<const uint8_t>(material.Data(), i * step));
        unsigned int produced = 0;
        // Each round must fill exactly its own step-sized slot.
        if (!ok || EVP_DigestFinal_ex(ctx.get(), round.bytes, &produced) != 1 || produced != step) return {};
        std::memcpy(material.Data() + i * step, round.bytes, step);
    }
    CSecureBlock key(material.Data(), length);
    return key;
}

CSecureBlock DeriveKey(char letter, const BIGNUM* k, std::span<const uint8_t> h,
                       std::span<const uint8_t> sessionId, uint32_t length, const EVP_MD* hash) {
    if (k == nullptr) return {};
    CByteBuffer kMpint;
    kMpint.PutMpint(k);
    // A result under 4 bytes lacks the mpint length field.
    if (kMpint.Length() < 4) return {};
    return DeriveKey(letter, kMpint.Bytes(), h, sessionId, length, hash);
}

}  // namespace velunor
