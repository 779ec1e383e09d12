#pragma once

#include <memory>

#include "crypto/CPacketProtection.h"
#include "crypto/CSshCipher.h"
#include "crypto/CSshMac.h"

namespace velunor {

// A block or stream cipher with an HMAC, in either order: the classic form encrypts the whole
// packet and MACs the clear one; the encrypt-then-MAC form leaves the length field in clear,
// encrypts the rest and MACs what goes on the wire, so nothing is decrypted before it is
// known to be authentic. Without a MAC (the "none" MAC) only the classic form exists.
class CMacProtection final : public CPacketProtection {
public:
    // cipher must be keyed; mac keyed or null.
    CMacProtection(std::unique_ptr<CSshCipher> cipher, std::unique_ptr<CSshMac> mac);

    uint32_t LengthBytes() const override;
    uint32_t BlockSize() const override { return blockSize; }
    uint32_t PaddingStart() const override { return etm ? 4 : 0; }
    uint32_t TagLength() const override { return tagLength; }
    bool OpenLength(uint32_t sequence, const uint8_t* wire, uint8_t* plain, uint32_t& length) override;
    bool Open(uint32_t sequence, const uint8_t* wire, uint32_t total, uint8_t* plain) override;
    bool Seal(uint32_t sequence, const uint8_t* plain, uint32_t total, uint8_t* wire) override;

private:
    std::unique_ptr<CSshCipher> cipher;
    std::unique_ptr<CSshMac> mac;
    bool etm;
    uint32_t blockSize;
    uint32_t tagLength;
};

}  // namespace velunor
