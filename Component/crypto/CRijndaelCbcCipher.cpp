/*
 * Wraps the Rijndael engine as a CBC cipher for SSH packets: the constructor fixes 16-byte blocks
 * and the key length, SetKey builds separate encrypt and decrypt schedules, SetIv loads the chain,
 * and Encrypt and Decrypt run whole blocks through the matching context.
 */
#include "crypto/CRijndaelCbcCipher.h"

#include <cstring>

#include "base/SecureFill.h"

namespace velunor {

CRijndaelCbcCipher::CRijndaelCbcCipher(const char* sshName, int keyBytes, RijndaelEngine engine) : engine(engine) {
    name = sshName;
    blockSize = 16;
    keyLength = keyBytes;
}

CRijndaelCbcCipher::~CRijndaelCbcCipher() {
    // The chain and both key schedules are overwritten before the object goes.
    SecureFill(chain, sizeof(chain), 0);
    SecureFill(&encryptContext, sizeof(encryptContext), 0);
    SecureFill(&decryptContext, sizeof(decryptContext), 0);
}

void CRijndaelCbcCipher::SetKey(const unsigned char* key) {
    if (key == nullptr) return;
    // keyLength is in bytes and the engine wants bits, so a 32-byte key gives 256.
    RijndaelSetKeyFor(engine, &encryptContext, key, 8 * keyLength, true);
    RijndaelSetKeyFor(engine, &decryptContext, key, 8 * keyLength, false);
}

void CRijndaelCbcCipher::SetIv(const unsigned char* iv) {
    // A null IV starts the chain at zero.
    if (iv == nullptr)
        std::memset(chain, 0, sizeof(chain));
    else
        std::memcpy(chain, iv, sizeof(chain));
}

void CRijndaelCbcCipher::Encrypt(unsigned char* out, const unsigned char* in, int length) {
    if (!AcceptsLength(out, in, length)) return;
    RijndaelCbcEncrypt(&encryptContext, chain, in, out, size_t(length) / 16);
}

void CRijndaelCbcCipher::Decrypt(unsigned char* out, const unsigned char* in, int length) {
    if (!AcceptsLength(out, in, length)) return;
    RijndaelCbcDecrypt(&decryptContext, chain, in, out, size_t(length) / 16);
}

}  // namespace velunor
