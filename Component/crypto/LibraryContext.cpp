#include "crypto/LibraryContext.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace velunor {

namespace {

struct PrivateContext {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* defaults = nullptr;
    OSSL_PROVIDER* legacy = nullptr;

    PrivateContext() {
        context = OSSL_LIB_CTX_new();
        if (context == nullptr) return;
        defaults = OSSL_PROVIDER_load(context, "default");
        legacy = OSSL_PROVIDER_load(context, "legacy");
        if (defaults == nullptr || legacy == nullptr) Release();
    }
    ~PrivateContext() { Release(); }

    void Release() {
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        if (defaults != nullptr) OSSL_PROVIDER_unload(defaults);
        if (context != nullptr) OSSL_LIB_CTX_free(context);
        legacy = defaults = nullptr;
        context = nullptr;
    }
};

}  // namespace

OSSL_LIB_CTX* PrivateLibraryContext() {
    // A function-local static: made on first use, on whichever thread, exactly once.
    static PrivateContext instance;
    return instance.context;
}

}  // namespace velunor
