#pragma once

#include <cstdint>

#include "crypto/CPacketProtection.h"
#include "crypto/OpenSslHandles.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace velunor {

// "chacha20-poly1305@openssh.com": two ChaCha20 keys from 64 bytes of key material, the main
// key (the first 32) for the packet body and the one-time Poly1305 key, the header key (the
// last 32) for the length field alone, so the length can be read before the packet is whole.
// The nonce is the packet sequence number; the tag covers the encrypted length and body.
class CChaChaPolyProtection final : public CPacketProtection {
public:
    static constexpr uint32_t KeyMaterial = 64;
    static constexpr uint32_t Tag = 16;

    explicit CChaChaPolyProtection(const uint8_t* key);
    ~CChaChaPolyProtection() override;

    uint32_t LengthBytes() const override { return 4; }
    uint32_t BlockSize() const override { return 8; }
    uint32_t PaddingStart() const override { return 4; }
    uint32_t TagLength() const override { return Tag; }
    bool OpenLength(uint32_t sequence, const uint8_t* wire, uint8_t* plain, uint32_t& length) override;
    bool Open(uint32_t sequence, const uint8_t* wire, uint32_t total, uint8_t* plain) override;
    bool Seal(uint32_t sequence, const uint8_t* plain, uint32_t total, uint8_t* wire) override;

private:
    struct MacFree {
        void operator()(EVP_MAC_CTX* ctx) const;
    };
    // Positions the main stream at the packet's block 0, takes the Poly1305 key from it and
    // leaves the stream at block 1, where the body starts.
    bool StartPacket(uint32_t sequence, uint8_t polyKey[32]);
    bool Tag16(const uint8_t polyKey[32], const uint8_t* data, uint32_t length, uint8_t out[Tag]);
    bool Crypt(EvpCipherCtxPtr& ctx, uint32_t sequence, uint8_t* out, const uint8_t* in, uint32_t length);

    EvpCipherCtxPtr mainStream;
    EvpCipherCtxPtr headerStream;
    std::unique_ptr<EVP_MAC_CTX, MacFree> poly;
    bool keyed = false;
};

}  // namespace velunor
