#pragma once

#include <openssl/evp.h>

#include "base/CSecureBlock.h"
#include "crypto/CKeyFileReader.h"

namespace velunor {

// Private key blobs from the numbers the key files hold.

// "ssh-rsa" and n, e, d, p, q, d mod (p - 1), d mod (q - 1), q^-1 mod p; the two exponents are
// computed from d, p and q. Null when a number is missing or the arithmetic fails.
CSecureBlock RsaPrivateBlob(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                            const BIGNUM* iqmp);
// "ssh-dss" and p, q, g, y, x.
CSecureBlock DssPrivateBlob(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x);

// The blob of a key the library read: RSA, DSA, Ed25519 or ECDSA on a NIST curve. Any other
// key gives an unknown type.
KeyRead PrivateBlobOfLibraryKey(EVP_PKEY* key);

}  // namespace velunor
