#include "crypto/CMacProtection.h"

#include <openssl/crypto.h>

#include <cstring>
#include <span>

#include "base/SecureFill.h"

namespace velunor {

namespace {

uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

constexpr uint32_t LengthField = 4;
constexpr uint32_t MaxTag = 64;

}  // namespace

CMacProtection::CMacProtection(std::unique_ptr<CSshCipher> c, std::unique_ptr<CSshMac> m)
    : cipher(std::move(c)), mac(std::move(m)), etm(mac && mac->encryptThenMac),
      blockSize(cipher ? uint32_t(cipher->blockSize) : 8), tagLength(mac ? uint32_t(mac->macLength) : 0) {}

uint32_t CMacProtection::LengthBytes() const { return etm ? LengthField : blockSize; }

bool CMacProtection::OpenLength(uint32_t, const uint8_t* wire, uint8_t* plain, uint32_t& length) {
    if (etm) {
        std::memcpy(plain, wire, LengthField);
    } else {
        // The first block is decrypted exactly once; the stream carries on into the rest.
        cipher->Decrypt(plain, wire, int(blockSize));
    }
    length = LoadBe32(plain);
    return true;
}

bool CMacProtection::Open(uint32_t sequence, const uint8_t* wire, uint32_t total, uint8_t* plain) {
    uint8_t expected[MaxTag];
    if (etm) {
        // Checked before anything is decrypted: a forged packet never reaches the cipher.
        if (!mac->Compute(sequence, std::span(wire, total), expected) ||
            CRYPTO_memcmp(expected, wire + total, tagLength) != 0)
            return false;
        if (total > LengthField)
            cipher->Decrypt(plain + LengthField, wire + LengthField, int(total - LengthField));
        return true;
    }
    const uint32_t first = blockSize;
    if (total > first) cipher->Decrypt(plain + first, wire + first, int(total - first));
    if (!mac) return true;
    bool ok = mac->Compute(sequence, std::span<const uint8_t>(plain, total), expected) &&
              CRYPTO_memcmp(expected, wire + total, tagLength) == 0;
    SecureFill(expected, sizeof expected, 0);
    return ok;
}

bool CMacProtection::Seal(uint32_t sequence, const uint8_t* plain, uint32_t total, uint8_t* wire) {
    if (etm) {
        std::memcpy(wire, plain, LengthField);
        cipher->Encrypt(wire + LengthField, plain + LengthField, int(total - LengthField));
        return mac->Compute(sequence, std::span<const uint8_t>(wire, total), wire + total);
    }
    if (mac && !mac->Compute(sequence, std::span(plain, total), wire + total)) return false;
    cipher->Encrypt(wire, plain, int(total));
    return true;
}

}  // namespace velunor
