#pragma once

#include "crypto/CSshCipher.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {

// A cipher the library provides, through its generic interface: triple DES, Blowfish, CAST-128
// and single DES in CBC mode, and AES in counter mode. The library context keeps the chaining
// value (or the counter) from one call to the next, so the stream runs on across packets.
// Each direction of a connection has its own object; an object that both encrypts and
// decrypts keeps one stream state per direction.
class CEvpCipher final : public CSshCipher {
public:
    // sshName is kept as the object's name; libraryName is the library's name for the cipher
    // ("DES-EDE3-CBC", "AES-128-CTR", ...).
    CEvpCipher(const char* sshName, const char* libraryName, int keyBytes, int blockBytes);
    ~CEvpCipher() override;

    void SetKey(const unsigned char* key) override;
    void SetIv(const unsigned char* iv) override;
    void Encrypt(unsigned char* out, const unsigned char* in, int length) override;
    void Decrypt(unsigned char* out, const unsigned char* in, int length) override;

private:
    bool Ready(EvpCipherCtxPtr& ctx, int encrypt);
    void Run(EvpCipherCtxPtr& ctx, int encrypt, unsigned char* out, const unsigned char* in, int length);

    EvpCipherPtr cipher;
    EvpCipherCtxPtr encryptContext;
    EvpCipherCtxPtr decryptContext;
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
};

}  // namespace velunor
