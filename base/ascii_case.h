// ASCII letter case for the words, names and keys that compare without regard to
// case (HTTP tokens, store and provider names, registry keys, key kinds). Only A-Z
// and a-z change, whatever the process's locale: a Turkish locale's dotted and
// dotless i and a code page's letters from 0x80 up stay as they are, in bytes and in
// UTF-16 units alike.
//
// Every function returns a new value and keeps nothing, so all are safe on any
// number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// `c` with A-Z lowered; every other character as it is.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char16_t ascii_lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

/// `c` with a-z raised; every other character as it is.
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char16_t ascii_upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

/// The text with A-Z lowered.
std::string ascii_lower(std::string_view text);
std::u16string ascii_lower(std::u16string_view text);

/// The text with a-z raised.
std::string ascii_upper(std::string_view text);
std::u16string ascii_upper(std::u16string_view text);

/// True when the texts have the same length and differ at most in the case of
/// ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_iequals(std::u16string_view a, std::u16string_view b);

}  // namespace velmora
