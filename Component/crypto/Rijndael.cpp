// Table-driven Rijndael, for processors without AES instructions (RijndaelAesNi.cpp has the
// code for those that have them; the dispatch by engine is at the end). Each round of each
// column is four lookups and four XORs in 1 KiB tables that fold SubBytes, ShiftRows and
// MixColumns together; that is what keeps the cipher cheap enough for every packet of a transfer. The price is that the table indices are key- and
// data-dependent, so cache timing can leak key bits to code sharing the processor, and the
// tables occupy 10 KiB of read-only data.
//
// Every table is computed from GF(2^8) arithmetic by consteval functions, so there is no
// hand-typed constant to get wrong; the static_asserts pin a few entries per table.

#include "crypto/Rijndael.h"

#include <array>
#include <cstring>

#include "base/SecureFill.h"
#include "crypto/RijndaelAesNi.h"

namespace velunor {
namespace {

using Table = std::array<uint32_t, 256>;
using ByteTable = std::array<uint8_t, 256>;

// Multiplication by x modulo the field polynomial x^8 + x^4 + x^3 + x + 1.
consteval uint8_t Xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication: each set bit of b adds the current multiple of a, and a is doubled
// with Xtime. For example, Multiply(0x63, 3) = 0x63 ^ 0xC6 = 0xA5.
consteval uint8_t Multiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return product;
}

// a^254 is the multiplicative inverse of a, and maps 0 to 0 as the S-box needs.
consteval uint8_t Inverse(uint8_t a) {
    // Square-and-multiply over the exponent 254 (binary 11111110). power runs through a, a^2, a^4,
    // and so on, and result gathers a^2 through a^128: seven factors whose exponents sum to 254.
    uint8_t result = 1;
    uint8_t power = a;
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = Multiply(result, power);
        power = Multiply(power, power);
    }
    return result;
}

// Left rotation within a byte; the callers use n from 1 to 4.
consteval uint8_t RotateByte(uint8_t b, int n) { return uint8_t((b << n) | (b >> (8 - n))); }

consteval ByteTable MakeSbox() {
    ByteTable s{};
    for (int x = 0; x < 256; ++x) {
        uint8_t b = Inverse(uint8_t(x));
        // The affine step XORs the inverse with its four left rotations and 0x63. For x = 1 the
        // inverse is 1, so 0x01^0x02^0x04^0x08^0x10 = 0x1F, and 0x1F^0x63 = 0x7C, the entry
        // asserted below.
        s[x] = uint8_t(b ^ RotateByte(b, 1) ^ RotateByte(b, 2) ^ RotateByte(b, 3) ^ RotateByte(b, 4) ^ 0x63);
    }
    return s;
}

consteval ByteTable MakeInverseSbox() {
    ByteTable s = MakeSbox();
    ByteTable inverse{};
    // Each S-box output indexes back to its input, which works only because the S-box is a
    // permutation.
    for (int x = 0; x < 256; ++x) inverse[s[x]] = uint8_t(x);
    return inverse;
}

constexpr ByteTable kSbox = MakeSbox();
constexpr ByteTable kInverseSbox = MakeInverseSbox();

// b0 becomes the high byte, matching LoadWord, so row 0 of a state column always sits in bits
// 24-31.
consteval uint32_t Column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | uint32_t(b3);
}

// n == 0 is handled apart because shifting a 32-bit value by 32 is undefined, and a consteval call
// would refuse to compile it.
consteval uint32_t RotateRight(uint32_t w, int n) { return n == 0 ? w : (w >> n) | (w << (32 - n)); }

// Entry x of table k is the MixColumns column of S[x] in byte position k.
consteval Table MakeEncryptTable(int rotation) {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kSbox[x];
        // Column(2s, s, s, 3s) is MixColumns of a column holding s in row 0 and zeros elsewhere.
        // For x = 0, s = 0x63, 2s = 0xC6 and 3s = 0xA5, giving 0xC66363A5. Each further table is
        // the same word rotated right by 8 bits.
        t[x] = RotateRight(Column(Multiply(s, 2), s, s, Multiply(s, 3)), 8 * rotation);
    }
    return t;
}

