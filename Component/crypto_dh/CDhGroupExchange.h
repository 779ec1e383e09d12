#pragma once

#include <memory>

#include "crypto_dh/CDhKeyPair.h"
#include "crypto_dh/CKeyExchange.h"

namespace velunor {

// The "diffie-hellman-group*" methods: e and f are mpints, K = f^x mod p.
class CDhGroupExchange final : public CKeyExchange {
public:
    // makeGroup is one of the CDhKeyPair group constructors.
    CDhGroupExchange(std::unique_ptr<CDhKeyPair> (*makeGroup)(), const EVP_MD* exchangeHash);

    bool Generate() override;
    bool PutClientValue(CByteBuffer& out) const override;
    int Complete(std::span<const uint8_t> serverValue, CByteBuffer& hashInput, CSecureBlock& kMpint) override;

private:
    std::unique_ptr<CDhKeyPair> (*makeGroup)();
    std::unique_ptr<CDhKeyPair> pair;
};

}  // namespace velunor
