#include "crypto/CPkcs12KeyReader.h"

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "base/SecureFill.h"
#include "crypto/KeyBlobs.h"
#include "crypto/KeyOps.h"
#include "crypto/LibraryContext.h"

namespace velunor {
namespace {

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct AuthSafesFree {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// The walk's state: the passphrase, the library context and the last key found.
class CBagWalk {
public:
    CBagWalk(const char* pass, int passLength, OSSL_LIB_CTX* context)
        : pass(pass), passLength(passLength), context(context) {}

    // False when the walk has to end here.
    bool Bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
        // Nested safe contents are rare and shallow; a deep chain is an attack on the stack.
        if (bags == nullptr || depth > 8) return false;
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i)
            if (!Bag(sk_PKCS12_SAFEBAG_value(bags, i), depth)) return false;
        return true;
    }

    EvpPkeyPtr key;

private:
    bool Bag(const PKCS12_SAFEBAG* bag, int depth) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: return Take(EVP_PKCS82PKEY_ex(PKCS12_SAFEBAG_get0_p8inf(bag), context, nullptr));
            case NID_pkcs8ShroudedKeyBag: {
                std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
                    PKCS12_decrypt_skey_ex(bag, pass, passLength, context, nullptr));
                if (!p8) return false;
                return Take(EVP_PKCS82PKEY_ex(p8.get(), context, nullptr));
            }
            case NID_safeContentsBag: return Bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
                std::unique_ptr<X509, X509Free> certificate(PKCS12_SAFEBAG_get1_cert(bag));
                return certificate != nullptr;
            }
            default: return true;
        }
    }

    bool Take(EVP_PKEY* found) {
        if (found == nullptr) return false;
        key.reset(found);
        return true;
    }

    const char* pass;
    int passLength;
    OSSL_LIB_CTX* context;
};

// The key of the file with one spelling of the passphrase; null when none was found.
EvpPkeyPtr Walk(PKCS12* p12, const char* pass, int passLength, OSSL_LIB_CTX* context) {
    std::unique_ptr<STACK_OF(PKCS7), AuthSafesFree> safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return nullptr;
    CBagWalk walk(pass, passLength, context);
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* content = sk_PKCS7_value(safes.get(), i);
        BagsPtr bags;
        switch (OBJ_obj2nid(content->type)) {
            case NID_pkcs7_data: bags.reset(PKCS12_unpack_p7data(content)); break;
            case NID_pkcs7_encrypted: {
                // Decrypted here rather than by the library's unpacker, which would use the
                // default context and so miss the old ciphers.
                PKCS7_ENC_CONTENT* encrypted =
                    content->d.encrypted != nullptr ? content->d.encrypted->enc_data : nullptr;
                if (encrypted == nullptr || encrypted->enc_data == nullptr) break;
                bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
                    encrypted->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLength, encrypted->enc_data, 1,
                    context, nullptr)));
                break;
            }
            default: continue;
        }
        if (!bags || !walk.Bags(bags.get(), 0)) break;
    }
    return std::move(walk.key);
}

}  // namespace

KeyRead CPkcs12KeyReader::Read(std::span<const uint8_t> file, std::string_view passphrase) const {
    OSSL_LIB_CTX* context = LegacyLibraryContext();
    if (context == nullptr || file.empty() || file.size() > size_t(INT32_MAX) || passphrase.size() > size_t(INT32_MAX))
        return KeyRead::None();
    const unsigned char* cursor = file.data();
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &cursor, long(file.size())));
    if (!p12) {
        DiscardLibraryErrors();
        return KeyRead::None();
    }
    std::string pass(passphrase);
    EvpPkeyPtr key = Walk(p12.get(), pass.c_str(), int(pass.size()), context);
    // An empty passphrase is written two ways: as an empty text, or as no password at all.
    if (!key && pass.empty()) key = Walk(p12.get(), nullptr, 0, context);
    SecureFill(pass.data(), pass.size(), 0);
    DiscardLibraryErrors();
    return PrivateBlobOfLibraryKey(key.get());
}

}  // namespace velunor
