#include "crypto/CEvpCipher.h"

#include <cstring>

#include "base/SecureFill.h"
#include "crypto/LibraryContext.h"

namespace velunor {

CEvpCipher::CEvpCipher(const char* sshName, const char* libraryName, int keyBytes, int blockBytes) {
    name = sshName;
    keyLength = keyBytes;
    blockSize = blockBytes;
    if (OSSL_LIB_CTX* context = LegacyLibraryContext())
        cipher.reset(EVP_CIPHER_fetch(context, libraryName, nullptr));
}

CEvpCipher::~CEvpCipher() {
    SecureFill(key, sizeof key, 0);
    SecureFill(iv, sizeof iv, 0);
}

void CEvpCipher::SetKey(const unsigned char* material) {
    if (material == nullptr) return;
    std::memcpy(key, material, size_t(keyLength) <= sizeof key ? size_t(keyLength) : sizeof key);
    // A new key starts new streams; they are set up on first use, when the IV is known too.
    encryptContext.reset();
    decryptContext.reset();
}

void CEvpCipher::SetIv(const unsigned char* material) {
    if (material == nullptr)
        std::memset(iv, 0, sizeof iv);
    else
        std::memcpy(iv, material, size_t(blockSize) <= sizeof iv ? size_t(blockSize) : sizeof iv);
    encryptContext.reset();
    decryptContext.reset();
}

bool CEvpCipher::Ready(EvpCipherCtxPtr& ctx, int encrypt) {
    if (ctx) return true;
    if (!cipher) return false;
    EvpCipherCtxPtr fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_CipherInit_ex2(fresh.get(), cipher.get(), key, iv, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(fresh.get(), 0) != 1)
        return false;
    ctx = std::move(fresh);
    return true;
}

void CEvpCipher::Run(EvpCipherCtxPtr& ctx, int encrypt, unsigned char* out, const unsigned char* in, int length) {
    // Whole blocks only: the library would hold back a partial block and shift the stream.
    if (!AcceptsLength(out, in, length) || !Ready(ctx, encrypt)) return;
    int produced = 0;
    EVP_CipherUpdate(ctx.get(), out, &produced, in, length);
}

void CEvpCipher::Encrypt(unsigned char* out, const unsigned char* in, int length) {
    Run(encryptContext, 1, out, in, length);
}

void CEvpCipher::Decrypt(unsigned char* out, const unsigned char* in, int length) {
    Run(decryptContext, 0, out, in, length);
}

}  // namespace velunor