consteval Table MakeDecryptTable(int rotation) {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kInverseSbox[x];
        // 14, 9, 13 and 11 form the first column of InvMixColumns, applied here to the inverse
        // S-box image instead of the forward one.
        t[x] = RotateRight(Column(Multiply(s, 14), Multiply(s, 9), Multiply(s, 13), Multiply(s, 11)), 8 * rotation);
    }
    return t;
}

consteval Table MakeSpreadTable(const ByteTable& bytes) {
    Table t{};
    // The byte is repeated in all four positions, so a final round or SubWord can mask out the row
    // it needs without shifting.
    for (int x = 0; x < 256; ++x) t[x] = Column(bytes[x], bytes[x], bytes[x], bytes[x]);
    return t;
}

consteval std::array<uint32_t, 10> MakeRoundConstants() {
    std::array<uint32_t, 10> r{};
    uint8_t c = 1;
    for (auto& word : r) {
        // The constant sits in the top byte because the key schedule XORs it into row 0. c runs
        // 01, 02, 04 up to 80, then Xtime reduces it to 1B and 36.
        word = uint32_t(c) << 24;
        c = Xtime(c);
    }
    return r;
}

constexpr Table kTe0 = MakeEncryptTable(0);
constexpr Table kTe1 = MakeEncryptTable(1);
constexpr Table kTe2 = MakeEncryptTable(2);
constexpr Table kTe3 = MakeEncryptTable(3);
constexpr Table kTe4 = MakeSpreadTable(kSbox);
constexpr Table kTd0 = MakeDecryptTable(0);
constexpr Table kTd1 = MakeDecryptTable(1);
constexpr Table kTd2 = MakeDecryptTable(2);
constexpr Table kTd3 = MakeDecryptTable(3);
constexpr Table kTd4 = MakeSpreadTable(kInverseSbox);
constexpr std::array<uint32_t, 10> kRoundConstants = MakeRoundConstants();

static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInverseSbox[0x00] == 0x52 && kInverseSbox[0x63] == 0x00 && kInverseSbox[0xFF] == 0x7D);
static_assert(kTe0[0x00] == 0xC66363A5 && kTe0[0x01] == 0xF87C7C84 && kTe0[0xFF] == 0x2C16163A);
static_assert(kTe1[0x00] == 0xA5C66363 && kTe2[0x00] == 0x63A5C663 && kTe3[0x00] == 0x6363A5C6);
static_assert(kTe4[0x00] == 0x63636363 && kTe4[0x53] == 0xEDEDEDED);
static_assert(kTd0[0x00] == 0x51F4A750 && kTd0[0x01] == 0x7E416553 && kTd0[0xFF] == 0xD0B85742);
static_assert(kTd1[0x00] == 0x5051F4A7 && kTd2[0x00] == 0xA75051F4 && kTd3[0x00] == 0xF4A75051);
static_assert(kTd4[0x00] == 0x52525252 && kTd4[0x63] == 0x00000000);
static_assert(kRoundConstants[0] == 0x01000000 && kRoundConstants[7] == 0x80000000 &&
              kRoundConstants[8] == 0x1B000000 && kRoundConstants[9] == 0x36000000);

