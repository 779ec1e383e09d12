#pragma once

#include "crypto/CKeyFileReader.h"

namespace velunor {

// Private keys in the PEM forms the library reads (traditional RSA, DSA and EC keys with or
// without their DEK-Info encryption, PKCS #8 plain or encrypted), through the component's own
// library context. The passphrase is handed over as given; the library never prompts.
class CPemKeyReader final : public CKeyFileReader {
public:
    KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const override;
};

}  // namespace velunor
