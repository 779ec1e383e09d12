#pragma once

#include <string_view>

#include "crypto/CMpintKey.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// An "ssh-rsa" key: PKCS #1 v1.5 signatures as long as the modulus, over SHA-1 ("ssh-rsa"),
// SHA-256 ("rsa-sha2-256") or SHA-512 ("rsa-sha2-512"), whichever the key is set to.
class CRsaKey final : public CMpintKey {
public:
    // Moduli under this many bits are refused outright: such signatures are too weak to trust.
    static constexpr int MinModulusBits = 768;

    // The key signs and verifies with signatureAlgorithm, one of the three names above.
    explicit CRsaKey(std::string_view signatureAlgorithm = "ssh-rsa");
    ~CRsaKey() override;

    int Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
               int rawSignature) override;
    int Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) override;
    const char* SignatureAlgorithm() const override;
    bool SetSignatureAlgorithm(std::string_view algorithm) override;

    // Private blob order: n, e, d, p, q, d mod (p - 1), d mod (q - 1), q^-1 mod p.
    enum Index : uint8_t { N, E, D, P, Q, Dmp1, Dmq1, Iqmp, Count };

private:
    EvpPkeyPtr LibraryKey(bool withPrivate) const;
    const EVP_MD* Digest() const;

    int signatureKind = 0;
};

}  // namespace velunor
