/*
 * Carries out one elliptic-curve exchange on the library's keys. Generate makes an ephemeral key
 * and keeps its encoded public value, and PutClientValue writes that value as a string. Complete
 * turns the server's value into a peer key, derives the shared secret and appends both public
 * values to the hash input. Generate must run first: otherwise PutClientValue gives false and
 * Complete gives LibraryFailure. The montgomery flag, fixed at construction, chooses between
 * X25519's raw 32-byte keys and encoded points in every method.
 */
#include "crypto_dh/CEcdhExchange.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstring>

#include "base/SecureFill.h"

namespace velunor {

namespace {

constexpr size_t X25519Length = 32;

}  // namespace

// montgomery is true only for the exact name "X25519". The curve pointer itself is stored, so its
// text must outlive this object.
CEcdhExchange::CEcdhExchange(const char* curveName, const EVP_MD* exchangeHash)
    : CKeyExchange(exchangeHash), curve(curveName), montgomery(std::strcmp(curveName, "X25519") == 0) {}

bool CEcdhExchange::Generate() {
    // reset drops any earlier key, so a second Generate replaces the pair.
    key.reset(montgomery ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key) {
        // The library's error queue is emptied so this failure leaves nothing behind for later
        // calls to misread.
        ERR_clear_error();
        return false;
    }
    size_t length = 0;
    if (montgomery) {
        uint8_t raw[X25519Length];
        length = sizeof raw;
        // Any raw key length other than 32 is refused.
        if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != X25519Length) return false;
        clientValue = CSecureBlock(raw, uint32_t(length));
    } else {
        uint8_t point[160];
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                            &length) != 1)
            return false;
        clientValue = CSecureBlock(point, uint32_t(length));
    }
    // A null block from the copy also reports failure.
    return bool(clientValue);
}

// Without a generated value nothing is written.
bool CEcdhExchange::PutClientValue(CByteBuffer& out) const {
    if (!clientValue) return false;
    uint32_t before = out.Length();
    out.PutString(clientValue.Data(), clientValue.Length());
    // A string adds its 4-byte length field plus the data; any other growth counts as failure.
    return out.Length() - before == clientValue.Length() + 4;
}

EvpPkeyPtr CEcdhExchange::PeerKey(std::span<const uint8_t> serverValue) const {
    if (montgomery) {
        if (serverValue.size() != X25519Length) return nullptr;
        return EvpPkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverValue.data(), serverValue.size()));
    }
    // Only uncompressed points: the form the methods define, and one whose length is fixed.
    if (serverValue.empty() || serverValue[0] != 0x04 || serverValue.size() != clientValue.Length()) return nullptr;
    // The peer key takes its curve from our own key, so only a point on that same curve can be
    // set.
    EvpPkeyPtr peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), serverValue.data(), serverValue.size()) != 1)
        return nullptr;
    return peer;
}

int CEcdhExchange::Complete(std::span<const uint8_t> serverValue, CByteBuffer& hashInput, CSecureBlock& kMpint) {
    if (!key || !clientValue) return LibraryFailure;
    EvpPkeyPtr peer = PeerKey(serverValue);
    if (!peer) {
        ERR_clear_error();
        return BadServerValue;
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t length = 0;
    // The peer check refuses points off the curve (or of small order), which would leak the key.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) {
        ERR_clear_error();
        return BadServerValue;
    }
    // The first call only asks for the length, which must fit the 80-byte stack buffer below.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length == 0 || length > 80) {
        ERR_clear_error();
        return LibraryFailure;
    }
    uint8_t secret[80];
    if (EVP_PKEY_derive(ctx.get(), secret, &length) != 1) {
        // The buffer is wiped on this path too, since a failed derive may have written part of it.
        SecureFill(secret, sizeof secret, 0);
        ERR_clear_error();
        // X25519 refuses a result of all zeros, which only a point of small order gives.
        return montgomery ? BadServerValue : LibraryFailure;
    }
    // The raw secret is wiped as soon as K is encoded, whether or not that succeeded.
    CSecureBlock k = SecretAsMpint(std::span(secret, length));
    SecureFill(secret, sizeof secret, 0);
    if (!k) return LibraryFailure;
    // The starting length lets a partial append be trimmed, keeping the rule that nothing is added
    // unless Done.
    uint32_t before = hashInput.Length();
    hashInput.PutString(clientValue.Data(), clientValue.Length());
    hashInput.PutString(serverValue.data(), uint32_t(serverValue.size()));
    // Two length fields add 8 bytes. For X25519 that is 32 + 32 + 8 = 72 bytes.
    if (hashInput.Length() - before != clientValue.Length() + serverValue.size() + 8) {
        hashInput.TrimEnd(hashInput.Length() - before);
        return LibraryFailure;
    }
    // kMpint is written only on success.
    kMpint = std::move(k);
    return Done;
}

}  // namespace velunor
