// Code-page conversions. UTF-8 is coded here; GBK goes through the base converter,
// told to put the default character where WideCharToMultiByte does instead of ending
// the conversion, and read a character at a time toward UTF-16; 1252 is a table.
#include "platform/com/text_convert.h"

#include <cstring>
#include <string>

#include "base/codecs.h"
#include "base/gbk.h"
#include "platform/win/format_message.h"
#include "platform/win/last_error.h"

namespace {

using velmora::append_utf16;
using velmora::append_utf8;

constexpr DWORD ERROR_INVALID_PARAMETER_ = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER_ = 122;
constexpr DWORD ERROR_INVALID_FLAGS_ = 1004;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION_ = 1113;

thread_local LCID thread_locale = 0;

LCID resolve(LCID locale) {
    if (locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT)
        return GetUserDefaultLangID();
    return locale;
}

// Windows-1252 0x80..0x9F; 0 where the code page has no character.
const char16_t cp1252_high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Appends the 1252 byte for `cp`; false when the code page has none.
bool encode_1252(char32_t cp, std::string& out) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        out += static_cast<char>(cp);
        return true;
    }
    for (int i = 0; i < 32; ++i)
        if (cp1252_high[i] && cp1252_high[i] == cp) {
            out += static_cast<char>(0x80 + i);
            return true;
        }
    return false;
}

// The GBK bytes of `text` (code points, lone surrogates as themselves), each
// character GBK lacks replaced by `fallback`; true when any was.
bool encode_gbk(std::u32string_view text, const std::string& fallback, std::string& out) {
    std::string gbk;
    std::size_t replaced = 0;
    if (!velmora::utf32_to_gbk(text, {velmora::unconvertible::replace, fallback}, gbk, replaced)) {
        // No GBK converter on the system: only ASCII has GBK bytes then.
        bool defaulted = false;
        for (char32_t cp : text) {
            defaulted = defaulted || cp >= 0x80;
            out += cp < 0x80 ? std::string(1, static_cast<char>(cp)) : fallback;
        }
        return defaulted;
    }
    out += gbk;
    return replaced > 0;
}

// Decodes UTF-8; an invalid sequence (its maximal valid prefix) becomes U+FFFD.
bool decode_utf8(const unsigned char* s, size_t n, std::u16string& out, bool strict) {
    const std::string_view text(reinterpret_cast<const char*>(s), n);
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < text.size()) {
        if (velmora::utf8_next(text, pos, cp)) {
            append_utf16(cp, out);
            continue;
        }
        if (strict) return false;
        out += u'\uFFFD';
        pos += velmora::utf8_maximal_subpart(text, pos);
    }
    return true;
}

bool decode_ansi(UINT page, const char* s, size_t n, std::u16string& out, bool strict) {
    if (page == 1252) {
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            char16_t u = c >= 0x80 && c < 0xA0 ? cp1252_high[c - 0x80] : c;
            if (c >= 0x80 && c < 0xA0 && !u) {
                if (strict) return false;
                u = u'\uFFFD';
            }
            out += u;
        }
        return true;
    }
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += c;
            ++i;
            continue;
        }
        // A GBK character is one lead byte and one trail byte: two bytes that are not
        // exactly one character (0x80, which iconv reads alone as the euro sign, before
        // any byte) give U+FFFD, and the second byte is read anew.
        size_t take = i + 1 < n ? 2 : 1;
        std::string utf8;
        std::size_t pos = 0;
        char32_t cp = 0;
        if (!velmora::gbk_to_utf8(std::string_view(s + i, take), {velmora::unconvertible::stop},
                                  utf8) ||
            !velmora::utf8_next(utf8, pos, cp) || pos != utf8.size()) {
            if (strict) return false;
            out += u'\uFFFD';
            ++i;
            continue;
        }
        append_utf16(cp, out);
        i += take;
    }
    return true;
}

UINT effective_page(UINT page) {
    if (page == CP_ACP) return GetACP();
    if (page == CP_THREAD_ACP) return velmora::com::ansi_code_page(GetThreadLocale());
    return page;
}

}  // namespace

namespace velmora::com {

UINT ansi_code_page(LCID locale) {
    return (locale & 0x3FF) == 0x04 && locale != 0x0404 && locale != 0x0C04 ? 936 : 1252;
}

}  // namespace velmora::com

LCID GetThreadLocale() {
    if (thread_locale == 0) thread_locale = resolve(LOCALE_USER_DEFAULT);
    return thread_locale;
}

BOOL SetThreadLocale(LCID locale) {
    if (locale == 0) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return FALSE;
    }
    thread_locale = resolve(locale);
    return TRUE;
}

UINT GetACP() { return velmora::com::ansi_code_page(GetUserDefaultLangID()); }

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_length, LPSTR multi,
                        int size, LPCSTR default_char, BOOL* used_default) {
    if (!wide || wide_length == 0 || wide_length < -1 || size < 0 || (size > 0 && !multi)) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    UINT page = effective_page(code_page);
    if (page != CP_UTF8 && page != 936 && page != 1252) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    if (page == CP_UTF8 && (default_char || used_default || (flags & WC_NO_BEST_FIT_CHARS))) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    size_t n = wide_length == -1 ? std::char_traits<char16_t>::length(wide) + 1
                                 : static_cast<size_t>(wide_length);
    const std::u16string_view text(wide, n);
    std::string out;
    std::string fallback = default_char ? std::string(default_char, 1) : std::string("?");
    bool defaulted = false;
    std::u32string gbk_input;
    for (size_t pos = 0; pos < n;) {
        char32_t cp = 0;
        const bool lone = !velmora::utf16_next(text, pos, cp);
        if (lone) cp = text[pos++];
        if (page == CP_UTF8) {
            append_utf8(lone ? 0xFFFD : cp, out);
        } else if (page == 936) {
            gbk_input += cp;  // GBK has no surrogates: a lone one becomes the default too
        } else if (lone || !encode_1252(cp, out)) {
            out += fallback;
            defaulted = true;
        }
    }
    if (page == 936) defaulted = encode_gbk(gbk_input, fallback, out);
    if (used_default) *used_default = defaulted ? TRUE : FALSE;
    if (size == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER_);
        return 0;
    }
    std::memcpy(multi, out.data(), out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, int multi_length, LPWSTR wide,
                        int size) {
    if (!multi || multi_length == 0 || multi_length < -1 || size < 0 || (size > 0 && !wide)) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    UINT page = effective_page(code_page);
    if (page != CP_UTF8 && page != 936 && page != 1252) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    if (flags & ~MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS_);
        return 0;
    }
    size_t n = multi_length == -1 ? std::strlen(multi) + 1 : static_cast<size_t>(multi_length);
    std::u16string out;
    bool strict = flags & MB_ERR_INVALID_CHARS;
    bool ok = page == CP_UTF8
                  ? decode_utf8(reinterpret_cast<const unsigned char*>(multi), n, out, strict)
                  : decode_ansi(page, multi, n, out, strict);
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION_);
        return 0;
    }
    if (size == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER_);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
    return static_cast<int>(out.size());
}
