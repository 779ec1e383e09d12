#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "base/CSecureBlock.h"

namespace velunor {

// Key material for letter ('A' to 'F'): K1 = HASH(mpint K || H || letter || session id), then
// K(n+1) = HASH(mpint K || H || K1 || ... || Kn), concatenated and cut to length bytes, where
// HASH is the key exchange method's hash (SHA-1 unless given). kMpint is K in its mpint wire
// form (4-byte length included). Null on a library failure or a length above MaxDerivedLength.
inline constexpr uint32_t MaxDerivedLength = 1024;
[[nodiscard]] CSecureBlock DeriveKey(char letter, std::span<const uint8_t> kMpint, std::span<const uint8_t> h,
                                     std::span<const uint8_t> sessionId, uint32_t length,
                                     const EVP_MD* hash = EVP_sha1());
// The same with K as a number.
[[nodiscard]] CSecureBlock DeriveKey(char letter, const BIGNUM* k, std::span<const uint8_t> h,
                                     std::span<const uint8_t> sessionId, uint32_t length,
                                     const EVP_MD* hash = EVP_sha1());

}  // namespace velunor
