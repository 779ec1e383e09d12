#pragma once

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace velunor {

// The component's own libcrypto context, with the default and the legacy providers loaded into
// it: Blowfish, CAST-128, single DES and old PKCS #12 files need the legacy one, and loading it
// into the default context would change what the host's own calls get. Made once per process;
// null when the providers cannot be loaded.
OSSL_LIB_CTX* PrivateLibraryContext();

}  // namespace velunor