// Big-endian load: p[0] becomes the high byte, so four consecutive block bytes fill one state
// column from row 0 down.
inline uint32_t LoadWord(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreWord(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
}

// Substitutes each byte in place: each kTe4 lookup carries the S-box byte in every position, and
// the mask keeps the one at the byte's own position. Only the key schedule uses it.
inline uint32_t SubWord(uint32_t w) {
    return (kTe4[w >> 24] & 0xFF000000) ^ (kTe4[(w >> 16) & 0xFF] & 0x00FF0000) ^
           (kTe4[(w >> 8) & 0xFF] & 0x0000FF00) ^ (kTe4[w & 0xFF] & 0x000000FF);
}

// One full round: output column c takes row r's byte from input column c + r (ShiftRows).
[[gnu::always_inline]] inline void EncryptRound(uint32_t& t0, uint32_t& t1, uint32_t& t2, uint32_t& t3, uint32_t s0,
                                                uint32_t s1, uint32_t s2, uint32_t s3, const uint32_t* rk) {
    // Each of the four table lookups adds one substituted byte's MixColumns contribution, so their
    // XOR is the full mixed column before the round key.
    t0 = kTe0[s0 >> 24] ^ kTe1[(s1 >> 16) & 0xFF] ^ kTe2[(s2 >> 8) & 0xFF] ^ kTe3[s3 & 0xFF] ^ rk[0];
    t1 = kTe0[s1 >> 24] ^ kTe1[(s2 >> 16) & 0xFF] ^ kTe2[(s3 >> 8) & 0xFF] ^ kTe3[s0 & 0xFF] ^ rk[1];
    t2 = kTe0[s2 >> 24] ^ kTe1[(s3 >> 16) & 0xFF] ^ kTe2[(s0 >> 8) & 0xFF] ^ kTe3[s1 & 0xFF] ^ rk[2];
    t3 = kTe0[s3 >> 24] ^ kTe1[(s0 >> 16) & 0xFF] ^ kTe2[(s1 >> 8) & 0xFF] ^ kTe3[s2 & 0xFF] ^ rk[3];
}

[[gnu::always_inline]] inline uint32_t EncryptFinalWord(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t rk) {
    // The last round has no MixColumns, so only the plain S-box byte for each row is kept; the
    // caller orders a, b, c, d for ShiftRows.
    return (kTe4[a >> 24] & 0xFF000000) ^ (kTe4[(b >> 16) & 0xFF] & 0x00FF0000) ^
           (kTe4[(c >> 8) & 0xFF] & 0x0000FF00) ^ (kTe4[d & 0xFF] & 0x000000FF) ^ rk;
}

// The inverse round: row r's byte comes from input column c - r.
[[gnu::always_inline]] inline void DecryptRound(uint32_t& t0, uint32_t& t1, uint32_t& t2, uint32_t& t3, uint32_t s0,
                                                uint32_t s1, uint32_t s2, uint32_t s3, const uint32_t* rk) {
    t0 = kTd0[s0 >> 24] ^ kTd1[(s3 >> 16) & 0xFF] ^ kTd2[(s2 >> 8) & 0xFF] ^ kTd3[s1 & 0xFF] ^ rk[0];
    t1 = kTd0[s1 >> 24] ^ kTd1[(s0 >> 16) & 0xFF] ^ kTd2[(s3 >> 8) & 0xFF] ^ kTd3[s2 & 0xFF] ^ rk[1];
    t2 = kTd0[s2 >> 24] ^ kTd1[(s1 >> 16) & 0xFF] ^ kTd2[(s0 >> 8) & 0xFF] ^ kTd3[s3 & 0xFF] ^ rk[2];
    t3 = kTd0[s3 >> 24] ^ kTd1[(s2 >> 16) & 0xFF] ^ kTd2[(s1 >> 8) & 0xFF] ^ kTd3[s0 & 0xFF] ^ rk[3];
}

[[gnu::always_inline]] inline uint32_t DecryptFinalWord(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t rk) {
    // The same as the encryption final word with the inverse S-box; the caller orders the words
    // for InvShiftRows.
    return (kTd4[a >> 24] & 0xFF000000) ^ (kTd4[(b >> 16) & 0xFF] & 0x00FF0000) ^
           (kTd4[(c >> 8) & 0xFF] & 0x0000FF00) ^ (kTd4[d & 0xFF] & 0x000000FF) ^ rk;
}

// Any other size gives 0, which the key expansion and inversion treat as a refusal.
int RoundsForKeyBits(int keyBits) {
    switch (keyBits) {
        case 128: return 10;
        case 192: return 12;
        case 256: return 14;
        default: return 0;
    }
}

void TableEncryptBlock(const RijndaelContext* context, const uint8_t in[16], uint8_t out[16]) {
    // The nine full rounds below run for every key size, since 10 is the fewest rounds any key
    // has; rk moves four words per round.
    const uint32_t* rk = context->encryptKeys;
    uint32_t s0 = LoadWord(in) ^ rk[0];
    uint32_t s1 = LoadWord(in + 4) ^ rk[1];
    uint32_t s2 = LoadWord(in + 8) ^ rk[2];
    uint32_t s3 = LoadWord(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    // The state ping-pongs between s and t so no copies are needed. After 9, 11 or 13 full rounds
    // it always ends in t, ready for the final round.
    EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
    EncryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 8);
    EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 12);
    EncryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 16);
    EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 20);
    EncryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 24);
    EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 28);
    EncryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 32);
    EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 36);
    if (context->rounds > 10) {
        EncryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 40);
        EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 44);
        // Advancing rk by 8 lets offsets 40 and 44 serve the next pair of rounds. The final rk +=
        // 40 then lands on word 4 * rounds: 40, 48 or 56.
        rk += 8;
        if (context->rounds > 12) {
            EncryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 40);
            EncryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 44);
            rk += 8;
        }
    }
    rk += 40;
    // Output column c takes row r from t(c + r); column 0 reads t0, t1, t2, t3 down its rows.
    StoreWord(out, EncryptFinalWord(t0, t1, t2, t3, rk[0]));
    StoreWord(out + 4, EncryptFinalWord(t1, t2, t3, t0, rk[1]));
    StoreWord(out + 8, EncryptFinalWord(t2, t3, t0, t1, rk[2]));
    StoreWord(out + 12, EncryptFinalWord(t3, t0, t1, t2, rk[3]));
}

