#include "crypto/CSshMac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace velunor {

namespace {

EVP_MAC* Hmac() {
    // Fetched once for the process from the default context; HMAC needs no legacy code.
    static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return hmac;
}

}  // namespace

void CSshMac::ContextFree::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

CSshMac::~CSshMac() = default;

CSshMac::CSshMac(const char* sshName, const char* digest, int keyBytes, int macBytes, bool etm)
    : name(sshName), keyLength(keyBytes), macLength(macBytes), encryptThenMac(etm), digestName(digest) {}

bool CSshMac::SetKey(const uint8_t* material) {
    context.reset();
    if (material == nullptr || Hmac() == nullptr) return false;
    std::unique_ptr<EVP_MAC_CTX, ContextFree> fresh(EVP_MAC_CTX_new(Hmac()));
    if (!fresh) return false;
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0);
    params[1] = OSSL_PARAM_construct_end();
    // The library keeps its own copy of the key, which it wipes when the context goes.
    if (EVP_MAC_init(fresh.get(), material, size_t(keyLength), params) != 1) return false;
    context = std::move(fresh);
    return true;
}

bool CSshMac::Compute(uint32_t sequence, std::span<const uint8_t> data, uint8_t* out) {
    if (!context) return false;
    const uint8_t seq[4] = {uint8_t(sequence >> 24), uint8_t(sequence >> 16), uint8_t(sequence >> 8),
                            uint8_t(sequence)};
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t produced = 0;
    // Initialising without a key restarts the HMAC with the key already set.
    if (EVP_MAC_init(context.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(context.get(), seq, 4) != 1 ||
        EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(context.get(), full, &produced, sizeof full) != 1 || produced < size_t(macLength))
        return false;
    for (int i = 0; i < macLength; ++i) out[i] = full[i];
    return true;
}

}  // namespace velunor
