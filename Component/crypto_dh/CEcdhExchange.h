#pragma once

#include "crypto/OpenSslHandles.h"
#include "crypto_dh/CKeyExchange.h"

namespace velunor {

// Elliptic-curve Diffie-Hellman: "ecdh-sha2-nistp256/384/521" over the named prime curves, and
// "curve25519-sha256" over X25519. The public values Q_C and Q_S are strings (an uncompressed
// point, or X25519's 32 bytes); K is the shared secret read as an unsigned big-endian number.
class CEcdhExchange final : public CKeyExchange {
public:
    // curve is the library's group name ("P-256", "P-384", "P-521") or "X25519".
    CEcdhExchange(const char* curve, const EVP_MD* exchangeHash);

    bool Generate() override;
    bool PutClientValue(CByteBuffer& out) const override;
    int Complete(std::span<const uint8_t> serverValue, CByteBuffer& hashInput, CSecureBlock& kMpint) override;

private:
    // The server's public value as a library key of this curve; null when it is no valid point.
    EvpPkeyPtr PeerKey(std::span<const uint8_t> serverValue) const;

    const char* curve;
    bool montgomery;
    EvpPkeyPtr key;
    CSecureBlock clientValue;
};

}  // namespace velunor
