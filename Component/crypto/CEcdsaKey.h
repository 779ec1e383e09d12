#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/CSshKey.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// An "ecdsa-sha2-nistpN" key on one of the three NIST prime curves: the public key is an
// uncompressed point, the private key a scalar, signatures are mpint r and s over SHA-2 of the
// curve's size.
class CEcdsaKey final : public CSshKey {
public:
    struct Curve {
        const char* keyType;     // "ecdsa-sha2-nistp256"
        const char* curveName;   // "nistp256", as blobs name the curve
        const char* groupName;   // the library's name of the group
        const EVP_MD* (*digest)();
        size_t fieldLength;      // bytes of one coordinate
    };
    // The curve of a key type or of a blob's curve name; null for any other.
    static const Curve* FindCurve(std::string_view keyTypeOrCurveName);

    explicit CEcdsaKey(const Curve& curve);
    ~CEcdsaKey() override;

    int Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
               int rawSignature) override;
    CByteBuffer* GetPublicBlob() override;
    // Blob: string curve name, string point; a point of the wrong form or off the curve is -1.
    int ParsePublicBlob(CByteBuffer* buffer) override;
    int Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) override;
    int Equals(const CSshKey* other) const override;
    // Blob: string curve name, string point, mpint private scalar.
    int ParsePrivateBlob(std::span<const uint8_t> blob) override;
    CSecureBlock PrivateBlob() const override;

private:
    // A library key for point (and scalar, when given), checked as a key of the curve.
    EvpPkeyPtr CheckedKey(std::span<const uint8_t> point, const BIGNUM* scalar) const;
    void Clear();

    const Curve& curve;
    std::vector<uint8_t> point;
    BnPtr scalar;
    EvpPkeyPtr libraryKey;  // the public key, or the pair when scalar is known
};

}  // namespace velunor
