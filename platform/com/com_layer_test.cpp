// BSTR layout, VARIANT coercions, the code-page conversions and the thread locale,
// against the platform's documented behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/com_types.h"
#include "platform/com/text_convert.h"
#include "platform/com/variant.h"
#include "platform/win/last_error.h"

namespace {

// Checks the layout bstr.h describes: the 32-bit byte count just before the pointer, the NUL after
// the text, and that only SysAllocStringLen keeps characters after an embedded NUL.
TEST(Bstr, LengthPrefixAndEmbeddedNuls) {
    const char16_t with_nul[] = {u'a', u'b', 0, u'c'};
    // with_nul has no terminator of its own, but index 2 is a NUL, so SysAllocString counts only
    // up to there and cut holds "ab".
    BSTR cut = SysAllocString(with_nul);
    BSTR kept = SysAllocStringLen(with_nul, 4);
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(SysStringLen(cut), 2u) << "SysAllocString stops at the first NUL";
    EXPECT_EQ(SysStringLen(kept), 4u) << "SysAllocStringLen keeps embedded NULs";
    // Four UTF-16 characters of two bytes each give 8 bytes.
    EXPECT_EQ(SysStringByteLen(kept), 8u);
    uint32_t prefix = 0;
    // Reads the prefix from raw memory, four bytes before the first character, so the layout
    // itself is checked and not only SysStringByteLen.
    std::memcpy(&prefix, reinterpret_cast<char*>(kept) - 4, 4);
    EXPECT_EQ(prefix, 8u) << "the byte count sits before the text";
    // Index 4 is one past the last of the four characters, where the NUL must sit.
    EXPECT_EQ(kept[4], 0) << "a NUL follows the text";
    // A null source with a length still allocates that many characters, zeroed by the allocator.
    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(SysStringLen(zeroed), 3u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(cut);
    SysFreeString(kept);
    SysFreeString(zeroed);
    // Freeing null must do nothing.
    SysFreeString(nullptr);
}

// Each case coerces one VARIANT and checks the HRESULT, then checks the text or flag only when the
// call succeeds; VARIANT_TRUE is -1, so true becomes the text "-1".
TEST(Variant, CoercionsDispatchApplies) {
    struct {
        const char* name;
        VARIANT in;
        VARTYPE to;
        uint32_t hr;
        std::u16string text;
        VARIANT_BOOL flag;
    } cases[] = {
        {"empty to text", {VT_EMPTY, 0, 0, 0, {}}, VT_BSTR, S_OK, u"", 0},
        {"integer to text", {VT_I4, 0, 0, 0, {.lVal = -42}}, VT_BSTR, S_OK, u"-42", 0},
        {"true to text", {VT_BOOL, 0, 0, 0, {.boolVal = VARIANT_TRUE}}, VT_BSTR, S_OK, u"-1", 0},
        {"null to text", {VT_NULL, 0, 0, 0, {}}, VT_BSTR, DISP_E_TYPEMISMATCH, u"", 0},
        {"missing to text",
         {VT_ERROR, 0, 0, 0, {.scode = static_cast<SCODE>(DISP_E_PARAMNOTFOUND)}},
         VT_BSTR,
         DISP_E_TYPEMISMATCH,
         u"",
         0},
        {"integer to flag", {VT_I4, 0, 0, 0, {.lVal = 5}}, VT_BOOL, S_OK, u"", VARIANT_TRUE},
        {"zero to flag", {VT_I4, 0, 0, 0, {.lVal = 0}}, VT_BOOL, S_OK, u"", VARIANT_FALSE},
        {"empty to flag", {VT_EMPTY, 0, 0, 0, {}}, VT_BOOL, S_OK, u"", VARIANT_FALSE},
        {"interface to flag",
         {VT_UNKNOWN, 0, 0, 0, {.punkVal = nullptr}},
         VT_BOOL,
         DISP_E_TYPEMISMATCH,
         u"",
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // out gets a known empty state before it is written and cleared.
        VARIANT out;
        VariantInit(&out);
        // The HRESULT is compared as uint32_t because the expected codes are unsigned constants
        // such as 0x80020005u.
        EXPECT_EQ(static_cast<uint32_t>(VariantChangeType(&out, &c.in, 0, c.to)), c.hr);
        if (c.hr == S_OK && c.to == VT_BSTR) {
            EXPECT_EQ(out.vt, VT_BSTR);
            // The string is built from the prefix length, so an empty result compares as a
            // zero-length string rather than relying on the terminator.
            EXPECT_EQ(std::u16string(out.bstrVal, SysStringLen(out.bstrVal)), c.text);
        }
        if (c.hr == S_OK && c.to == VT_BOOL) {
            EXPECT_EQ(out.boolVal, c.flag);
        }
        // Releases any BSTR the conversion allocated before the next case reuses out.
        VariantClear(&out);
    }
    // Texts to flags, and a reference followed.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"TRUE");
    VARIANT ref;
    VariantInit(&ref);
    // ref holds no value of its own, only a pointer to text, so converting it checks that the
    // coercion follows the reference to the string "TRUE".
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &text;
    VARIANT out;
    VariantInit(&out);
    // 0 is S_OK.
    EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_BOOL), 0);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
    // The old string is freed by hand before text gets a new one; its tag stays VT_BSTR.
    SysFreeString(text.bstrVal);
    // A string that is not a recognised flag word fails with a type mismatch rather than becoming
    // false.
    text.bstrVal = SysAllocString(u"maybe");
    EXPECT_EQ(static_cast<uint32_t>(VariantChangeType(&out, &text, 0, VT_BOOL)),
              DISP_E_TYPEMISMATCH);
    // Frees "maybe"; out holds only a VT_BOOL flag.
    VariantClear(&text);
}

// Two calls: the first, with a null buffer and size 0, returns the byte count; the second fills a
// string of exactly that size and must return the same count. used_default goes to both.
std::string to_multi(UINT cp, const std::u16string& s, BOOL* used_default = nullptr) {
    int n = WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                                used_default);
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n,
                                  nullptr, used_default),
              n);
    return out;
}

