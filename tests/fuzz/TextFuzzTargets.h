#pragma once

// Text the component takes from hosts and servers: VariantChangeType over any text and any
// number, and the UTF-8 / UTF-16 conversions over any bytes. Beyond staying inside their
// buffers, the conversions must keep what is valid and mend only what is not.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Ole.h"
#include "platform/TextCodec.h"
#include "velunor/sftp.h"

namespace velunor::fuzz {

inline constexpr uint16_t kVariantTypes[] = {VT_EMPTY, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4, VT_UI4,
                                             VT_INT,   VT_UINT, VT_R4, VT_I8, VT_UI8, VT_R8,  VT_DATE, VT_BSTR};
inline constexpr size_t kVariantTypeCount = sizeof kVariantTypes / sizeof kVariantTypes[0];

// Whatever a host passes where a number is due (a port, a size, a mode) goes through
// VariantChangeType to VT_I4. The first byte picks the source: text as UTF-8, text as raw UTF-16
// units, or a value of any type made of the input's bytes. Those bytes read as an OLE date also
// go to a SYSTEMTIME, back to a date and to a SYSTEMTIME again, which must name the same moment.
// Returns the HRESULT of the conversion.
inline HRESULT VariantTextFuzzOne(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int source = data[0] % 3;
    const uint16_t vt = kVariantTypes[(data[0] / 3) % kVariantTypeCount];
    ++data;
    --size;
    VARIANT src, dst, back;
    VariantInit(&src);
    VariantInit(&dst);
    VariantInit(&back);
    if (source == 0) {
        src = platform::BstrVariant(
            platform::AllocBstrFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size)));
    } else if (source == 1) {
        std::u16string units(size / 2, u'\0');
        std::memcpy(units.data(), data, units.size() * 2);
        src = platform::BstrVariant(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(units.data()),
                                                      uint32_t(units.size())));
    } else if (vt == VT_BSTR) {
        src = platform::BstrVariant(platform::AllocBstrFromUtf8(std::to_string(size)));
    } else {
        src.vt = vt;
        std::memcpy(&src.u, data, std::min(size, sizeof src.u));
    }
    const HRESULT hr = VariantChangeType(&dst, &src, 0, VT_I4);
    if (hr == S_OK) {
        // The number read, written out again, reads back the same.
        back = platform::BstrVariant(platform::AllocBstrFromUtf8(std::to_string(dst.u.lVal)));
        VARIANT again;
        VariantInit(&again);
        if (dst.vt != VT_I4 || VariantChangeType(&again, &back, 0, VT_I4) != S_OK || again.u.lVal != dst.u.lVal)
            __builtin_trap();
    }
    if (size >= sizeof(double)) {
        double date;
        std::memcpy(&date, data, sizeof date);
        // Between -1 and 0 a date names the same moment as its absolute value, so the moment is
        // compared, not the number.
        SYSTEMTIME t{}, t2{};
        double again = 0;
        if (VariantTimeToSystemTime(date, &t) &&
            (!SystemTimeToVariantTime(&t, &again) || !VariantTimeToSystemTime(again, &t2) ||
             std::memcmp(&t, &t2, sizeof t) != 0))
            __builtin_trap();
    }
    VariantClear(&back);
    VariantClear(&dst);
    VariantClear(&src);
    return hr;
}

// A strict reading of UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = uint8_t(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (n == 9 || i + n >= s.size()) return false;
        uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k <= n; ++k) {
            const auto d = uint8_t(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The input read both as UTF-8 and as UTF-16 units.
inline void TextCodecFuzzOne(const uint8_t* data, size_t size) {
    const std::string_view narrow(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = platform::Utf8ToUtf16(narrow);
    const std::string again = platform::Utf16ToUtf8(wide);
    // Valid text comes back as it was; anything else becomes valid text that then stays put.
    if (IsValidUtf8(narrow) && again != narrow) __builtin_trap();
    if (!IsValidUtf8(again) || platform::Utf16ToUtf8(platform::Utf8ToUtf16(again)) != again) __builtin_trap();

    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    const std::u16string round = platform::Utf8ToUtf16(platform::Utf16ToUtf8(units));
    // Pairs stay pairs; each unpaired surrogate becomes one U+FFFD.
    std::u16string expected = units;
    for (size_t i = 0; i < expected.size(); ++i) {
        const char16_t u = expected[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < expected.size() && expected[i + 1] >= 0xDC00 &&
            expected[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            expected[i] = 0xFFFD;
        }
    }
    if (round != expected) __builtin_trap();
}

}  // namespace velunor::fuzz
