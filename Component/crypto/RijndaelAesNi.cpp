// Rijndael on the AES instructions of x86-64 processors. Each instruction is one whole round of
// one block, in constant time, so there are no tables to leak through the cache. The functions
// are compiled for those instructions one by one (a target attribute) rather than the whole
// library, which keeps running on processors without them: the dispatcher asks
// AesNiAvailable() once and keeps to the tables there.
//
// A round takes a few cycles of latency but the processor starts a new one every cycle or two,
// so independent blocks are run side by side. CBC encryption cannot do that (each block needs the
// previous ciphertext); CBC decryption can, and runs eight blocks at a time.

#include "crypto/RijndaelAesNi.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velunor {

namespace {

void StoreWord(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
}

}  // namespace

#if defined(__x86_64__)

#define VELUNOR_AESNI __attribute__((target("aes")))
#define VELUNOR_AESNI_INLINE __attribute__((target("aes"), always_inline)) inline

namespace {

VELUNOR_AESNI_INLINE __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

VELUNOR_AESNI_INLINE void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

VELUNOR_AESNI_INLINE __m128i RoundKey(const uint8_t* keys, int round) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(keys) + round);
}

template <int Rounds>
VELUNOR_AESNI_INLINE __m128i EncryptOne(const uint8_t* keys, __m128i x) {
    x = _mm_xor_si128(x, RoundKey(keys, 0));
#pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) x = _mm_aesenc_si128(x, RoundKey(keys, r));
    return _mm_aesenclast_si128(x, RoundKey(keys, Rounds));
}

// Width blocks decrypted side by side, then chained: block j takes ciphertext block j - 1, the
// first takes previous, and previous becomes the last ciphertext block. The chaining XORs run
// from the last block down and reread each ciphertext block just before the output that
// overwrites it in place would, so out == in needs no copy of the whole group.
template <int Rounds, int Width>
VELUNOR_AESNI_INLINE void DecryptChained(const uint8_t* keys, __m128i& previous, const uint8_t* in, uint8_t* out) {
    __m128i x[Width];
    const __m128i first = RoundKey(keys, 0);
#pragma GCC unroll 8
    for (int j = 0; j < Width; ++j) x[j] = _mm_xor_si128(Load(in + 16 * j), first);
#pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) {
        const __m128i key = RoundKey(keys, r);
#pragma GCC unroll 8
        for (int j = 0; j < Width; ++j) x[j] = _mm_aesdec_si128(x[j], key);
    }
    const __m128i last = RoundKey(keys, Rounds);
#pragma GCC unroll 8
    for (int j = 0; j < Width; ++j) x[j] = _mm_aesdeclast_si128(x[j], last);
    const __m128i next = Load(in + 16 * (Width - 1));
#pragma GCC unroll 8
    for (int j = Width - 1; j > 0; --j) Store(out + 16 * j, _mm_xor_si128(x[j], Load(in + 16 * (j - 1))));
    Store(out, _mm_xor_si128(x[0], previous));
    previous = next;
}

template <int Rounds>
VELUNOR_AESNI void CbcEncryptRounds(const uint8_t* keys, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
    __m128i state = Load(chain);
    for (size_t i = 0; i < blocks; ++i) {
        state = EncryptOne<Rounds>(keys, _mm_xor_si128(Load(in + 16 * i), state));
        Store(out + 16 * i, state);
    }
    Store(chain, state);
}

template <int Rounds>
VELUNOR_AESNI void CbcDecryptRounds(const uint8_t* keys, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
    __m128i previous = Load(chain);
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) DecryptChained<Rounds, 8>(keys, previous, in + 16 * i, out + 16 * i);
    if (i + 4 <= blocks) {
        DecryptChained<Rounds, 4>(keys, previous, in + 16 * i, out + 16 * i);
        i += 4;
    }
    if (i + 2 <= blocks) {
        DecryptChained<Rounds, 2>(keys, previous, in + 16 * i, out + 16 * i);
        i += 2;
    }
    if (i < blocks) DecryptChained<Rounds, 1>(keys, previous, in + 16 * i, out + 16 * i);
    Store(chain, previous);
}