std::u16string to_wide(UINT cp, const std::string& s, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    // When the count is 0 (empty input, or bad input under MB_ERR_INVALID_CHARS) the second call
    // is skipped, since a size of 0 would only ask for the length again; the result stays empty.
    if (n) MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Each case gives a code page, a UTF-16 text, its expected bytes and whether the default character
// '?' had to stand in for something.
TEST(TextConvert, CodePages) {
    struct {
        const char* name;
        UINT cp;
        std::u16string wide;
        std::string multi;
        bool defaulted;
    } cases[] = {
        {"UTF-8 Chinese", CP_UTF8, u"签名", "\xE7\xAD\xBE\xE5\x90\x8D", false},
        {"UTF-8 supplementary", CP_UTF8, u"\U0001F600", "\xF0\x9F\x98\x80", false},
        {"GBK Chinese", 936, u"签名", "\xC7\xA9\xC3\xFB", false},
        {"GBK lacks the character", 936, u"a\U0001F600b", "a?b", true},
        {"1252 euro and e acute", 1252, u"\u20AC\u00E9", "\x80\xE9", false},
        {"1252 lacks Chinese", 1252, u"x签", "x?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BOOL defaulted = FALSE;
        // UTF-8 gets no used-default pointer, so defaulted stays FALSE and those cases expect
        // false.
        EXPECT_EQ(to_multi(c.cp, c.wide, c.cp == CP_UTF8 ? nullptr : &defaulted), c.multi);
        EXPECT_EQ(defaulted != FALSE, c.defaulted);
        // Only lossless cases go back: "x?" would read back as "x?", not the original text.
        if (!c.defaulted) {
            EXPECT_EQ(to_wide(c.cp, c.multi), c.wide);
        }
    }
    // Invalid UTF-8 becomes U+FFFD, or fails under MB_ERR_INVALID_CHARS.
    EXPECT_EQ(to_wide(CP_UTF8,
                      "a\xFF"
                      "b\xE7\xAD"),
              u"a\uFFFDb\uFFFD");
    // With MB_ERR_INVALID_CHARS the same bad byte makes the size query fail with 0 instead of
    // yielding U+FFFD.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    // GetLastError is read straight after the failing call, before anything else can set it.
    EXPECT_EQ(GetLastError(), 1113u);
    // A lone surrogate is U+FFFD in UTF-8.
    EXPECT_EQ(to_multi(CP_UTF8, std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
    // Too small a buffer.
    char small[2];
    // Three characters need three bytes, so a 2-byte buffer fails with 0 rather than a partial
    // count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), 122u);
}

// GBK where a text cannot be converted: toward GBK each character it lacks, and each
// lone surrogate, is the default character; toward UTF-16 each byte that starts no
// GBK character is U+FFFD (none under MB_ERR_INVALID_CHARS), read two bytes at a lead.
TEST(TextConvert, GbkWhatCannotBeConverted) {
    // A high surrogate with no low after it, or a low with no high before it, is a lone surrogate.
    const char16_t high = 0xD800, low = 0xDC00;
    struct {
        const char* name;
        std::u16string wide;
        std::string multi;
    } to_gbk[] = {
        {"lone high surrogate", {u'a', high, u'b'}, "a*b"},
        {"lone low surrogate after Chinese", {u'签', low}, "\xC7\xA9*"},
        {"a pair GBK lacks", u"\U0001F600z", "*z"},
        {"high before a pair", {high, 0xD83D, 0xDE00}, "**"},
    };
    // In "high before a pair" the lone 0xD800 gives one '*' and the valid pair 0xD83D 0xDE00,
    // which GBK lacks, gives the second.
    for (const auto& c : to_gbk) {
        SCOPED_TRACE(c.name);
        BOOL defaulted = FALSE;
        // The default character is "*" here, so a replaced character is told apart from a literal
        // '?'.
        const int n = WideCharToMultiByte(936, 0, c.wide.data(), static_cast<int>(c.wide.size()),
                                          nullptr, 0, "*", &defaulted);
        std::string out(static_cast<size_t>(n), '\0');
        EXPECT_EQ(WideCharToMultiByte(936, 0, c.wide.data(), static_cast<int>(c.wide.size()),
                                      out.data(), n, "*", &defaulted),
                  n);
        EXPECT_EQ(out, c.multi);
        EXPECT_TRUE(defaulted);
    }
    struct {
        const char* name;
        std::string multi;
        std::u16string wide;
        bool valid;
    } from_gbk[] = {
        {"a lead before a blank", "\x81 x", u"\uFFFD x", false},
        {"an unassigned pair", "\xA1\x40x", u"\uFFFD@x", false},
        {"0x80 before a byte", std::string("\x80") + "a", u"\uFFFDa", false},
        {"0x80 as a trail", "\x81\x80", u"\u4E90", true},
        {"0x80 last", "a\x80", u"a\u20AC", true},
        {"a lead at the end", "a\xD3", u"a\uFFFD", false},
    };
    for (const auto& c : from_gbk) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_wide(936, c.multi), c.wide);
        // Bad input gives an empty result because the size query returns 0 and to_wide then skips
        // the conversion.
        EXPECT_EQ(to_wide(936, c.multi, MB_ERR_INVALID_CHARS), c.valid ? c.wide : u"");
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), 1113u);
        }
    }
}