void TableDecryptBlock(const RijndaelContext* context, const uint8_t in[16], uint8_t out[16]) {
    // decryptKeys holds the schedule reversed, with InvMixColumns already applied, so decryption
    // runs the same round shape as encryption.
    const uint32_t* rk = context->decryptKeys;
    uint32_t s0 = LoadWord(in) ^ rk[0];
    uint32_t s1 = LoadWord(in + 4) ^ rk[1];
    uint32_t s2 = LoadWord(in + 8) ^ rk[2];
    uint32_t s3 = LoadWord(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
    DecryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 8);
    DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 12);
    DecryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 16);
    DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 20);
    DecryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 24);
    DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 28);
    DecryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 32);
    DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 36);
    if (context->rounds > 10) {
        DecryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 40);
        DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 44);
        rk += 8;
        if (context->rounds > 12) {
            DecryptRound(s0, s1, s2, s3, t0, t1, t2, t3, rk + 40);
            DecryptRound(t0, t1, t2, t3, s0, s1, s2, s3, rk + 44);
            rk += 8;
        }
    }
    rk += 40;
    // Output column c takes row r from t(c - r), so column 0 reads t0, t3, t2, t1.
    StoreWord(out, DecryptFinalWord(t0, t3, t2, t1, rk[0]));
    StoreWord(out + 4, DecryptFinalWord(t1, t0, t3, t2, rk[1]));
    StoreWord(out + 8, DecryptFinalWord(t2, t1, t0, t3, rk[2]));
    StoreWord(out + 12, DecryptFinalWord(t3, t2, t1, t0, rk[3]));
}

void TableCbcEncrypt(const RijndaelContext* context, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                     size_t blocks) {
    // previous starts at the caller's chain and then points at each ciphertext block just written,
    // so the next block chains from out even when out is in.
    const uint8_t* previous = chain;
    uint8_t scratch[16];
    for (size_t offset = 0; offset < 16 * blocks; offset += 16) {
        // XORing into scratch leaves in untouched and lets the block cipher write straight to out.
        for (int i = 0; i < 16; ++i) scratch[i] = uint8_t(in[offset + i] ^ previous[i]);
        TableEncryptBlock(context, scratch, out + offset);
        previous = out + offset;
    }
    // chain ends as the last ciphertext block so a later call continues the same chain. scratch
    // holds plaintext XOR chain, so it is wiped.
    std::memcpy(chain, previous, 16);
    SecureFill(scratch, sizeof(scratch), 0);
}

