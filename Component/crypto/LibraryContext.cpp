#include "crypto/LibraryContext.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

namespace velunor {
namespace {

OSSL_LIB_CTX* MakeContext() {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return nullptr;
    // Without the default provider next to it the legacy one offers no digests or modern
    // ciphers, and files mixing old and new algorithms would fail half way.
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(context, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(context, "legacy");
    if (standard == nullptr) {
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(context);
        ERR_clear_error();
        return nullptr;
    }
    // A system without the legacy module still reads every modern file.
    ERR_clear_error();
    return context;
}

}  // namespace

OSSL_LIB_CTX* LegacyLibraryContext() {
    // Made once, safely against concurrent first use; the providers stay loaded with it.
    static OSSL_LIB_CTX* const context = MakeContext();
    return context;
}

}  // namespace velunor
