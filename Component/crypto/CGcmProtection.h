#pragma once

#include <cstdint>

#include "crypto/CPacketProtection.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// "aes128-gcm@openssh.com" and "aes256-gcm@openssh.com": AES in Galois/counter mode. The length
// field is clear and authenticated as additional data; the 12-byte nonce is a fixed 4-byte part
// and an 8-byte counter that goes up by one with every packet.
class CGcmProtection final : public CPacketProtection {
public:
    static constexpr uint32_t NonceLength = 12;
    static constexpr uint32_t Tag = 16;

    // keyBytes 16 or 32; key and nonce are the derived key and IV.
    CGcmProtection(int keyBytes, const uint8_t* key, const uint8_t* nonce);
    ~CGcmProtection() override;

    uint32_t LengthBytes() const override { return 4; }
    uint32_t BlockSize() const override { return 16; }
    uint32_t PaddingStart() const override { return 4; }
    uint32_t TagLength() const override { return Tag; }
    bool OpenLength(uint32_t sequence, const uint8_t* wire, uint8_t* plain, uint32_t& length) override;
    bool Open(uint32_t sequence, const uint8_t* wire, uint32_t total, uint8_t* plain) override;
    bool Seal(uint32_t sequence, const uint8_t* plain, uint32_t total, uint8_t* wire) override;

private:
    bool Start(int encrypt, const uint8_t* lengthField);
    void NextNonce();

    EvpCipherCtxPtr context;
    uint8_t nonce[NonceLength] = {};
    bool keyed = false;
};

}  // namespace velunor
