// Text forms of GUIDs as the registry writes them.
#include "platform/com/com_types.h"

namespace velmora::com {

// Checks length, braces, dashes and every digit before calling the constexpr guid parser, which
// throws on a bad digit, so that throw is not reached from here.
std::optional<GUID> guid_from_text(std::u16string_view text) {
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return std::nullopt;
    // 36 characters plus a NUL; the braces are dropped.
    char narrow[37] = {};
    for (size_t i = 0; i < 36; ++i) {
        char16_t c = text[i + 1];
        // i counts from the character after '{', so dashes sit at 8, 13, 18 and 23 of
        // XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (c != u'-') return std::nullopt;
        } else if (c > 0x7F || velmora::hex_digit_value(static_cast<char>(c)) < 0) {
            return std::nullopt;
        }
        // Narrowing keeps the value, as each character kept is a dash or an ASCII hex digit.
        narrow[i] = static_cast<char>(c);
    }
    return guid(narrow);
}

// Data1 to Data3 are split most significant byte first, so Data1 0x6B2E0C41 gives 6B 2E 0C 41 and
// prints as "6B2E0C41" on any host byte order; Data4 is copied as is.
std::string guid_text_utf8(REFGUID g) {
    // The text shows Data1 to Data3 as numbers, most significant digit first.
    const guid_bytes b = {static_cast<uint8_t>(g.Data1 >> 24),
                          static_cast<uint8_t>(g.Data1 >> 16),
                          static_cast<uint8_t>(g.Data1 >> 8),
                          static_cast<uint8_t>(g.Data1),
                          static_cast<uint8_t>(g.Data2 >> 8),
                          static_cast<uint8_t>(g.Data2),
                          static_cast<uint8_t>(g.Data3 >> 8),
                          static_cast<uint8_t>(g.Data3),
                          g.Data4[0],
                          g.Data4[1],
                          g.Data4[2],
                          g.Data4[3],
                          g.Data4[4],
                          g.Data4[5],
                          g.Data4[6],
                          g.Data4[7]};
    return velmora::guid_text(b, guid_form::braced);
}

std::u16string guid_text(REFGUID g) {
    std::string t = guid_text_utf8(g);
    // Each char is widened by value, which keeps the ASCII text the same in UTF-16.
    return std::u16string(t.begin(), t.end());
}

}  // namespace velmora::com
