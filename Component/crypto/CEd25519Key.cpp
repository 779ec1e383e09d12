#include "crypto/CEd25519Key.h"

#include <cstring>

#include "base/CWireReader.h"
#include "base/SecureFill.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

EvpPkeyPtr PrivateLibraryKey(const CSecureBlock& seed) {
    if (!seed || seed.Length() != CEd25519Key::KeyLength) return nullptr;
    EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.Data(), seed.Length()));
    if (!key) DiscardLibraryErrors();
    return key;
}

}  // namespace

CEd25519Key::CEd25519Key() {
    publicBlob = std::make_unique<CByteBuffer>();
    name = "ssh-ed25519";
}

CEd25519Key::~CEd25519Key() = default;

int CEd25519Key::Verify(const uint8_t* signature, int32_t signatureLength, const uint8_t* data, int32_t dataLength,
                        int /*rawSignature: these signatures always come wrapped*/) {
    if (!publicLibraryKey || signatureLength < 0 || dataLength < 0 ||
        (signature == nullptr && signatureLength != 0) || (data == nullptr && dataLength != 0))
        return -1;
    std::span<const uint8_t> value;
    if (!ReadSignatureBlob({signature, size_t(signatureLength)}, name, &value) || value.size() != SignatureLength)
        return -1;
    static const uint8_t kEmpty = 0;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, publicLibraryKey.get()) != 1) {
        DiscardLibraryErrors();
        return -1;
    }
    int result = EVP_DigestVerify(ctx.get(), value.data(), value.size(), data != nullptr ? data : &kEmpty,
                                  size_t(dataLength));
    return VerificationResult(result);
}

CByteBuffer* CEd25519Key::GetPublicBlob() {
    publicBlob->Clear();
    publicBlob->PutCString(name);
    publicBlob->PutString(publicKey.data(), hasPublic ? uint32_t(KeyLength) : 0);
    return publicBlob.get();
}

int CEd25519Key::ParsePublicBlob(CByteBuffer* buffer) {
    if (buffer == nullptr) return 0;
    if (!NameMatches(buffer->GetString(), name)) return 0;
    seed.Reset();
    publicLibraryKey.reset();
    hasPublic = false;
    CSecureBlock bytes = buffer->GetString();
    if (!bytes || bytes.Length() != KeyLength) return -1;
    EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.Data(), KeyLength));
    if (!key) {
        DiscardLibraryErrors();
        return -1;
    }
    std::memcpy(publicKey.data(), bytes.Data(), KeyLength);
    publicLibraryKey = std::move(key);
    hasPublic = true;
    return 1;
}

int CEd25519Key::Sign(CSecureBlock* signature, const uint8_t* data, uint32_t dataLength) {
    if (data == nullptr && dataLength != 0) return -1;
    EvpPkeyPtr key = PrivateLibraryKey(seed);
    if (!key) return -1;
    static const uint8_t kEmpty = 0;
    uint8_t value[SignatureLength];
    CWipeGuard valueWipe(value, sizeof(value), kSignatureWipe);
    size_t produced = sizeof(value);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), value, &produced, data != nullptr ? data : &kEmpty, dataLength) != 1 ||
        produced != SignatureLength) {
        DiscardLibraryErrors();
        return -1;
    }
    CSecureBlock blob = MakeSignatureBlob(name, value, uint32_t(SignatureLength));
    if (!blob) return -1;
    if (signature != nullptr) *signature = std::move(blob);
    return 0;
}

int CEd25519Key::Equals(const CSshKey* other) const {
    auto* same = dynamic_cast<const CEd25519Key*>(other);
    if (same == nullptr || !hasPublic || !same->hasPublic) return 0;
    return publicKey == same->publicKey ? 1 : 0;
}

int CEd25519Key::ParsePrivateBlob(std::span<const uint8_t> blob) {
    CWireReader in(blob);
    if (in.Text() != name) return in.Ok() ? 0 : -1;
    auto pub = in.String();
    auto both = in.String();
    if (!in.Ok() || pub.size() != KeyLength || both.size() != 2 * KeyLength ||
        std::memcmp(both.data() + KeyLength, pub.data(), KeyLength) != 0)
        return -1;
    CSecureBlock newSeed(both.data(), uint32_t(KeyLength));
    EvpPkeyPtr key = PrivateLibraryKey(newSeed);
    // A seed whose public key is not the one beside it would sign for a key nobody holds.
    uint8_t derived[KeyLength];
    size_t derivedLength = sizeof(derived);
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), derived, &derivedLength) != 1 ||
        derivedLength != KeyLength || std::memcmp(derived, pub.data(), KeyLength) != 0) {
        DiscardLibraryErrors();
        return -1;
    }
    EvpPkeyPtr publicKeyObject(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, derived, KeyLength));
    if (!publicKeyObject) {
        DiscardLibraryErrors();
        return -1;
    }
    std::memcpy(publicKey.data(), derived, KeyLength);
    seed = std::move(newSeed);
    publicLibraryKey = std::move(publicKeyObject);
    hasPublic = true;
    return 1;
}

CSecureBlock CEd25519Key::PrivateBlob() const {
    if (!hasPublic || !seed) return CSecureBlock();
    uint8_t both[2 * KeyLength];
    CWipeGuard bothWipe(both, sizeof(both), 0);
    std::memcpy(both, seed.Data(), KeyLength);
    std::memcpy(both + KeyLength, publicKey.data(), KeyLength);
    CByteBuffer blob;
    blob.PutCString(name);
    blob.PutString(publicKey.data(), uint32_t(KeyLength));
    blob.PutString(both, uint32_t(sizeof(both)));
    if (blob.Length() != 4 + std::strlen(name) + 4 + KeyLength + 4 + 2 * KeyLength) return CSecureBlock();
    return CSecureBlock(blob.Data(), blob.Length());
}

}  // namespace velunor
