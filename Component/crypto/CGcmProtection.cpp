#include "crypto/CGcmProtection.h"

#include <cstring>

#include "base/SecureFill.h"

namespace velunor {

CGcmProtection::CGcmProtection(int keyBytes, const uint8_t* key, const uint8_t* iv) : context(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = keyBytes == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    if (iv != nullptr) std::memcpy(nonce, iv, NonceLength);
    keyed = context && key != nullptr &&
            EVP_CipherInit_ex(context.get(), cipher, nullptr, key, nullptr, 1) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(NonceLength), nullptr) == 1;
}

CGcmProtection::~CGcmProtection() { SecureFill(nonce, sizeof nonce, 0); }

void CGcmProtection::NextNonce() {
    // The counter is the last 8 bytes, big-endian; the fixed part never changes.
    for (int i = int(NonceLength) - 1; i >= 4; --i)
        if (++nonce[i] != 0) break;
}

bool CGcmProtection::Start(int encrypt, const uint8_t* lengthField) {
    int n = 0;
    return keyed && EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, nonce, encrypt) == 1 &&
           EVP_CipherUpdate(context.get(), nullptr, &n, lengthField, 4) == 1;
}

bool CGcmProtection::OpenLength(uint32_t, const uint8_t* wire, uint8_t* plain, uint32_t& length) {
    std::memcpy(plain, wire, 4);
    length = (uint32_t(wire[0]) << 24) | (uint32_t(wire[1]) << 16) | (uint32_t(wire[2]) << 8) | wire[3];
    return true;
}

bool CGcmProtection::Open(uint32_t, const uint8_t* wire, uint32_t total, uint8_t* plain) {
    int n = 0, tail = 0;
    bool ok = Start(0, wire) &&
              EVP_CipherUpdate(context.get(), plain + 4, &n, wire + 4, int(total - 4)) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(Tag),
                                  const_cast<uint8_t*>(wire + total)) == 1 &&
              EVP_CipherFinal_ex(context.get(), plain + 4 + n, &tail) == 1;
    NextNonce();
    return ok;
}

bool CGcmProtection::Seal(uint32_t, const uint8_t* plain, uint32_t total, uint8_t* wire) {
    int n = 0, tail = 0;
    std::memcpy(wire, plain, 4);
    bool ok = Start(1, plain) &&
              EVP_CipherUpdate(context.get(), wire + 4, &n, plain + 4, int(total - 4)) == 1 &&
              EVP_CipherFinal_ex(context.get(), wire + 4 + n, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(Tag), wire + total) == 1;
    NextNonce();
    return ok;
}

}  // namespace velunor
