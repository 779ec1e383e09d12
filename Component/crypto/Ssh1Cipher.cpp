/*
 * Holds the ciphers of SSH-1 key files, looked up by number, and drives a library cipher over
 * them. Ssh1CipherSetPassphrase turns a passphrase into a 16-byte MD5 key and hands it to
 * Ssh1CipherInit. Ssh1CipherInit builds a library context with padding off. Ssh1CipherCrypt then
 * runs whole blocks through that context, or copies bytes for "none". Ssh1CipherCrypt fails until
 * an Init has succeeded, because kind stays null before then.
 */
#include "crypto/Ssh1Cipher.h"

#include <cstring>

#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"
#include "crypto/LibraryContext.h"

namespace velunor {
namespace {

// Further rows carry SSH-2 names with a number no byte can hold, so a file cannot select them.
const Ssh1CipherKind kSsh1Ciphers[] = {
    {"none", 0, 8, 0, nullptr},
    {"des", 2, 8, 8, "DES-CBC"},
    {"3des-cbc", -3, 8, 24, "DES-EDE3-CBC"},
    {"blowfish-cbc", -3, 8, 16, "BF-CBC"},
    {"cast128-cbc", -3, 8, 16, "CAST5-CBC"},
    {"aes128-cbc", -3, 16, 16, "AES-128-CBC"},
};

// Sizes the zero IV, which must cover the largest block size in the table (16 for aes128-cbc).
constexpr size_t kMaxBlock = 16;

}  // namespace

const Ssh1CipherKind* FindSsh1Cipher(int number) {
    for (const Ssh1CipherKind& row : kSsh1Ciphers)
        if (row.number == number) return &row;
    return nullptr;
}

bool Ssh1CipherSetPassphrase(Ssh1CipherContext& context, const Ssh1CipherKind& kind, std::string_view passphrase,
                             bool encrypt) {
    uint8_t key[16];
    CWipeGuard keyWipe(key, sizeof(key), kDigestWipe);
    if (DigestOf(EVP_md5(), reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(), key) !=
        sizeof(key))
        return false;
    return Ssh1CipherInit(context, kind, key, sizeof(key), nullptr, 0, encrypt);
}

bool Ssh1CipherInit(Ssh1CipherContext& context, const Ssh1CipherKind& kind, const uint8_t* key, size_t keyLength,
                    const uint8_t* iv, size_t ivLength, bool encrypt) {
    // The 16-byte MD5 key is cut to the 8 bytes single DES takes, so the length check below
    // passes.
    if (kind.number == 2 && keyLength > 8) keyLength = 8;
    context.plain = kind.number == 0;
    if (keyLength < size_t(kind.keyLength) || (iv != nullptr && ivLength < size_t(kind.blockSize))) return false;
    context.kind = &kind;
    // Drops any earlier library context first, so a failed Init never leaves an old key in use.
    context.context.reset();
    if (context.plain) return true;
    // Single DES lives in the legacy provider, which only the component's own context loads.
    EvpCipherPtr cipher(EVP_CIPHER_fetch(LegacyLibraryContext(), kind.libraryCipher, nullptr));
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    static const uint8_t kZeroIv[kMaxBlock] = {};
    // The first init sets no key, so a variable-length cipher's key length can be changed before
    // the key goes in.
    bool ready = cipher && ctx && EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1;
    if (ready && (EVP_CIPHER_get_flags(cipher.get()) & EVP_CIPH_VARIABLE_LENGTH) != 0 &&
        EVP_CIPHER_CTX_get_key_length(ctx.get()) != int(keyLength))
        ready = EVP_CIPHER_CTX_set_key_length(ctx.get(), int(keyLength)) == 1;
    if (!ready) {
        DiscardLibraryErrors();
        return false;
    }
    // Padding is off because callers pass only whole blocks, and Crypt requires every output byte
    // at once.
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key, iv != nullptr ? iv : kZeroIv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        DiscardLibraryErrors();
        return false;
    }
    context.context = std::move(ctx);
    return true;
}

bool Ssh1CipherCrypt(Ssh1CipherContext& context, uint8_t* out, const uint8_t* in, size_t length) {
    // The INT32_MAX limit keeps the int length given to the library from overflowing.
    if (context.kind == nullptr || length % size_t(context.kind->blockSize) != 0 || length > size_t(INT32_MAX))
        return false;
    if (context.plain) {
        // memmove allows in and out to overlap.
        if (length > 0 && out != in) std::memmove(out, in, length);
        return true;
    }
    int produced = 0;
    if (!context.context || EVP_CipherUpdate(context.context.get(), out, &produced, in, int(length)) != 1 ||
        size_t(produced) != length) {
        DiscardLibraryErrors();
        return false;
    }
    return true;
}

}  // namespace velunor
