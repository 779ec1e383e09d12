#pragma once

#include <cstdint>

#include "crypto/CKeyFileReader.h"

namespace velunor {

// PuTTY key files, versions 1, 2 and 3: a text header naming the key type, the public blob and
// the private blob in base64 lines, and a MAC (or, in some version 1 files, a plain hash) over
// them that tells a right passphrase from a wrong one and a whole file from an edited one.
// Encrypted files use AES-256-CBC; versions 1 and 2 derive its key with SHA-1, version 3 derives
// key, IV and MAC key with Argon2.
class CPuttyKeyReader final : public CKeyFileReader {
public:
    // What a file may ask of Argon2; more is refused rather than run, since the file is input.
    struct Argon2Limits {
        uint32_t maxMemoryKiB = 1u << 20;
        uint32_t maxPasses = 1u << 12;
        uint32_t maxParallelism = 64;
        uint64_t maxMemoryTimesPasses = uint64_t(1) << 23;
    };

    CPuttyKeyReader() = default;
    explicit CPuttyKeyReader(const Argon2Limits& limits) : limits(limits) {}

    KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const override;

    static constexpr uint32_t MaxBase64Lines = 4096;

private:
    Argon2Limits limits;
};

}  // namespace velunor
