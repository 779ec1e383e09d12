#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/CByteBuffer.h"
#include "base/CSecureBlock.h"

namespace velunor {

// A public key algorithm's key: the host key that signs the exchange hash, or the user's key
// that signs the authentication request. The base stands for "no algorithm" and does nothing.
class CSshKey {
public:
    CSshKey() = default;
    virtual ~CSshKey() = default;
    CSshKey(const CSshKey&) = delete;
    CSshKey& operator=(const CSshKey&) = delete;

    // 1 valid, 0 not valid, -1 malformed signature, wrong algorithm or unusable key. A set
    // rawSignature takes the bytes as the bare signature value instead of a signature blob
    // (old servers send DSS signatures that way; other types ignore the flag).
    virtual int Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
                       int rawSignature);
    // The key's own buffer, refilled with the public key blob; valid until the next call.
    virtual CByteBuffer* GetPublicBlob();
    // Reads a public key blob: 1 read, 0 the blob names another key type (nothing more read),
    // -1 a blob of this type that holds no valid key (a point off the curve, a wrong length);
    // the key is then empty and verifies nothing.
    virtual int ParsePublicBlob(CByteBuffer* buffer);
    // A signature blob over data into *signature (when not null): 0 signed, -1 failure, and then
    // *signature is left as it was.
    virtual int Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength);
    // 1 when other is of the same key type with the same public key; private parts are ignored.
    virtual int Equals(const CSshKey* other) const;
    // Loads the whole key from a private key blob (key type, then its fields): 1 read, 0 another
    // type, -1 a missing or invalid field; the key is unchanged unless 1.
    virtual int ParsePrivateBlob(std::span<const uint8_t> blob);
    // The private key blob of a key that holds its private part; null otherwise.
    virtual CSecureBlock PrivateBlob() const;

    // The signature algorithm this key signs with and accepts in Verify: the key type itself,
    // except for RSA, whose signatures may use SHA-1 ("ssh-rsa") or SHA-2 ("rsa-sha2-256",
    // "rsa-sha2-512") over the same key.
    virtual const char* SignatureAlgorithm() const;
    // Selects the signature algorithm; false (and nothing changed) for one this key type cannot
    // make. Only RSA has a choice.
    virtual bool SetSignatureAlgorithm(std::string_view algorithm);

    // An empty key object for a host key algorithm: "ssh-ed25519", "ecdsa-sha2-nistp256",
    // "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa" or
    // "ssh-dss"; null for other names. Its name is the key type of the public blob ("ssh-rsa" for
    // all three RSA names); SignatureAlgorithm() is the name it was created with.
    static std::unique_ptr<CSshKey> Create(std::string_view algorithm);
    // The key of a private key blob, or null when its type is unknown or the blob is invalid.
    static std::unique_ptr<CSshKey> FromPrivateBlob(std::span<const uint8_t> blob);

    // The key type as written in public key blobs.
    const char* name = "none";

protected:
    std::unique_ptr<CByteBuffer> publicBlob;
};

}  // namespace velunor
