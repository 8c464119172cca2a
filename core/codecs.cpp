// Codecs: base64 through the crypto library (block encoder out, base64 filter in),
// hexadecimal by the system's own digit rule, and text conversions with Boost.Locale.

#include "core/codecs.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <climits>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "platform/win/utf8_text.h"

namespace velmora {

namespace {

// Pieces handed to one BIO call, whose length is an int.
constexpr std::size_t k_bio_piece = std::size_t(1) << 30;

// One body for the plain and the wiped result types: Text is a string type, Bytes a
// string or byte vector, Filtered the type of the filtered copy of the input (the
// text of a secret is a secret too).
template <class Text>
Text base64_encode_as(std::string_view bytes) {
    // The library's block encoder straight into the result: the same text as its
    // base64 filter without line breaks, with no stream (and no unwiped stream
    // buffer) to build for each value. Pieces are whole groups of three bytes, so only
    // the last one is padded.
    constexpr std::size_t k_piece = std::size_t(3) << 26;
    Text out((bytes.size() + 2) / 3 * 4, '\0');
    std::size_t done = 0;
    std::size_t written = 0;
    while (done < bytes.size()) {
        const std::size_t piece = std::min(bytes.size() - done, k_piece);
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + done),
                                      static_cast<int>(piece));
        if (n < 0) return {};
        done += piece;
        written += static_cast<std::size_t>(n);
    }
    out.resize(written);
    return out;
}

template <class Bytes, class Filtered>
Bytes base64_decode_as(std::string_view text) {
    // Only graphic characters of the C locale reach the decoder.
    Filtered filtered;
    filtered.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u <= 0x7E) filtered += c;
    }
    if (filtered.empty() || filtered.size() > static_cast<std::size_t>(INT_MAX)) return {};

    ossl_ptr<BIO> b64(BIO_new(BIO_f_base64()));
    ossl_ptr<BIO> mem(BIO_new_mem_buf(filtered.data(), static_cast<int>(filtered.size())));
    if (!b64 || !mem) {
        gmext::drain_openssl_errors(__func__);
        return {};
    }
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64.get(), mem.release());  // freeing the chain frees both

    // At most as many bytes as the text had characters: decoded data is shorter.
    Bytes out(text.size(), 0);
    std::size_t got = 0;
    while (got < out.size()) {
        int want = static_cast<int>(std::min(out.size() - got, k_bio_piece));
        int n = BIO_read(b64.get(), reinterpret_cast<char*>(out.data()) + got, want);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    gmext::drain_openssl_errors(__func__);
    out.resize(got);
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return base64_encode_as<std::string>(bytes); }

win::secure_string base64_encode_secret(std::string_view bytes) {
    return base64_encode_as<win::secure_string>(bytes);
}

std::string base64_decode(std::string_view text) {
    return base64_decode_as<std::string, std::string>(text);
}

win::secure_bytes base64_decode_secret(std::string_view text) {
    return base64_decode_as<win::secure_bytes, win::secure_string>(text);
}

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

win::secure_string hex_encode_secret(std::string_view bytes) {
    win::secure_string out(2 * bytes.size() + 1, '\0');
    hex_encode_raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data());
    out.resize(2 * bytes.size());
    return out;
}

win::secure_bytes hex_decode_secret(std::string_view text) {
    win::secure_bytes out((text.size() + 1) / 2, 0);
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

bool hex_decode_strict(std::string_view text, std::string& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]), low = nibble(text[i + 1]);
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

// Well-formed UTF-8 as the Unicode standard's table of byte sequences defines it
// (Table 3-7): no overlong form, no surrogate code point, nothing above U+10FFFF.
// A reply labels the decoded bytes UTF-8 on this answer, so it must not accept
// what a strict reader rejects.
bool is_utf8(std::string_view bytes) {
    return win::for_each_utf8_code_point(bytes, [](char32_t) {});
}

std::string join_strings(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

std::string decode_by_coding(std::string_view text, std::string_view coding) {
    if (coding == "hex") return hex_decode(text);
    if (coding == "base64") return base64_decode(text);
    return std::string(text.substr(0, text.find('\0')));
}

// Boost.Locale throws only for an unknown charset; the charsets here are fixed, but
// nothing may unwind into a caller, so a failure gives the empty text.
std::u16string utf8_to_utf16(std::string_view text) {
    try {
        return boost::locale::conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size(),
                                                         boost::locale::conv::skip);
    } catch (...) {
        return {};
    }
}

std::string utf16_to_utf8(std::u16string_view text) {
    // Boost's decoder, meeting a high surrogate without its low half, also swallows
    // the unit after it; only the unpaired surrogate itself is meant to be skipped.
    std::u16string paired;
    paired.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                paired += u;
                paired += text[++i];
            }
        } else if (u < 0xDC00 || u > 0xDFFF) {
            paired += u;
        }
    }
    try {
        return boost::locale::conv::utf_to_utf<char>(paired.data(), paired.data() + paired.size(),
                                                     boost::locale::conv::skip);
    } catch (...) {
        return {};
    }
}

std::string utf8_to_gbk(std::string_view text) {
    try {
        return boost::locale::conv::between(text.data(), text.data() + text.size(), "GBK", "UTF-8",
                                            boost::locale::conv::skip);
    } catch (...) {
        return {};
    }
}

std::string gbk_to_utf8(std::string_view text) {
    try {
        return boost::locale::conv::to_utf<char>(text.data(), text.data() + text.size(), "gbk",
                                                 boost::locale::conv::skip);
    } catch (...) {
        return {};
    }
}

}  // namespace velmora
