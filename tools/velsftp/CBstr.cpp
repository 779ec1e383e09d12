/*
 * Converts UTF-8 text to UTF-16 and keeps it as a BSTR from SysAllocStringLen, which the
 * destructor frees; a failed allocation throws std::bad_alloc. Malformed input never throws: each
 * byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the next byte.
 */
#include "CBstr.h"

#include <new>

namespace velsftp {

CBstr::CBstr(std::string_view s) {
    std::u16string w;
    w.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t cp = 0xFFFD;
        if (n == 1) {
            cp = b;
        } else if (n != 0 && i + n <= s.size()) {
            uint32_t v = b & (0x7Fu >> n);
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                auto c = static_cast<unsigned char>(s[i + k]);
                ok = ok && (c & 0xC0) == 0x80;
                v = (v << 6) | (c & 0x3F);
            }
            static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            // Overlong forms, values past U+10FFFF and surrogates are rejected. For example, C0 80
            // decodes to 0, which is below 0x80, so only C0 is replaced and the 80 then gets its
            // own U+FFFD.
            if (ok && v >= kLeast[n] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) cp = v;
            else n = 1;
        } else {
            n = 1;  // a bad lead byte, or a sequence cut off by the end, stands for one U+FFFD
        }
        i += n;
        // U+1F600 becomes 0xF600 after the subtraction, giving the pair D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            w.push_back(char16_t(0xD800 + (cp >> 10)));
            w.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            w.push_back(char16_t(cp));
        }
    }
    text = SysAllocStringLen(w.data(), uint32_t(w.size()));
    if (text == nullptr) throw std::bad_alloc();
}

}  // namespace velsftp
