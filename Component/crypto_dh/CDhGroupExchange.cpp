#include "crypto_dh/CDhGroupExchange.h"

namespace velunor {

CDhGroupExchange::CDhGroupExchange(std::unique_ptr<CDhKeyPair> (*group)(), const EVP_MD* exchangeHash)
    : CKeyExchange(exchangeHash), makeGroup(group) {}

bool CDhGroupExchange::Generate() {
    pair = makeGroup();
    return pair && pair->GenerateKey();
}

bool CDhGroupExchange::PutClientValue(CByteBuffer& out) const {
    if (!pair || pair->PublicValue() == nullptr) return false;
    uint32_t before = out.Length();
    out.PutMpint(pair->PublicValue());
    return out.Length() - before > 4;
}

int CDhGroupExchange::Complete(std::span<const uint8_t> serverValue, CByteBuffer& hashInput, CSecureBlock& kMpint) {
    if (!pair || pair->PublicValue() == nullptr) return LibraryFailure;
    // An mpint with its top bit set is negative, which no group element is.
    if (!serverValue.empty() && (serverValue[0] & 0x80) != 0) return BadServerValue;
    DhNumber f(BN_bin2bn(serverValue.data(), int(serverValue.size()), nullptr));
    if (!f) return LibraryFailure;
    DhNumber secret;
    int rc = pair->ComputeSharedSecret(f.get(), secret);
    if (rc != 0) return rc;
    CByteBuffer k;
    k.PutMpint(secret.get());
    CSecureBlock wire(k.Data(), k.Length());
    uint32_t before = hashInput.Length();
    hashInput.PutMpint(pair->PublicValue());
    hashInput.PutMpint(f.get());
    // Two mpints are at least 8 bytes; less means one was refused and H would be wrong.
    if (!wire || k.Length() < 4 || hashInput.Length() - before < 8) {
        hashInput.TrimEnd(hashInput.Length() - before);
        return LibraryFailure;
    }
    kMpint = std::move(wire);
    return Done;
}

}  // namespace velunor
