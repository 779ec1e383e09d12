/*
 * Derives key bytes from a passphrase and salt by bcrypt-based stretching. BcryptPbkdf hashes the
 * passphrase once with SHA-512. For each 32-byte output block it hashes the salt with a big-endian
 * block counter and runs BcryptHash; each further round hashes the previous block and XORs the new
 * hash into an accumulator. BcryptHash expands a CEksBlowfish state from both digests and
 * enciphers a fixed 32-byte text with it. The accumulated blocks are interleaved into the key
 * rather than laid end to end.
 */
#include "crypto/BcryptPbkdf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/SecureFill.h"
#include "crypto/CEksBlowfish.h"
#include "crypto/CWipeGuard.h"
#include "crypto/KeyOps.h"

namespace velunor {
namespace {

constexpr size_t kSha512Length = 64;
constexpr size_t kHashLength = 32;
// Encrypted 64 times under the mixed state; the result is the hash.
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
// Serves as both the number of salt and passphrase re-expansions and the number of times the text
// is enciphered.
constexpr int kMixRounds = 64;

bool Sha512(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[kSha512Length]) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned int produced = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
              EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), out, &produced) == 1 && produced == kSha512Length;
    if (!ok) DiscardLibraryErrors();
    return ok;
}

// The bcrypt hash of the two digests: the state is mixed with both many times, then encrypts
// the fixed text; the eight words come out little-endian.
void BcryptHash(const uint8_t pass[kSha512Length], const uint8_t salt[kSha512Length], uint8_t out[kHashLength]) {
    std::span<const uint8_t> passBytes(pass, kSha512Length), saltBytes(salt, kSha512Length);
    CEksBlowfish state;
    state.ExpandState(saltBytes, passBytes);
    for (int i = 0; i < kMixRounds; ++i) {
        state.Expand0State(saltBytes);
        state.Expand0State(passBytes);
    }
    uint32_t words[kHashLength / 4];
    CWipeGuard wordsWipe(words, sizeof(words), 0);
    for (size_t i = 0; i < std::size(words); ++i) {
        const auto* m = reinterpret_cast<const uint8_t*>(kMagic) + 4 * i;
        // The text's words are read big-endian, while the hash bytes are written out little-endian
        // below.
        words[i] = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
    }
    for (int i = 0; i < kMixRounds; ++i)
        for (size_t w = 0; w < std::size(words); w += 2) state.Encipher(words[w], words[w + 1]);
    for (size_t i = 0; i < std::size(words); ++i) {
        out[4 * i] = uint8_t(words[i]);
        out[4 * i + 1] = uint8_t(words[i] >> 8);
        out[4 * i + 2] = uint8_t(words[i] >> 16);
        out[4 * i + 3] = uint8_t(words[i] >> 24);
    }
}

}  // namespace

bool BcryptPbkdf(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt, uint32_t rounds, uint8_t* key,
                 size_t keyLength) {
    // The key is capped at 32 blocks of 32 bytes, so stride, the number of blocks, never exceeds
    // 32.
    if (passphrase.empty() || salt.empty() || salt.size() > (size_t(1) << 20) || rounds == 0 || key == nullptr ||
        keyLength == 0 || keyLength > kHashLength * kHashLength)
        return false;
    // Example: keyLength 48 gives stride 2 and perBlock 24, so each of the two blocks fills 24 key
    // bytes.
    const size_t stride = (keyLength + kHashLength - 1) / kHashLength;
    const size_t perBlock = (keyLength + stride - 1) / stride;

    uint8_t passDigest[kSha512Length], saltDigest[kSha512Length];
    uint8_t block[kHashLength], accumulated[kHashLength];
    CWipeGuard w1(passDigest, sizeof(passDigest), kDigestWipe), w2(saltDigest, sizeof(saltDigest), kDigestWipe),
        w3(block, sizeof(block), 0), w4(accumulated, sizeof(accumulated), 0);
    if (!Sha512(passphrase, {}, passDigest)) return false;

    size_t left = keyLength;
    for (uint32_t count = 1; left > 0; ++count) {
        // Block numbering starts at 1, written big-endian after the salt.
        const uint8_t counter[4] = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
        if (!Sha512(salt, counter, saltDigest)) return false;
        BcryptHash(passDigest, saltDigest, block);
        std::memcpy(accumulated, block, sizeof(block));
        for (uint32_t round = 1; round < rounds; ++round) {
            // Each further round salts with the digest of the previous round's hash, not with the
            // original salt.
            if (!Sha512(std::span<const uint8_t>(block, sizeof(block)), {}, saltDigest)) return false;
            BcryptHash(passDigest, saltDigest, block);
            for (size_t i = 0; i < kHashLength; ++i) accumulated[i] ^= block[i];
        }
        // Output byte i of block count goes to key byte i * stride + (count - 1).
        size_t taken = 0;
        // For uneven lengths min(perBlock, left) stops short: with keyLength 33 (stride 2,
        // perBlock 17), block 1 fills the 17 even bytes 0..32, leaving 16, and block 2 fills the
        // odd bytes 1..31.
        for (; taken < std::min(perBlock, left); ++taken) {
            size_t destination = taken * stride + (count - 1);
            if (destination >= keyLength) break;
            key[destination] = accumulated[taken];
        }
        left -= taken;
    }
    return true;
}

}  // namespace velunor
