// Text and binary codecs shared by both deliverables: base64 without line breaks
// (through the crypto library's base64 filter), upper-case hexadecimal, the UTF-8
// test for decoded bytes, joining name lists, decoding a request value by its
// "coding", and the text conversions between UTF-8, UTF-16 and GBK.
//
// Byte strings are held in std::string (zero bytes allowed inside). Every function
// returns a new owned value and keeps nothing between calls, so all of them are safe
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/secure_buffer.h"

namespace velmora {

/// Standard base64 (A-Z a-z 0-9 + /, "=" padding) of all `bytes` on one line, no
/// line break anywhere. No bytes give the empty text.
std::string base64_encode(std::string_view bytes);

/// Decodes base64 `text`. Every character outside 0x21..0x7E (blanks, line breaks,
/// control bytes, bytes from 0x80 up) is dropped first, wherever it stands. Text the
/// decoder rejects gives the empty result; no error is reported.
std::string base64_decode(std::string_view text);

/// base64_decode into memory that is wiped when released (private keys, plaintexts).
win::secure_bytes base64_decode_secret(std::string_view text);

/// base64_encode into memory that is wiped when released, for encodings of secrets.
win::secure_string base64_encode_secret(std::string_view bytes);

/// Two upper-case hexadecimal digits per byte, high four bits first.
std::string hex_encode(std::string_view bytes);

/// hex_encode into memory that is wiped when released.
win::secure_string hex_encode_secret(std::string_view bytes);

/// The same with lower-case digits, for the file names and state files of the
/// stand-in programs, which use that form on disk.
std::string hex_encode_lower(std::string_view bytes);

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
win::secure_bytes hex_decode_secret(std::string_view text);

/// hex_decode of `length` characters of `text` into `out` ((length + 1) / 2 bytes).
/// An odd last character pairs with a zero; nothing beyond `length` is read.
void hex_decode_raw(const char* text, std::size_t length, uint8_t* out);

/// True when `bytes` are well-formed UTF-8 as the Unicode standard defines it: no
/// overlong form, no surrogate code point, no code point above U+10FFFF, no sequence
/// cut short at the end. The empty string is UTF-8.
bool is_utf8(std::string_view bytes);

/// The texts in order with `separator` between neighbours; empty list: empty text.
std::string join_strings(const std::vector<std::string>& texts, std::string_view separator);

/// Decodes a request value by its coding (compared exactly): "hex" -> hex_decode,
/// "base64" -> base64_decode, anything else -> the text's bytes up to its first zero.
std::string decode_by_coding(std::string_view text, std::string_view coding);

/// UTF-8 to UTF-16; byte sequences that are not valid UTF-8 are skipped.
std::u16string utf8_to_utf16(std::string_view text);

/// UTF-16 to UTF-8; unpaired surrogates are skipped.
std::string utf16_to_utf8(std::u16string_view text);

/// UTF-8 to the GBK code page; invalid UTF-8 and characters GBK cannot hold are
/// dropped.
std::string utf8_to_gbk(std::string_view text);

/// GBK to UTF-8; byte sequences that are not GBK are dropped.
std::string gbk_to_utf8(std::string_view text);

}  // namespace velmora
