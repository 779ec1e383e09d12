#pragma once

#include <openssl/types.h>

namespace velunor {

// The component's own library context with the default and the legacy providers loaded, for
// key files that use old algorithms (single DES, RC2, the old PKCS #12 defaults). The
// process's default context belongs to the host and is never changed. Made on first use and
// kept for the life of the process; null if the library cannot make it.
OSSL_LIB_CTX* LegacyLibraryContext();

}  // namespace velunor
