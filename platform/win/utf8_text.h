// The tree's one strict UTF-8 reader, at the lowest layer so that the platform
// stand-ins (the PIN dialog's answer) and the core (is_utf8) read text by the same
// rule: the well-formed sequences of the Unicode standard (table 3-7) and nothing
// else: no overlong form (C0 80 is not U+0000), no surrogate, nothing above U+10FFFF,
// no sequence cut short.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::win {

// Calls `emit(code_point)` for each character of `bytes`, in order. False at the first
// ill-formed sequence (the characters before it have been emitted); true when all of
// `bytes` is UTF-8 (the empty text is).
template <class Emit>
bool for_each_utf8_code_point(std::string_view bytes, Emit&& emit) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            emit(static_cast<char32_t>(c));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        char32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
            if (c == 0xE0) low = 0xA0;   // overlong below U+0800
            if (c == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
            if (c == 0xF0) low = 0x90;   // overlong below U+10000
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;  // a continuation byte, C0, C1 or F5..FF as a lead
        }
        if (n - i < length) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        emit(cp);
        i += length;
    }
    return true;
}

// Appends `bytes` as UTF-16 to `out` (any string of char16_t, a wiped one included).
// False for text that is not UTF-8; `out` is then as it was.
template <class U16String>
bool append_utf8_as_utf16(std::string_view bytes, U16String& out) {
    const std::size_t before = out.size();
    const bool ok = for_each_utf8_code_point(bytes, [&out](char32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    });
    if (!ok) {
        // What was appended may be part of a secret: overwrite it before dropping it.
        for (std::size_t i = before; i < out.size(); ++i) out[i] = 0;
        out.resize(before);
    }
    return ok;
}

}  // namespace velmora::win
