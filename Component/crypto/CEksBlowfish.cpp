#include "crypto/CEksBlowfish.h"

#include <openssl/bn.h>

#include <algorithm>
#include <vector>

#include "base/SecureFill.h"
#include "crypto/OpenSslHandles.h"

namespace velunor {
namespace {

using Word = BN_ULONG;
constexpr Word kDivisionFailed = ~Word(0);

using PiTable = std::array<uint32_t, CEksBlowfish::PWords + CEksBlowfish::SWords>;

// 4 * arctan(1/x) scaled by 2^bits, by its alternating series; each term is truncated, so the
// result is off by at most a few units per term, far below the guard bits the caller keeps.
bool ScaledArctan(BIGNUM* out, unsigned x, int bits) {
    BnPtr term(BN_new());
    BnPtr part(BN_new());
    if (!term || !part || !BN_one(term.get()) || !BN_lshift(term.get(), term.get(), bits) ||
        BN_div_word(term.get(), x) == kDivisionFailed || !BN_copy(out, term.get()))
        return false;
    const Word square = Word(x) * x;
    for (Word k = 1; !BN_is_zero(term.get()); ++k) {
        if (BN_div_word(term.get(), square) == kDivisionFailed || !BN_copy(part.get(), term.get()) ||
            BN_div_word(part.get(), 2 * k + 1) == kDivisionFailed)
            return false;
        if (!((k & 1) ? BN_sub(out, out, part.get()) : BN_add(out, out, part.get()))) return false;
    }
    return true;
}

// Pi's fraction by Machin's formula, pi = 16 arctan(1/5) - 4 arctan(1/239), with 64 guard bits.
PiTable ComputePiWords() {
    PiTable words{};
    constexpr int kGuard = 64;
    const int fractionBits = int(words.size()) * 32;
    const int bits = fractionBits + kGuard;
    BnPtr a(BN_new()), b(BN_new()), pi(BN_new());
    if (!a || !b || !pi || !ScaledArctan(a.get(), 5, bits) || !ScaledArctan(b.get(), 239, bits) ||
        !BN_mul_word(a.get(), 16) || !BN_mul_word(b.get(), 4) || !BN_sub(pi.get(), a.get(), b.get()) ||
        !BN_rshift(pi.get(), pi.get(), kGuard) || !BN_mask_bits(pi.get(), fractionBits))
        return words;
    std::vector<uint8_t> bytes(size_t(fractionBits / 8));
    if (BN_bn2binpad(pi.get(), bytes.data(), int(bytes.size())) != int(bytes.size())) return words;
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 | uint32_t(bytes[4 * i + 2]) << 8 |
                   bytes[4 * i + 3];
    return words;
}

// The next four bytes of a cyclic byte stream as a big-endian word.
uint32_t StreamWord(std::span<const uint8_t> bytes, size_t& position) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        if (position >= bytes.size()) position = 0;
        word = word << 8 | bytes[position++];
    }
    return word;
}

}  // namespace

const std::array<uint32_t, CEksBlowfish::PWords + CEksBlowfish::SWords>& CEksBlowfish::PiWords() {
    static const PiTable words = ComputePiWords();
    return words;
}

CEksBlowfish::CEksBlowfish() {
    const PiTable& pi = PiWords();
    std::copy(pi.begin(), pi.begin() + PWords, p.begin());
    std::copy(pi.begin() + PWords, pi.end(), s.begin());
}

CEksBlowfish::~CEksBlowfish() {
    SecureFill(p.data(), sizeof(p), 0);
    SecureFill(s.data(), sizeof(s), 0);
}

uint32_t CEksBlowfish::F(uint32_t x) const {
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) + s[768 + (x & 0xFF)];
}

void CEksBlowfish::Encipher(uint32_t& left, uint32_t& right) const {
    uint32_t l = left, r = right;
    for (size_t i = 0; i < Rounds; i += 2) {
        l ^= p[i];
        r ^= F(l);
        r ^= p[i + 1];
        l ^= F(r);
    }
    l ^= p[Rounds];
    r ^= p[Rounds + 1];
    left = r;
    right = l;
}

void CEksBlowfish::Refill(std::span<const uint8_t> salt, bool useSalt) {
    size_t position = 0;
    uint32_t left = 0, right = 0;
    auto next = [&](uint32_t* a, uint32_t* b) {
        if (useSalt) {
            left ^= StreamWord(salt, position);
            right ^= StreamWord(salt, position);
        }
        Encipher(left, right);
        *a = left;
        *b = right;
    };
    for (size_t i = 0; i < PWords; i += 2) next(&p[i], &p[i + 1]);
    for (size_t i = 0; i < SWords; i += 2) next(&s[i], &s[i + 1]);
}

void CEksBlowfish::Expand0State(std::span<const uint8_t> key) {
    if (key.empty()) return;
    size_t position = 0;
    for (uint32_t& word : p) word ^= StreamWord(key, position);
    Refill({}, false);
}

void CEksBlowfish::ExpandState(std::span<const uint8_t> salt, std::span<const uint8_t> key) {
    if (key.empty() || salt.empty()) return;
    size_t position = 0;
    for (uint32_t& word : p) word ^= StreamWord(key, position);
    Refill(salt, true);
}

}  // namespace velunor