template <int Rounds>
VELUNOR_AESNI void EncryptBlockRounds(const uint8_t* keys, const uint8_t in[16], uint8_t out[16]) {
    Store(out, EncryptOne<Rounds>(keys, Load(in)));
}

template <int Rounds>
VELUNOR_AESNI void DecryptBlockRounds(const uint8_t* keys, const uint8_t in[16], uint8_t out[16]) {
    __m128i x = _mm_xor_si128(Load(in), RoundKey(keys, 0));
#pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) x = _mm_aesdec_si128(x, RoundKey(keys, r));
    Store(out, _mm_aesdeclast_si128(x, RoundKey(keys, Rounds)));
}

VELUNOR_AESNI void InvertSchedule(uint8_t* keys, int rounds) {
    // The inverse cipher runs the rounds backwards, and its inner round keys go through
    // InvMixColumns because the decryption instruction applies InvMixColumns before adding the
    // key rather than after.
    __m128i* k = reinterpret_cast<__m128i*>(keys);
    for (int i = 0, j = rounds; i < j; ++i, --j) {
        __m128i t = _mm_load_si128(k + i);
        _mm_store_si128(k + i, _mm_load_si128(k + j));
        _mm_store_si128(k + j, t);
    }
    for (int i = 1; i < rounds; ++i) _mm_store_si128(k + i, _mm_aesimc_si128(_mm_load_si128(k + i)));
}

}  // namespace

bool AesNiAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") != 0;
    }();
    return available;
}

void AesNiSchedule(const uint32_t* encryptWords, int rounds, bool forDecryption, uint8_t* keys) {
    for (int i = 0; i < 4 * (rounds + 1); ++i) StoreWord(keys + 4 * i, encryptWords[i]);
    if (forDecryption) InvertSchedule(keys, rounds);
}

// One instance per key size keeps every round count a constant, so the rounds are unrolled.
#define VELUNOR_BY_ROUNDS(function, ...)                      \
    switch (rounds) {                                         \
        case 10: function<10>(__VA_ARGS__); break;            \
        case 12: function<12>(__VA_ARGS__); break;            \
        case 14: function<14>(__VA_ARGS__); break;            \
        default: break;                                       \
    }

void AesNiEncryptBlock(const uint8_t* keys, int rounds, const uint8_t in[16], uint8_t out[16]) {
    VELUNOR_BY_ROUNDS(EncryptBlockRounds, keys, in, out)
}

void AesNiDecryptBlock(const uint8_t* keys, int rounds, const uint8_t in[16], uint8_t out[16]) {
    VELUNOR_BY_ROUNDS(DecryptBlockRounds, keys, in, out)
}

void AesNiCbcEncrypt(const uint8_t* keys, int rounds, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                     size_t blocks) {
    VELUNOR_BY_ROUNDS(CbcEncryptRounds, keys, chain, in, out, blocks)
}

void AesNiCbcDecrypt(const uint8_t* keys, int rounds, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                     size_t blocks) {
    VELUNOR_BY_ROUNDS(CbcDecryptRounds, keys, chain, in, out, blocks)
}

#undef VELUNOR_BY_ROUNDS

#else  // no AES instructions to call on this architecture: the tables do everything

bool AesNiAvailable() { return false; }

void AesNiSchedule(const uint32_t* encryptWords, int rounds, bool, uint8_t* keys) {
    for (int i = 0; i < 4 * (rounds + 1); ++i) StoreWord(keys + 4 * i, encryptWords[i]);
}

void AesNiEncryptBlock(const uint8_t*, int, const uint8_t*, uint8_t*) {}
void AesNiDecryptBlock(const uint8_t*, int, const uint8_t*, uint8_t*) {}
void AesNiCbcEncrypt(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void AesNiCbcDecrypt(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, size_t) {}

#endif

}  // namespace velunor