void TableCbcDecrypt(const RijndaelContext* context, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                     size_t blocks) {
    // Walking from the last block back keeps every ciphertext block that a later block needs
    // unwritten-over when out and in are the same buffer.
    uint8_t lastInput[16];
    // blocks must be at least 1, which the public CBC entry points ensure. The last input block is
    // saved because with out == in it is overwritten first, yet it becomes the next chaining
    // value.
    std::memcpy(lastInput, in + 16 * (blocks - 1), 16);
    uint8_t plain[16];
    for (size_t offset = 16 * blocks; offset != 0;) {
        offset -= 16;
        TableDecryptBlock(context, in + offset, plain);
        // The first block chains from the caller's chain value, and every other block from the
        // ciphertext before it. That ciphertext is still intact because lower offsets are written
        // later.
        const uint8_t* previous = offset == 0 ? chain : in + offset - 16;
        for (int i = 0; i < 16; ++i) out[offset + i] = uint8_t(plain[i] ^ previous[i]);
    }
    std::memcpy(chain, lastInput, 16);
    // plain held decrypted data, so it is cleared before returning.
    SecureFill(plain, sizeof(plain), 0);
}

// The engine is fixed when the key is set, not checked again per block.
bool UsesInstructions(const RijndaelContext* context) { return context->engine == RijndaelEngine::AesInstructions; }

}  // namespace

// For a 128-bit key, keyWords is 4 and 44 words are made; word 4 is word 0 ^ SubWord(RotWord(word
// 3)) ^ 0x01000000. Nothing is written when the size is refused or the key is null.
int RijndaelExpandKey(uint32_t roundKeys[RijndaelContext::MaxRoundKeyWords], const uint8_t* key, int keyBits) {
    int rounds = RoundsForKeyBits(keyBits);
    if (rounds == 0 || key == nullptr) return 0;
    int keyWords = keyBits / 32;
    int totalWords = 4 * (rounds + 1);
    // The first keyWords words are the key itself, loaded big-endian like the state.
    for (int i = 0; i < keyWords; ++i) roundKeys[i] = LoadWord(key + 4 * i);
    for (int i = keyWords; i < totalWords; ++i) {
        uint32_t temp = roundKeys[i - 1];
        // The rotate is RotWord. i / keyWords - 1 tops out at 9 for 128-bit keys (i = 40), 7 for
        // 192 (i = 48) and 6 for 256 (i = 56), so ten constants suffice.
        if (i % keyWords == 0)
            temp = SubWord((temp << 8) | (temp >> 24)) ^ kRoundConstants[i / keyWords - 1];
        else if (keyWords > 6 && i % keyWords == 4)
            temp = SubWord(temp);
        // 256-bit keys (keyWords 8, 60 words) add an extra SubWord at i % 8 == 4 in the branch
        // above.
        roundKeys[i] = roundKeys[i - keyWords] ^ temp;
    }
    return rounds;
}

int RijndaelInvertKey(uint32_t roundKeys[RijndaelContext::MaxRoundKeyWords], const uint8_t* key, int keyBits,
                      int rounds) {
    // Passing the rounds of a schedule already in roundKeys skips expansion; 0 asks for the key to
    // be expanded here first.
    if (rounds == 0) rounds = RijndaelExpandKey(roundKeys, key, keyBits);
    // This also rejects a failed expansion, which returns 0.
    if (rounds != 10 && rounds != 12 && rounds != 14) return 0;
    // Swaps four-word group i with group j, moving toward the middle. For 10 rounds, 0 swaps with
    // 40, 4 with 36, and so on; group 20 stays put.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            uint32_t temp = roundKeys[i + k];
            roundKeys[i + k] = roundKeys[j + k];
            roundKeys[j + k] = temp;
        }
    }
    // The decryption tables are InvMixColumns after the inverse S-box; feeding them S-box images
    // cancels the substitution and leaves InvMixColumns of the round key word.
    for (int i = 4; i < 4 * rounds; ++i) {
        uint32_t w = roundKeys[i];
        roundKeys[i] = kTd0[kSbox[w >> 24]] ^ kTd1[kSbox[(w >> 16) & 0xFF]] ^ kTd2[kSbox[(w >> 8) & 0xFF]] ^
                       kTd3[kSbox[w & 0xFF]];
    }
    return rounds;
}

