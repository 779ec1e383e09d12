#pragma once

#include <cstdint>

#include "crypto/CKeyFileReader.h"

namespace velunor {

// OpenSSH's own private key files ("-----BEGIN OPENSSH PRIVATE KEY-----"): unencrypted, or
// encrypted with AES (CTR, CBC or GCM) under a key derived by bcrypt-pbkdf. Two equal check
// numbers open the private section, which tells a right passphrase from a wrong one. The first
// key of the file is taken.
class COpenSshKeyReader final : public CKeyFileReader {
public:
    // Rounds beyond this are refused rather than run: each costs about as much as the default
    // file's whole derivation does per 16.
    static constexpr uint32_t MaxRounds = 1024;

    COpenSshKeyReader() = default;
    explicit COpenSshKeyReader(uint32_t maxRounds) : maxRounds(maxRounds) {}

    KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const override;

private:
    uint32_t maxRounds = MaxRounds;
};

}  // namespace velunor
