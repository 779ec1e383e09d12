#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/OpenSslHandles.h"

namespace velunor {

// The ciphers of SSH-1 private key files, by the number the file carries.
struct Ssh1CipherKind {
    const char* name;
    int number;
    int blockSize;
    int keyLength;
    const char* libraryCipher;  // the library's name for it; null for the copying "none"
};

// A cipher set up for one file.
struct Ssh1CipherContext {
    bool plain = false;
    EvpCipherCtxPtr context;
    const Ssh1CipherKind* kind = nullptr;
};

// The row for a cipher number, or null: only "none" (0) and "des" (2) can be selected by a file.
const Ssh1CipherKind* FindSsh1Cipher(int number);

// Keys the cipher with the MD5 digest of the passphrase (no IV). False when it cannot be set up.
bool Ssh1CipherSetPassphrase(Ssh1CipherContext& context, const Ssh1CipherKind& kind, std::string_view passphrase,
                             bool encrypt);

// Sets the cipher up with key (longer keys are cut to what the cipher takes) and iv, or a zero IV
// when iv is null. False when the key or IV is too short or the library refuses.
bool Ssh1CipherInit(Ssh1CipherContext& context, const Ssh1CipherKind& kind, const uint8_t* key, size_t keyLength,
                    const uint8_t* iv, size_t ivLength, bool encrypt);

// Runs the cipher over length bytes, a multiple of the block size; false otherwise.
bool Ssh1CipherCrypt(Ssh1CipherContext& context, uint8_t* out, const uint8_t* in, size_t length);

}  // namespace velunor
