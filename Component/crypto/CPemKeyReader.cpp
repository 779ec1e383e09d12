#include "crypto/CPemKeyReader.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstring>

#include "crypto/KeyBlobs.h"
#include "crypto/KeyOps.h"
#include "crypto/LibraryContext.h"

namespace velunor {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Gives the library the passphrase; an encrypted key with an empty one simply fails.
int GivePassphrase(char* buffer, int size, int /*writing*/, void* user) {
    auto* passphrase = static_cast<const std::string_view*>(user);
    if (passphrase == nullptr || size <= 0 || passphrase->size() > size_t(size)) return 0;
    std::memcpy(buffer, passphrase->data(), passphrase->size());
    return int(passphrase->size());
}

}  // namespace

KeyRead CPemKeyReader::Read(std::span<const uint8_t> file, std::string_view passphrase) const {
    OSSL_LIB_CTX* context = LegacyLibraryContext();
    if (file.empty() || file.size() > size_t(INT32_MAX)) return KeyRead::None();
    std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(file.data(), int(file.size())));
    if (!input) return KeyRead::None();
    EvpPkeyPtr key(PEM_read_bio_PrivateKey_ex(input.get(), nullptr, GivePassphrase, &passphrase, context, nullptr));
    DiscardLibraryErrors();
    return PrivateBlobOfLibraryKey(key.get());
}

}  // namespace velunor
