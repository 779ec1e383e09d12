/*
 * Shared helpers for the crypto tests: readable names for the Rijndael engine in parameterized
 * failures, hex conversion both ways, and seeded pseudo-random bytes.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/Rijndael.h"

namespace velunor {

// Any engine other than AesInstructions prints as "Tables".
inline const char* EngineName(RijndaelEngine engine) {
    return engine == RijndaelEngine::AesInstructions ? "AesInstructions" : "Tables";
}

// Found by argument lookup, so failures name the engine rather than dumping its bytes.
inline void PrintTo(RijndaelEngine engine, std::ostream* os) { *os << EngineName(engine); }

}  // namespace velunor

namespace velunor::test {

// Reads two digits per byte, high nibble first; an odd final digit is ignored, and empty text
// gives no bytes.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

// Lower-case, two digits per byte, high nibble first: a byte 0xA7 becomes "a7".
inline std::string ToHex(const uint8_t* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 15]);
    }
    return text;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Reproducible bytes: a failing case fails again on the next run.
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
    // std::mt19937's output sequence is fixed by the standard for a given seed, so the bytes match
    // on every platform; each byte is the low 8 bits of one 32-bit draw.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(generator());
    return bytes;
}

}  // namespace velunor::test
