#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/CSshKey.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// An "ssh-ed25519" key: a 32-byte public key, a 32-byte private seed, 64-byte signatures over
// the data itself.
class CEd25519Key final : public CSshKey {
public:
    static constexpr size_t KeyLength = 32;
    static constexpr size_t SignatureLength = 64;

    CEd25519Key();
    ~CEd25519Key() override;

    int Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
               int rawSignature) override;
    CByteBuffer* GetPublicBlob() override;
    int ParsePublicBlob(CByteBuffer* buffer) override;
    int Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) override;
    int Equals(const CSshKey* other) const override;
    // Blob: string public key (32), string seed (32) followed by the public key again.
    int ParsePrivateBlob(std::span<const uint8_t> blob) override;
    CSecureBlock PrivateBlob() const override;

private:
    bool hasPublic = false;
    std::array<uint8_t, KeyLength> publicKey{};
    CSecureBlock seed;  // KeyLength bytes when the private part is known
    EvpPkeyPtr publicLibraryKey;
};

}  // namespace velunor
