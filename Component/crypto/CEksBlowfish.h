#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velunor {

// Blowfish with the key schedule opened up, as the bcrypt key derivation needs it: the state
// starts from the hexadecimal digits of pi and is then mixed with key and salt bytes any number
// of times. The library's Blowfish takes one key once and hides its state, so it cannot serve.
// The state is wiped when the object goes.
class CEksBlowfish {
public:
    static constexpr size_t Rounds = 16;
    static constexpr size_t PWords = Rounds + 2;
    static constexpr size_t SWords = 4 * 256;

    // The initial state: P and the four S-boxes.
    CEksBlowfish();
    ~CEksBlowfish();
    CEksBlowfish(const CEksBlowfish&) = delete;
    CEksBlowfish& operator=(const CEksBlowfish&) = delete;

    // The plain key schedule: P mixed with the key, then P and S replaced by the encryptions of
    // a running zero block. key must not be empty; it repeats as needed.
    void Expand0State(std::span<const uint8_t> key);
    // The same with salt words folded into the running block before each encryption.
    void ExpandState(std::span<const uint8_t> salt, std::span<const uint8_t> key);
    // Encrypts one 64-bit block given as two big-endian halves.
    void Encipher(uint32_t& left, uint32_t& right) const;

    // The 18 + 1024 words of pi's fraction in hexadecimal, from the first digit after the point.
    static const std::array<uint32_t, PWords + SWords>& PiWords();

private:
    uint32_t F(uint32_t x) const;
    void Refill(std::span<const uint8_t> salt, bool useSalt);

    std::array<uint32_t, PWords> p;
    std::array<uint32_t, SWords> s;
};

}  // namespace velunor
