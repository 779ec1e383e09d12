#pragma once

// Host key blobs and signatures as a server sends them: the key exchange reads the key blob
// into the key object of the negotiated algorithm and checks the signature blob with it. Both
// come from the peer. Input: one byte choosing the algorithm, a string (uint32 length and
// bytes) with the public key blob, a string with the signature blob, the signed data.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/CByteBuffer.h"
#include "base/CWireReader.h"
#include "crypto/CSshKey.h"

namespace velunor::fuzz {

inline const char* const kKeyBlobAlgorithms[] = {
    "ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256",        "ssh-rsa",             "ssh-dss",
};

// The key's answers: ParsePublicBlob's result times 4 plus Verify's result plus 1.
inline int KeyBlobFuzzOne(const uint8_t* data, size_t size) {
    CWireReader in({data, size});
    const char* algorithm = kKeyBlobAlgorithms[in.Byte() % std::size(kKeyBlobAlgorithms)];
    auto blob = in.String();
    auto signature = in.String();
    if (!in.Ok()) return -8;
    auto rest = in.Rest();
    auto key = CSshKey::Create(algorithm);
    CByteBuffer buffer;
    buffer.Append(blob.data(), uint32_t(blob.size()));
    int parsed = key->ParsePublicBlob(&buffer);
    int verified = key->Verify(signature.data(), int32_t(signature.size()), rest.data(), int32_t(rest.size()), 0);
    int raw = key->Verify(signature.data(), int32_t(signature.size()), rest.data(), int32_t(rest.size()), 1);
    (void)raw;
    if (parsed == 1) (void)key->GetPublicBlob();
    return parsed * 4 + verified + 1;
}

}  // namespace velunor::fuzz