bool RijndaelEngineAvailable(RijndaelEngine engine) {
    // The tables work on any processor; the instructions count only when the processor reports
    // them.
    return engine == RijndaelEngine::Tables || (engine == RijndaelEngine::AesInstructions && AesNiAvailable());
}

RijndaelEngine RijndaelPreferredEngine() {
    return AesNiAvailable() ? RijndaelEngine::AesInstructions : RijndaelEngine::Tables;
}

void RijndaelSetKey(RijndaelContext* context, const uint8_t* key, int keyBits, bool forEncryption) {
    // The preferred engine is looked up again each time a key is set.
    RijndaelSetKeyFor(RijndaelPreferredEngine(), context, key, keyBits, forEncryption);
}

void RijndaelSetKeyFor(RijndaelEngine engine, RijndaelContext* context, const uint8_t* key, int keyBits,
                       bool forEncryption) {
    // rounds is 0 for an unsupported size or a null key.
    context->rounds = RijndaelExpandKey(context->encryptKeys, key, keyBits);
    context->decrypt = forEncryption ? 0 : 1;
    if (forEncryption) {
        // A context set for encryption keeps no decryption schedule from an earlier key.
        std::memset(context->decryptKeys, 0, sizeof(context->decryptKeys));
    } else {
        std::memcpy(context->decryptKeys, context->encryptKeys, sizeof(context->decryptKeys));
        // The copy already holds the expanded schedule, so passing rounds inverts it without
        // expanding the key again.
        if (context->rounds != 0) RijndaelInvertKey(context->decryptKeys, key, keyBits, context->rounds);
    }
    // Without a key the instructions have nothing to run, and the tables keep the old behaviour.
    if (engine == RijndaelEngine::AesInstructions && context->rounds != 0 && AesNiAvailable()) {
        context->engine = RijndaelEngine::AesInstructions;
        // The instruction schedule is built from the encryption schedule, with !forEncryption
        // selecting the direction.
        AesNiSchedule(context->encryptKeys, context->rounds, !forEncryption, context->instructionKeys);
    } else {
        context->engine = RijndaelEngine::Tables;
        // The instruction schedule is wiped so a previous key's copy does not linger once the
        // tables are in use.
        SecureFill(context->instructionKeys, sizeof(context->instructionKeys), 0);
    }
}

void RijndaelEncryptBlock(const RijndaelContext* context, const uint8_t in[16], uint8_t out[16]) {
    // Each call takes the engine recorded in the context by RijndaelSetKeyFor.
    if (UsesInstructions(context))
        AesNiEncryptBlock(context->instructionKeys, context->rounds, in, out);
    else
        TableEncryptBlock(context, in, out);
}

void RijndaelDecryptBlock(const RijndaelContext* context, const uint8_t in[16], uint8_t out[16]) {
    if (UsesInstructions(context))
        AesNiDecryptBlock(context->instructionKeys, context->rounds, in, out);
    else
        TableDecryptBlock(context, in, out);
}

void RijndaelCbcEncrypt(const RijndaelContext* context, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                        size_t blocks) {
    // Zero blocks return here, which the table decryption relies on, since it reads block blocks -
    // 1.
    if (blocks == 0) return;
    if (UsesInstructions(context))
        AesNiCbcEncrypt(context->instructionKeys, context->rounds, chain, in, out, blocks);
    else
        TableCbcEncrypt(context, chain, in, out, blocks);
}

void RijndaelCbcDecrypt(const RijndaelContext* context, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                        size_t blocks) {
    // This guard keeps blocks - 1 from wrapping around in TableCbcDecrypt.
    if (blocks == 0) return;
    if (UsesInstructions(context))
        AesNiCbcDecrypt(context->instructionKeys, context->rounds, chain, in, out, blocks);
    else
        TableCbcDecrypt(context, chain, in, out, blocks);
}

}  // namespace velunor
