/*
 * Gives the do-nothing base behaviour for keys and the two factories. Create maps an algorithm
 * name to an empty key object; FromPrivateBlob reads the type at the head of a private blob,
 * creates that key and lets it parse the whole blob.
 */
#include "crypto/CSshKey.h"

#include "base/CWireReader.h"
#include "crypto/CDssKey.h"
#include "crypto/CEcdsaKey.h"
#include "crypto/CEd25519Key.h"
#include "crypto/CRsaKey.h"

namespace velunor {

// The base verifies nothing: every signature is "not valid".
int CSshKey::Verify(const uint8_t*, int32_t, const uint8_t*, int32_t, int) { return 0; }

CByteBuffer* CSshKey::GetPublicBlob() { return nullptr; }

int CSshKey::ParsePublicBlob(CByteBuffer*) { return 0; }

int CSshKey::Sign(CSecureBlock*, const uint8_t*, uint32_t) { return 0; }

int CSshKey::Equals(const CSshKey*) const { return 0; }

int CSshKey::ParsePrivateBlob(std::span<const uint8_t>) { return 0; }

CSecureBlock CSshKey::PrivateBlob() const { return CSecureBlock(); }

const char* CSshKey::SignatureAlgorithm() const { return name; }

bool CSshKey::SetSignatureAlgorithm(std::string_view algorithm) { return algorithm == SignatureAlgorithm(); }

std::unique_ptr<CSshKey> CSshKey::Create(std::string_view algorithm) {
    // All three RSA names build the same key class, set to sign with the name given.
    if (algorithm == "ssh-rsa" || algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512")
        return std::make_unique<CRsaKey>(algorithm);
    if (algorithm == "ssh-dss") return std::make_unique<CDssKey>();
    if (algorithm == "ssh-ed25519") return std::make_unique<CEd25519Key>();
    // Only full key type names: a bare curve name is not an algorithm.
    if (const CEcdsaKey::Curve* curve = CEcdsaKey::FindCurve(algorithm); curve && algorithm == curve->keyType)
        return std::make_unique<CEcdsaKey>(*curve);
    return nullptr;
}

std::unique_ptr<CSshKey> CSshKey::FromPrivateBlob(std::span<const uint8_t> blob) {
    CWireReader in(blob);
    std::string_view type = in.Text();
    // The blob names the key type; the RSA signature names are not key types.
    if (!in.Ok() || type == "rsa-sha2-256" || type == "rsa-sha2-512") return nullptr;
    auto key = Create(type);
    // ParsePrivateBlob gets the blob from its start, type included, not the remainder after the
    // type.
    if (!key || key->ParsePrivateBlob(blob) != 1) return nullptr;
    return key;
}

}  // namespace velunor
