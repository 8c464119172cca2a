// The byte and text codecs every layer shares: upper-case hexadecimal by the
// system's digit rule, strict hexadecimal for stored values, the text of a GUID, the
// one strict UTF-8 decoder and its UTF-16 counterpart, and the conversions between
// UTF-8 and UTF-16 (the platform's WCHAR). GBK is in base/gbk.h; the codecs that need
// the crypto library (base64) build on these in core/codecs.h.
//
// Byte strings are held in std::string (zero bytes allowed inside). Every function
// returns a new owned value and keeps nothing between calls, so all of them are safe
// on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secure_buffer.h"

namespace velmora {

/// The value of one hexadecimal digit 0-9, a-f, A-F; -1 for any other character.
constexpr int hex_digit_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

/// Two upper-case hexadecimal digits per byte, high four bits first.
std::string hex_encode(std::string_view bytes);

/// hex_encode into memory that is wiped when released.
secure_string hex_encode_secret(std::string_view bytes);

/// The same with lower-case digits, for the file names and state files of the
/// stand-in programs, which use that form on disk.
std::string hex_encode_lower(std::string_view bytes);

/// A GUID's 16 bytes in the order its text shows them (Data1 to Data3 big-endian).
using guid_bytes = std::array<uint8_t, 16>;

enum class guid_form { bare, braced };

/// A GUID as Windows writes one: upper-case hexadecimal in groups 8-4-4-4-12,
/// "{...}" around them in the braced form.
std::string guid_text(const guid_bytes& bytes, guid_form form);

/// Strict decoding of stored or configured hexadecimal: an even number of digits
/// 0-9, a-f, A-F and nothing else. False (and `out` untouched) otherwise.
bool hex_decode_strict(std::string_view text, std::string& out);

/// Writes the digits of `length` bytes into `out` (2 * length + 1 bytes) and ends
/// them with a zero byte.
void hex_encode_raw(const uint8_t* bytes, std::size_t length, char* out);

/// Decodes pairs of characters without validation: the value of a character c (in
/// 8-bit arithmetic) is 0 for the zero byte, c - 0x30 below 0x41, c - 0x37 from 0x41
/// to 0x60, c - 0x57 from 0x61 up; a byte is (first * 16 + second) mod 256. An odd
/// last character pairs with a zero (ABC gives 0xAB 0xC0). (length + 1) / 2 bytes.
std::string hex_decode(std::string_view text);

/// hex_decode into memory that is wiped when released (keys given as hex).
secure_bytes hex_decode_secret(std::string_view text);

/// hex_decode of `length` characters of `text` into `out` ((length + 1) / 2 bytes).
/// An odd last character pairs with a zero; nothing beyond `length` is read.
void hex_decode_raw(const char* text, std::size_t length, uint8_t* out);

/// The one strict UTF-8 decoder: reads the code point that starts at `pos` of
/// `text` into `code_point` and moves `pos` past it. False, with `pos` and
/// `code_point` untouched, for an overlong form, a surrogate, a code point above
/// U+10FFFF, a stray continuation byte or a sequence cut short (Unicode Table 3-7).
bool utf8_next(std::string_view text, std::size_t& pos, char32_t& code_point);

/// Where utf8_next fails at `pos`: the length of the maximal subpart there (the lead
/// and the bytes after it that could still have continued it; at least 1), which
/// Unicode's U+FFFD substitution replaces by one character. 0 at the end.
std::size_t utf8_maximal_subpart(std::string_view text, std::size_t pos);

/// True when `bytes` are well-formed UTF-8 as utf8_next reads it. The empty string
/// is UTF-8.
bool is_utf8(std::string_view bytes);

/// Appends `code_point` (at most U+10FFFF, not a surrogate) to `out` as UTF-16.
template <class U16String>
void append_utf16(char32_t code_point, U16String& out) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
    } else {
        code_point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    }
}

/// Strict UTF-8 to UTF-16 into any char16_t string (a wiped one for PIN text):
/// false, with `out` untouched, when `text` is not well-formed UTF-8. What was
/// decoded before a failure, and what `out` held before, is wiped.
template <class U16String>
bool utf8_to_utf16_strict(std::string_view text, U16String& out) {
    U16String decoded;
    decoded.reserve(text.size());
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < text.size()) {
        if (!utf8_next(text, pos, cp)) {
            wipe_string(decoded);  // it may hold the start of a PIN
            return false;
        }
        append_utf16(cp, decoded);
    }
    out.swap(decoded);
    wipe_string(decoded);  // what `out` held before
    return true;
}

/// UTF-8 to UTF-16 for text that must be shown or passed on whatever it holds
/// (labels, names, messages): what utf8_next refuses becomes U+FFFD, one for each
/// maximal subpart, and the conversion goes on. Paths and other names that select
/// something use utf8_to_utf16_strict, since a replaced byte would name another
/// thing.
std::u16string utf8_to_utf16(std::string_view text);

/// The one UTF-16 decoder: reads the code point at `pos` of `text` (one unit, or a
/// high and a low surrogate together) into `code_point` and moves `pos` past it.
/// False, with `pos` and `code_point` untouched, at the end and at a lone surrogate
/// (a high one whose next unit is no low one, or a low one alone): what that unit
/// becomes is the caller's choice, and the unit after it is a character of its own.
bool utf16_next(std::u16string_view text, std::size_t& pos, char32_t& code_point);

/// UTF-16 to UTF-8; unpaired surrogates are skipped, and only they.
std::string utf16_to_utf8(std::u16string_view text);

/// Appends the UTF-8 form of one code point (at most U+10FFFF, no surrogate).
void append_utf8(char32_t cp, std::string& out);

}  // namespace velmora
