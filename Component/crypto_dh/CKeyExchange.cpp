/*
 * Holds the helpers every exchange shares: SecretAsMpint encodes K for hashing, and ExchangeHash
 * digests the finished input.
 */
#include "crypto_dh/CKeyExchange.h"

#include "crypto_dh/DhNumber.h"

namespace velunor {

CSecureBlock CKeyExchange::SecretAsMpint(std::span<const uint8_t> secret) {
    DhNumber k = NewDhNumber();
    // The secret is read as an unsigned big-endian number.
    if (!k || BN_bin2bn(secret.data(), int(secret.size()), k.get()) == nullptr) return {};
    CByteBuffer wire;
    wire.PutMpint(k.get());
    // Fewer than 4 bytes means the length field is missing.
    if (wire.Length() < 4) return {};
    CSecureBlock out(wire.Data(), wire.Length());
    return out;
}

CSecureBlock ExchangeHash(const EVP_MD* hash, std::span<const uint8_t> input) {
    if (hash == nullptr) return {};
    CSecureBlock h(uint32_t(EVP_MD_get_size(hash)));
    unsigned int produced = 0;
    // The output must fill the digest-sized block exactly.
    if (!h || EVP_Digest(input.data(), input.size(), h.Data(), &produced, hash, nullptr) != 1 ||
        produced != h.Length())
        return {};
    return h;
}

}  // namespace velunor
