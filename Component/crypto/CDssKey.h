#pragma once

#include "crypto/CMpintKey.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// An "ssh-dss" key: DSA over SHA-1 with r and s carried as 20 bytes each.
class CDssKey final : public CMpintKey {
public:
    static constexpr int SignaturePartLength = 20;
    static constexpr int SignatureLength = 2 * SignaturePartLength;

    CDssKey();
    ~CDssKey() override;

    int Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
               int rawSignature) override;
    int Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) override;

    // Private blob order: p, q, g, y, x; the public blob has p, q, g, y.
    enum Index : uint8_t { P, Q, G, Y, X, Count };

private:
    EvpPkeyPtr LibraryKey(bool withPrivate) const;
};

}  // namespace velunor
