// The shared codecs: hexadecimal by the system's digit rule and strictly, the strict
// UTF-8 decoder, the UTF-16 decoder, and the UTF-8/UTF-16 conversions built on them.

#include "base/codecs.h"

namespace velmora {

void hex_encode_raw(const uint8_t* bytes, std::size_t length, char* out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * length] = '\0';
}

std::string hex_encode(std::string_view bytes) {
    std::string out(2 * bytes.size() + 1, '\0');
    hex_encode_raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data());
    out.resize(2 * bytes.size());
    return out;
}

secure_string hex_encode_secret(std::string_view bytes) {
    secure_string out(2 * bytes.size() + 1, '\0');
    hex_encode_raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data());
    out.resize(2 * bytes.size());
    return out;
}

secure_bytes hex_decode_secret(std::string_view text) {
    secure_bytes out((text.size() + 1) / 2, 0);
    hex_decode_raw(text.data(), text.size(), out.data());
    return out;
}

std::string hex_encode_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string guid_text(const guid_bytes& bytes, guid_form form) {
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out = form == guid_form::braced ? "{" : "";
    out += hex_encode(all.substr(0, 4)) + '-' + hex_encode(all.substr(4, 2)) + '-' +
           hex_encode(all.substr(6, 2)) + '-' + hex_encode(all.substr(8, 2)) + '-' +
           hex_encode(all.substr(10));
    if (form == guid_form::braced) out += '}';
    return out;
}

bool hex_decode_strict(std::string_view text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]), low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    out = std::move(bytes);
    return true;
}

namespace {

// The digit rule in 8-bit arithmetic; other characters give what the rule yields.
uint8_t hex_value(unsigned char c) {
    if (c == 0) return 0;
    if (c < 0x41) return static_cast<uint8_t>(c - 0x30);
    if (c <= 0x60) return static_cast<uint8_t>(c - 0x37);
    return static_cast<uint8_t>(c - 0x57);
}

}  // namespace

void hex_decode_raw(const char* text, std::size_t length, uint8_t* out) {
    for (std::size_t i = 0; i < length; i += 2) {
        uint8_t high = hex_value(static_cast<unsigned char>(text[i]));
        // An odd last character pairs with the terminating zero.
        uint8_t low = i + 1 < length ? hex_value(static_cast<unsigned char>(text[i + 1])) : 0;
        out[i / 2] = static_cast<uint8_t>(high * 16 + low);
    }
}

std::string hex_decode(std::string_view text) {
    std::string out((text.size() + 1) / 2, '\0');
    hex_decode_raw(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

namespace {

// What a lead byte asks of the bytes after it (Unicode Table 3-7): how many follow,
// the range of the first of them (which rules out overlong forms, surrogates and
// code points above U+10FFFF), and the lead's own bits. 0 following: not a lead.
struct utf8_lead {
    std::size_t following = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t bits = 0;
};

utf8_lead lead_of(unsigned char c) {
    utf8_lead l;
    if (c >= 0xC2 && c <= 0xDF) {
        l.following = 1;
        l.bits = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        l.following = 2;
        l.bits = c & 0x0F;
        if (c == 0xE0) l.low = 0xA0;   // overlong below U+0800
        if (c == 0xED) l.high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        l.following = 3;
        l.bits = c & 0x07;
        if (c == 0xF0) l.low = 0x90;   // overlong below U+10000
        if (c == 0xF4) l.high = 0x8F;  // above U+10FFFF
    }
    return l;  // continuation bytes, C0, C1 and F5..FF lead nothing
}

// The bytes after the lead at `pos` that fit it, up to what it asks for.
std::size_t fitting_bytes(std::string_view text, std::size_t pos, const utf8_lead& l) {
    std::size_t k = 0;
    while (k < l.following && pos + 1 + k < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos + 1 + k]);
        if (b < (k == 0 ? l.low : 0x80) || b > (k == 0 ? l.high : 0xBF)) break;
        ++k;
    }
    return k;
}

}  // namespace

// Replies label decoded bytes UTF-8 on this answer and PINs are read with it, so it
// must not accept what a strict reader rejects (C0 80 is not U+0000).
bool utf8_next(std::string_view text, std::size_t& pos, char32_t& code_point) {
    if (pos >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        code_point = c;
        ++pos;
        return true;
    }
    const utf8_lead l = lead_of(c);
    if (l.following == 0 || fitting_bytes(text, pos, l) != l.following) return false;
    char32_t value = l.bits;
    for (std::size_t k = 1; k <= l.following; ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    code_point = value;
    pos += l.following + 1;
    return true;
}

std::size_t utf8_maximal_subpart(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const utf8_lead l = lead_of(static_cast<unsigned char>(text[pos]));
    return 1 + (l.following == 0 ? 0 : fitting_bytes(text, pos, l));
}

bool is_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < bytes.size())
        if (!utf8_next(bytes, pos, cp)) return false;
    return true;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < text.size()) {
        if (utf8_next(text, pos, cp)) {
            append_utf16(cp, out);
        } else {
            // One replacement per maximal subpart, so the byte after a cut sequence
            // (the "b" of E4 B8 62) is read as itself and never swallowed.
            out.push_back(u'\uFFFD');
            pos += utf8_maximal_subpart(text, pos);
        }
    }
    return out;
}

void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool utf16_next(std::u16string_view text, std::size_t& pos, char32_t& code_point) {
    if (pos >= text.size()) return false;
    const char16_t u = text[pos];
    if (u < 0xD800 || u > 0xDFFF) {
        code_point = u;
        ++pos;
        return true;
    }
    // A high half counts only with a low half right after it.
    if (u > 0xDBFF || pos + 1 >= text.size() || text[pos + 1] < 0xDC00 || text[pos + 1] > 0xDFFF)
        return false;
    code_point = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[pos + 1] - 0xDC00);
    pos += 2;
    return true;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < text.size()) {
        if (utf16_next(text, pos, cp))
            append_utf8(cp, out);
        else
            ++pos;  // a lone surrogate is skipped
    }
    return out;
}

}  // namespace velmora
