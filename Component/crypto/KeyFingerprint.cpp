/*
 * Turns an SSH public key blob into the texts shown for it: an MD5 fingerprint as colon-separated
 * lowercase hex, an OpenSSH-style SHA-256 fingerprint, and a known-hosts entry. Each digest runs
 * through libcrypto into a stack buffer that a wipe guard clears on every exit. Any failure
 * returns an empty string rather than a partial one.
 */
#include "crypto/KeyFingerprint.h"

#include <openssl/evp.h>

#include "base/CWireReader.h"
#include "crypto/CWipeGuard.h"

namespace velunor {

std::string KeyFingerprint(const uint8_t* blob, uint32_t length) {
    static const uint8_t kEmpty = 0;
    uint8_t digest[16];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    unsigned int produced = 0;
    // A null blob is hashed as empty input by pointing at a static byte with length 0, so the
    // library never receives a null pointer.
    if (EVP_Digest(blob != nullptr ? blob : &kEmpty, blob != nullptr ? length : 0, digest, &produced, EVP_md5(),
                   nullptr) != 1 ||
        produced != sizeof(digest))
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(3 * sizeof(digest));
    for (uint8_t byte : digest) {
        // A colon goes before every byte but the first, giving 16 pairs and 15 colons.
        if (!text.empty()) text.push_back(':');
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

namespace {

std::string Base64(std::span<const uint8_t> bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL;
    // for a 32-byte digest that is 4 * 11 + 1 = 45, of which 44 are returned.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), int(bytes.size()));
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
}

}  // namespace

std::string KeyFingerprintSha256(std::span<const uint8_t> blob) {
    if (blob.empty()) return {};
    uint8_t digest[32];
    CWipeGuard digestWipe(digest, sizeof(digest), kDigestWipe);
    unsigned int produced = 0;
    if (EVP_Digest(blob.data(), blob.size(), digest, &produced, EVP_sha256(), nullptr) != 1 ||
        produced != sizeof(digest))
        return {};
    std::string text = Base64(std::span(digest, sizeof digest));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

std::string KnownHostsKey(std::span<const uint8_t> blob) {
    CWireReader in(blob);
    std::string_view type = in.Text();
    // The key type is the first wire string of the blob; the base64 below covers the whole blob,
    // type included.
    if (!in.Ok() || type.empty()) return {};
    return std::string(type) + " " + Base64(blob);
}

}  // namespace velunor
