#pragma once

#include <cstddef>
#include <cstdint>

namespace velunor {

// The Rijndael rounds on the processor's AES instructions (x86-64). Everything but
// AesNiAvailable and AesNiSchedule for encryption may run only where AesNiAvailable() is true.
// keys is a schedule made by AesNiSchedule: 16 x (rounds + 1) bytes, 16-byte aligned; rounds is
// 10, 12 or 14.

bool AesNiAvailable();

// From the big-endian encryption words of the key expansion: the encryption schedule, or with
// forDecryption the equivalent inverse cipher's (the rounds reversed and the inner ones put
// through InvMixColumns).
void AesNiSchedule(const uint32_t* encryptWords, int rounds, bool forDecryption, uint8_t* keys);

void AesNiEncryptBlock(const uint8_t* keys, int rounds, const uint8_t in[16], uint8_t out[16]);
void AesNiDecryptBlock(const uint8_t* keys, int rounds, const uint8_t in[16], uint8_t out[16]);

// CBC over whole blocks; chain is the chaining value in and the last ciphertext block out. in and
// out may be the same bytes.
void AesNiCbcEncrypt(const uint8_t* keys, int rounds, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                     size_t blocks);
void AesNiCbcDecrypt(const uint8_t* keys, int rounds, uint8_t chain[16], const uint8_t* in, uint8_t* out,
                     size_t blocks);

}  // namespace velunor
