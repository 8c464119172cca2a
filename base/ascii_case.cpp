// The ASCII case helpers; see ascii_case.h. One body for bytes and UTF-16 units.
#include "base/ascii_case.h"

namespace velmora {
namespace {

// Copies the view into a new string and rewrites each unit through Map, so one body serves both
// widths. The function-pointer type Char (*)(Char) picks the matching single-character overload of
// the overloaded name, so the string overloads are never chosen. With ascii_lower, "MiXeD" becomes
// "mixed".
template <class Char, Char (*Map)(Char)>
std::basic_string<Char> mapped(std::basic_string_view<Char> text) {
    std::basic_string<Char> out(text);
    for (Char& c : out) c = Map(c);
    return out;
}

// Lengths are compared first, so the unit-by-unit loop never reads past the shorter text. Lowering
// both sides is enough, since only A-Z move: "Chunked" and "chUNKED" both give "chunked".
template <class Char>
bool equal_folded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::string ascii_lower(std::string_view text) { return mapped<char, ascii_lower>(text); }
std::u16string ascii_lower(std::u16string_view text) { return mapped<char16_t, ascii_lower>(text); }
std::string ascii_upper(std::string_view text) { return mapped<char, ascii_upper>(text); }
std::u16string ascii_upper(std::u16string_view text) { return mapped<char16_t, ascii_upper>(text); }

bool ascii_iequals(std::string_view a, std::string_view b) { return equal_folded(a, b); }
bool ascii_iequals(std::u16string_view a, std::u16string_view b) { return equal_folded(a, b); }

}  // namespace velmora
