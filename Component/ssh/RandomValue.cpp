#include "ssh/RandomValue.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "base/SecureFill.h"

namespace velunor {

int RandomValue() {
    uint8_t b[2];
    if (RAND_bytes(b, sizeof(b)) != 1) return -1;
    int v = ((b[0] << 8) | b[1]) & 0x7FFF;
    SecureFill(b, sizeof(b), 0);
    return v;
}

bool RandomFill(std::span<uint8_t> bytes) {
    // RAND_bytes takes an int count; draw in pieces so a large span cannot be cut short.
    while (!bytes.empty()) {
        size_t n = bytes.size() < size_t(INT_MAX) ? bytes.size() : size_t(INT_MAX);
        if (RAND_bytes(bytes.data(), int(n)) != 1) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

namespace {

struct PaddingStock {
    static constexpr size_t Size = 4096;
    uint8_t bytes[Size];
    size_t used = Size;
    ~PaddingStock() { SecureFill(bytes, sizeof bytes, 0); }
};

}  // namespace

bool PaddingFill(std::span<uint8_t> out) {
    thread_local PaddingStock stock;
    if (out.size() > PaddingStock::Size) return RandomFill(out);
    if (PaddingStock::Size - stock.used < out.size()) {
        if (RAND_bytes(stock.bytes, int(PaddingStock::Size)) != 1) return false;
        stock.used = 0;
    }
    std::memcpy(out.data(), stock.bytes + stock.used, out.size());
    // Handed out once: what was used is cleared.
    SecureFill(stock.bytes + stock.used, out.size(), 0);
    stock.used += out.size();
    return true;
}

}  // namespace velunor
