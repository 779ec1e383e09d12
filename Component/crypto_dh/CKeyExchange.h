#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/CByteBuffer.h"
#include "base/CSecureBlock.h"

namespace velunor {

// One run of an ephemeral key exchange method: this side's key pair, the check of the server's
// public value and the shared secret K. Every method here takes the same two messages (numbers
// 30 and 31) and the same exchange hash layout; they differ in the group, the encoding of the
// public values and the hash. A new object is made for every exchange.
class CKeyExchange {
public:
    // Results of Complete.
    static constexpr int Done = 0;
    static constexpr int BadServerValue = 30013;  // "Bad server public DH value"
    static constexpr int LibraryFailure = 8;      // out of memory or the library refused

    explicit CKeyExchange(const EVP_MD* exchangeHash) : hash(exchangeHash) {}
    virtual ~CKeyExchange() = default;
    CKeyExchange(const CKeyExchange&) = delete;
    CKeyExchange& operator=(const CKeyExchange&) = delete;

    // The hash of the exchange hash and of the key derivation.
    const EVP_MD* Hash() const { return hash; }

    // Makes this side's key pair; false when the random source or the library fails.
    [[nodiscard]] virtual bool Generate() = 0;
    // This side's public value as the init message and the exchange hash carry it (an mpint or
    // a string, length included), appended to out; false before Generate.
    [[nodiscard]] virtual bool PutClientValue(CByteBuffer& out) const = 0;
    // Checks the server's public value (the bytes of its mpint or string), appends both public
    // values to hashInput in the order the exchange hash takes them, and gives K as an mpint with
    // its length field. Done, BadServerValue or LibraryFailure; nothing is appended unless Done.
    [[nodiscard]] virtual int Complete(std::span<const uint8_t> serverValue, CByteBuffer& hashInput,
                                       CSecureBlock& kMpint) = 0;

protected:
    // K from the big-endian bytes of a shared secret, as an mpint with its length field.
    static CSecureBlock SecretAsMpint(std::span<const uint8_t> secret);

private:
    const EVP_MD* hash;
};

// The exchange hash H = hash(input); a null block when the library fails.
[[nodiscard]] CSecureBlock ExchangeHash(const EVP_MD* hash, std::span<const uint8_t> input);

}  // namespace velunor
