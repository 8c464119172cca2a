// The GBK code page (the code page of Chinese Windows, and of the names and texts the
// USB keys hold) converted to and from Unicode, with glibc's iconv. One converter for
// every layer: what becomes of input it cannot convert is the caller's to say, since
// the callers differ on purpose (a shown text drops it, a file name refuses it, the
// Win32 conversions put the default character or U+FFFD in its place).
//
// Every function keeps nothing between calls and is safe on any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

/// What a conversion does with input it cannot convert: a sequence the source
/// encoding does not allow, or a character the target lacks.
enum class unconvertible {
    drop,     ///< leave out its first unit (byte, or UTF-32 character) and go on
    stop,     ///< fail the whole conversion
    replace,  ///< put `replacement` in place of its first unit and go on
};

struct gbk_policy {
    unconvertible what = unconvertible::drop;
    /// With `replace`: the bytes put in, in the target encoding.
    std::string_view replacement = {};
};

/// UTF-8 to GBK. True with `gbk` set; false, `gbk` untouched, under `stop` at the
/// first unconvertible input, or when the system has no GBK converter.
bool utf8_to_gbk(std::string_view utf8, gbk_policy policy, std::string& gbk);

/// GBK to UTF-8, as utf8_to_gbk.
bool gbk_to_utf8(std::string_view gbk, gbk_policy policy, std::string& utf8);

/// Code points to GBK, one UTF-32 unit each: a lone surrogate given as itself is
/// unconvertible like any character GBK lacks. `replaced` counts the replacements
/// made. False as utf8_to_gbk.
bool utf32_to_gbk(std::u32string_view text, gbk_policy policy, std::string& gbk,
                  std::size_t& replaced);

}  // namespace velmora
