#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "crypto/CSshKey.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// What the RSA and DSS keys share: a key made of big numbers that both blobs carry as mpints.
// The numbers are kept in private key blob order; the public numbers come first there and the
// public key blob lists them in an order of its own.
class CMpintKey : public CSshKey {
public:
    static constexpr size_t MaxNumbers = 8;

    ~CMpintKey() override;

    CByteBuffer* GetPublicBlob() override;
    // A read that fails leaves that number zero; the key then verifies nothing.
    int ParsePublicBlob(CByteBuffer* buffer) override;
    int Equals(const CSshKey* other) const override;
    int ParsePrivateBlob(std::span<const uint8_t> blob) override;
    CSecureBlock PrivateBlob() const override;

protected:
    // keyType names both blobs; publicOrder gives the public blob's numbers as indexes into the
    // private blob order, which has numberCount numbers, the public ones first.
    CMpintKey(const char* keyType, std::initializer_list<uint8_t> publicOrder, size_t numberCount);

    const BIGNUM* Number(size_t index) const { return numbers[index].get(); }
    // Every number of the private blob is present.
    bool HasPrivate() const;

private:
    std::array<BnPtr, MaxNumbers> numbers;
    std::array<uint8_t, MaxNumbers> publicOrder{};
    size_t publicCount;
    size_t numberCount;
};

}  // namespace velunor
