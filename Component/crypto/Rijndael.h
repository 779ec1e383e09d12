#pragma once

#include <cstddef>
#include <cstdint>

namespace velunor {

// What runs the rounds: the portable tables, or the processor's AES instructions on x86-64
// processors that have them. Both give the same bytes; the instructions are several times faster
// and make no key- or data-dependent memory accesses.
enum class RijndaelEngine : int { Tables = 0, AesInstructions = 1 };

// Whether this processor can run the engine; the tables always can.
bool RijndaelEngineAvailable(RijndaelEngine engine);
// The fastest engine this processor has: the one RijndaelSetKey keys contexts for.
RijndaelEngine RijndaelPreferredEngine();

// The key schedule of one direction of the 128-bit-block cipher under every "aes" and
// "rijndael" SSH name. Only the words of 4 x (rounds + 1) are used; rounds is 0 after a key
// length other than 128, 192 or 256 bits.
struct RijndaelContext {
    static constexpr int MaxRoundKeyWords = 60;

    int decrypt = 0;
    int rounds = 0;
    uint32_t encryptKeys[MaxRoundKeyWords] = {};
    // The equivalent inverse cipher's schedule; all zero in an encryption context.
    uint32_t decryptKeys[MaxRoundKeyWords] = {};
    // The engine the context was keyed for, and the schedule in the form the AES instructions
    // take (each round key's 16 bytes in block order: the encryption keys in an encryption
    // context, the inverse cipher's in a decryption context). All zero with the tables.
    RijndaelEngine engine = RijndaelEngine::Tables;
    alignas(16) uint8_t instructionKeys[4 * MaxRoundKeyWords] = {};
};

// Fills roundKeys from keyBits / 8 key bytes; 10, 12 or 14 rounds, or 0 for another key size.
int RijndaelExpandKey(uint32_t roundKeys[RijndaelContext::MaxRoundKeyWords], const uint8_t* key, int keyBits);
// Turns an encryption schedule into the decryption one in place. With rounds 0 the encryption
// schedule is first expanded from the key.
int RijndaelInvertKey(uint32_t roundKeys[RijndaelContext::MaxRoundKeyWords], const uint8_t* key, int keyBits,
                      int rounds);
// Keys the context for the preferred engine.
void RijndaelSetKey(RijndaelContext* context, const uint8_t* key, int keyBits, bool forEncryption);
// Keys the context for the given engine; one this processor lacks gives the tables instead.
void RijndaelSetKeyFor(RijndaelEngine engine, RijndaelContext* context, const uint8_t* key, int keyBits,
                       bool forEncryption);
// One 16-byte block with the context's engine; in and out may be the same bytes.
void RijndaelEncryptBlock(const RijndaelContext* context, const uint8_t in[16], uint8_t out[16]);
void RijndaelDecryptBlock(const RijndaelContext* context, const uint8_t in[16], uint8_t out[16]);

// CBC over whole blocks with the context's engine. chain holds the chaining value (the previous
// ciphertext block) on entry and the last ciphertext block on return; in and out may be the same
// bytes, but must not overlap otherwise.
void RijndaelCbcEncrypt(const RijndaelContext* context, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                        size_t blocks);
void RijndaelCbcDecrypt(const RijndaelContext* context, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                        size_t blocks);

}  // namespace velunor