// The registry form: Data1 to Data3 as numbers, leading zeros kept, upper case; and
// back from either case.
TEST(GuidText, RegistryForm) {
    // The second text has leading zeros in every field and the third the largest values, so
    // formatting must pad and keep every digit.
    const char* texts[] = {"6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13",
                           "00000001-0002-0003-0405-060708090A0B",
                           "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        // guid is the constexpr parser, called here at run time on text without braces.
        const GUID g = velmora::com::guid(t);
        const std::string braced = std::string("{") + t + "}";
        EXPECT_EQ(velmora::com::guid_text_utf8(g), braced);
        EXPECT_EQ(velmora::com::guid_text(g), std::u16string(braced.begin(), braced.end()));
        // Lower-cases only A to F: adding 0x20 turns 'A' (0x41) into 'a' (0x61), leaving digits
        // and dashes alone.
        std::u16string lower(braced.begin(), braced.end());
        for (auto& c : lower)
            if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c + 0x20);
        const auto parsed = velmora::com::guid_from_text(lower);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(*parsed == g);
    }
    EXPECT_FALSE(velmora::com::guid_from_text(u"{6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F1G}"));
    // U+0130 narrowed to char would be 0x30, the digit '0', so this fails to parse only if
    // characters above 0x7F are rejected before narrowing.
    EXPECT_FALSE(velmora::com::guid_from_text(u"{6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F1\u0130}"));
}

TEST(TextConvert, ThreadLocaleNamesTheThreadCodePage) {
    // 0x0804 is 2052, the value later put in VELMORA_LANG; under it the thread code page encodes
    // the character as the same two bytes as the GBK case, while 0x0409 gives '?'.
    ASSERT_TRUE(SetThreadLocale(0x0804));
    EXPECT_EQ(to_multi(CP_THREAD_ACP, u"签"), "\xC7\xA9");
    ASSERT_TRUE(SetThreadLocale(0x0409));
    EXPECT_EQ(to_multi(CP_THREAD_ACP, u"签"), "?");
    // The locale is per thread; LOCALE_SYSTEM_DEFAULT resolves to the user's language.
    setenv("VELMORA_LANG", "2052", 1);
    LCID other = 0;
    // The locale is changed on a second thread so the main thread's 0x0409 can be checked as
    // untouched afterwards.
    std::thread([&] {
        SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
        other = GetThreadLocale();
    }).join();
    EXPECT_EQ(other, 2052u);
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
    // 0 is not a locale and is refused.
    EXPECT_FALSE(SetThreadLocale(0));
    unsetenv("VELMORA_LANG");
}

}  // namespace
