// The codecs of both deliverables that need more than the base library: base64
// without line breaks (through the crypto library's base64 filter, whose reading of
// damaged text callers rely on), joining name lists, decoding a request value by its
// "coding", and the GBK texts of the reply and device layers. The hexadecimal, UTF
// and GBK codecs come from base/codecs.h and base/gbk.h, included here for the core's
// callers.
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

#include "base/codecs.h"
#include "base/gbk.h"
#include "base/secure_buffer.h"

namespace velmora {

/// Standard base64 (A-Z a-z 0-9 + /, "=" padding) of all `bytes` on one line, no
/// line break anywhere. No bytes give the empty text.
std::string base64_encode(std::string_view bytes);
/// The same appended to `out` (nothing appended when the encoder fails).
void append_base64(std::string& out, std::string_view bytes);

/// Decodes base64 `text`. Every character outside 0x21..0x7E (blanks, line breaks,
/// control bytes, bytes from 0x80 up) is dropped first, wherever it stands. Text the
/// decoder rejects gives the empty result; no error is reported.
std::string base64_decode(std::string_view text);

/// base64_decode into memory that is wiped when released (private keys, plaintexts).
secure_bytes base64_decode_secret(std::string_view text);

/// base64_encode into memory that is wiped when released, for encodings of secrets.
secure_string base64_encode_secret(std::string_view bytes);

/// The texts in order with `separator` between neighbours; empty list: empty text.
std::string join_strings(const std::vector<std::string>& texts, std::string_view separator);

/// Decodes a request value by its coding (compared exactly): "hex" -> hex_decode,
/// "base64" -> base64_decode, anything else -> the text's bytes up to its first zero.
std::string decode_by_coding(std::string_view text, std::string_view coding);

/// UTF-8 to the GBK code page; invalid UTF-8 and characters GBK cannot hold are
/// dropped.
std::string utf8_to_gbk(std::string_view text);

/// GBK to UTF-8; byte sequences that are not GBK are dropped.
std::string gbk_to_utf8(std::string_view text);

}  // namespace velmora
