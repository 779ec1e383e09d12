#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velunor {

// The bcrypt-based key derivation of OpenSSH's private key files: PBKDF2's shape with a
// Blowfish-based hash of the SHA-512 digests of passphrase and salt, its output bytes spread
// across the key so every byte costs all rounds. False for an empty passphrase or salt, no
// rounds, or a key longer than 1024 bytes.
bool BcryptPbkdf(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt, uint32_t rounds, uint8_t* key,
                 size_t keyLength);

}  // namespace velunor
