#include "crypto/CChaChaPolyProtection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/SecureFill.h"

namespace velunor {

namespace {

// The library's ChaCha20 takes a 16-byte IV: a 32-bit little-endian block counter and a 96-bit
// nonce. The protocol's form is a 64-bit counter and a 64-bit nonce (the big-endian sequence
// number); both fill the same 16 bytes, and a packet never reaches 2^32 blocks.
void MakeIv(uint8_t iv[16], uint32_t sequence, uint32_t block) {
    std::memset(iv, 0, 16);
    iv[0] = uint8_t(block);
    iv[1] = uint8_t(block >> 8);
    iv[2] = uint8_t(block >> 16);
    iv[3] = uint8_t(block >> 24);
    iv[12] = uint8_t(sequence >> 24);
    iv[13] = uint8_t(sequence >> 16);
    iv[14] = uint8_t(sequence >> 8);
    iv[15] = uint8_t(sequence);
}

EVP_MAC* Poly1305() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    return mac;
}

EvpCipherCtxPtr KeyedStream(const uint8_t* key) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    uint8_t iv[16] = {};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv, 1) != 1) return nullptr;
    return ctx;
}

}  // namespace

void CChaChaPolyProtection::MacFree::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

CChaChaPolyProtection::CChaChaPolyProtection(const uint8_t* key) {
    if (key == nullptr || Poly1305() == nullptr) return;
    mainStream = KeyedStream(key);
    headerStream = KeyedStream(key + 32);
    poly.reset(EVP_MAC_CTX_new(Poly1305()));
    keyed = mainStream && headerStream && poly;
}

CChaChaPolyProtection::~CChaChaPolyProtection() = default;

bool CChaChaPolyProtection::Crypt(EvpCipherCtxPtr& ctx, uint32_t sequence, uint8_t* out, const uint8_t* in,
                                  uint32_t length) {
    uint8_t iv[16];
    MakeIv(iv, sequence, 0);
    int n = 0;
    return EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, 1) == 1 &&
           EVP_CipherUpdate(ctx.get(), out, &n, in, int(length)) == 1;
}

bool CChaChaPolyProtection::StartPacket(uint32_t sequence, uint8_t polyKey[32]) {
    // Block 0 of the main stream: its first 32 bytes are the one-time key, and using up the
    // whole 64-byte block leaves the stream at block 1.
    uint8_t zeros[64] = {};
    uint8_t block[64];
    bool ok = Crypt(mainStream, sequence, block, zeros, sizeof block);
    std::memcpy(polyKey, block, 32);
    SecureFill(block, sizeof block, 0);
    return ok;
}

bool CChaChaPolyProtection::Tag16(const uint8_t polyKey[32], const uint8_t* data, uint32_t length, uint8_t out[Tag]) {
    size_t produced = 0;
    return EVP_MAC_init(poly.get(), polyKey, 32, nullptr) == 1 && EVP_MAC_update(poly.get(), data, length) == 1 &&
           EVP_MAC_final(poly.get(), out, &produced, Tag) == 1 && produced == Tag;
}

bool CChaChaPolyProtection::OpenLength(uint32_t sequence, const uint8_t* wire, uint8_t* plain, uint32_t& length) {
    if (!keyed || !Crypt(headerStream, sequence, plain, wire, 4)) return false;
    length = (uint32_t(plain[0]) << 24) | (uint32_t(plain[1]) << 16) | (uint32_t(plain[2]) << 8) | plain[3];
    return true;
}

bool CChaChaPolyProtection::Open(uint32_t sequence, const uint8_t* wire, uint32_t total, uint8_t* plain) {
    if (!keyed) return false;
    uint8_t polyKey[32], expected[Tag];
    bool ok = StartPacket(sequence, polyKey) && Tag16(polyKey, wire, total, expected) &&
              CRYPTO_memcmp(expected, wire + total, Tag) == 0;
    SecureFill(polyKey, sizeof polyKey, 0);
    int n = 0;
    // Only an authentic body is decrypted.
    return ok && EVP_CipherUpdate(mainStream.get(), plain + 4, &n, wire + 4, int(total - 4)) == 1;
}

bool CChaChaPolyProtection::Seal(uint32_t sequence, const uint8_t* plain, uint32_t total, uint8_t* wire) {
    if (!keyed) return false;
    uint8_t polyKey[32];
    int n = 0;
    bool ok = Crypt(headerStream, sequence, wire, plain, 4) && StartPacket(sequence, polyKey) &&
              EVP_CipherUpdate(mainStream.get(), wire + 4, &n, plain + 4, int(total - 4)) == 1 &&
              Tag16(polyKey, wire, total, wire + total);
    SecureFill(polyKey, sizeof polyKey, 0);
    return ok;
}

}  // namespace velunor
