#pragma once

#include "crypto/CKeyFileReader.h"

namespace velunor {

// SSH-1 RSA private key files ("SSH PRIVATE KEY FILE FORMAT 1.1"): n and e in the clear, the
// private part behind the cipher the file names, four check bytes telling a right passphrase
// from a wrong one. Only unencrypted and single-DES files can be read.
class CSsh1KeyReader final : public CKeyFileReader {
public:
    static constexpr char Identification[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";

    KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const override;
};

}  // namespace velunor
