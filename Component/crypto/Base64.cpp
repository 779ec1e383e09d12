#include "crypto/Base64.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/SecureFill.h"

namespace velunor {
namespace {

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int Base64Decode(const char* text, uint8_t* out, size_t outSize) {
    if (text == nullptr) return -1;
    size_t produced = 0;  // complete bytes so far
    int state = 0;        // data characters in the open group
    const char* p = text;
    // While a group is open the decoder writes ahead into the next byte, so the room it needs
    // is checked before each character.
    auto room = [&](size_t bytes) { return out == nullptr || produced + bytes <= outSize; };
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (IsSpace(c)) continue;
        if (c == '=') break;
        int v = ValueOf(c);
        if (v < 0) return -1;
        switch (state) {
            case 0:
                if (!room(1)) return -1;
                if (out) out[produced] = uint8_t(v << 2);
                state = 1;
                break;
            case 1:
                if (!room(2)) return -1;
                if (out) {
                    out[produced] |= uint8_t(v >> 4);
                    out[produced + 1] = uint8_t((v & 0x0F) << 4);
                }
                ++produced;
                state = 2;
                break;
            case 2:
                if (!room(2)) return -1;
                if (out) {
                    out[produced] |= uint8_t(v >> 2);
                    out[produced + 1] = uint8_t((v & 0x03) << 6);
                }
                ++produced;
                state = 3;
                break;
            default:
                if (!room(1)) return -1;
                if (out) out[produced] |= uint8_t(v);
                ++produced;
                state = 0;
                break;
        }
        if (produced > size_t(INT32_MAX) - 3) return -1;
    }
    if (*p != '=') {
        // The text ended without a pad: only whole groups may end it.
        return state == 0 ? int(produced) : -1;
    }
    switch (state) {
        case 0:
        case 1:
            return -1;
        case 2:
            // Two data characters: a second "=" must follow, blanks allowed before it.
            for (++p; *p != '\0' && IsSpace(*p); ++p) {
            }
            if (*p != '=') return -1;
            [[fallthrough]];
        default:
            for (++p; *p != '\0'; ++p)
                if (!IsSpace(*p)) return -1;
            // Bits past the last byte must be zero, or the text is not the encoding of its bytes.
            if (out != nullptr && produced < outSize && out[produced] != 0) return -1;
            return int(produced);
    }
}

int Base64DecodeField(const char* line, uint8_t* out, size_t outSize) {
    if (line == nullptr) return -1;
    while (*line == ' ' || *line == '\t') ++line;
    size_t length = std::strcspn(line, " \t");
    std::string token(line, length);
    int result = Base64Decode(token.c_str(), out, outSize);
    SecureFill(token.data(), token.size(), 0);
    return result;
}

}  // namespace velunor
