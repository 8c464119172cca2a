// Base codec tests: hex by the system's digit rule and strictly, the strict UTF-8
// decoder, and the UTF-8/UTF-16 conversions.

#include "base/codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::bytes_of;

TEST(Hex, EncodeAndDecode) {
    EXPECT_EQ(hex_encode(bytes_of({0x0A, 0xFF})), "0AFF");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(hex_encode(bytes_of({0x00, 0x12, 0xAB, 0xCD, 0xEF})), "0012ABCDEF");

    // Each case decodes `in` and compares the bytes with `out`. The "beyond F", "blank" and "zero
    // byte" cases pin the unvalidated digit rule: " 1" gives ((0x20 - 0x30) * 16 + 1) mod 256 =
    // 0x01, and "\0" "5" gives 0 * 16 + 5 = 0x05.
    struct {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"lower case", "0aff", bytes_of({0x0A, 0xFF})},
        {"upper case", "0AFF", bytes_of({0x0A, 0xFF})},
        {"odd length", "ABC", bytes_of({0xAB, 0xC0})},
        {"one digit", "7", bytes_of({0x70})},
        {"empty", "", ""},
        // No validation: G is 0x47 - 0x37 = 0x10, so "G0" is (0x10 * 16 + 0) mod 256.
        {"beyond F", "G0", bytes_of({0x00})},
        {"blank", " 1", bytes_of({static_cast<uint8_t>((0x20 - 0x30) * 16 + 1)})},
        {"zero byte",
         std::string("\0"
                     "5",
                     2),
         bytes_of({0x05})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both sides go through hex_encode, so a mismatch prints as digits instead of raw zero or
        // high bytes.
        EXPECT_EQ(hex_encode(hex_decode(c.in)), hex_encode(c.out));
    }
}

TEST(Hex, StrictFormsForStoredValues) {
    EXPECT_EQ(hex_encode_lower(bytes_of({0x0A, 0xFF})), "0aff");
    // hex_decode_strict refuses an odd length, any non-digit and a blank, where hex_decode above
    // would still give bytes. For those cases the expected `out` is "kept", the value it held
    // before the call.
    struct {
        const char* label;
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"mixed case", "0aFF", true, bytes_of({0x0A, 0xFF})},
        {"empty", "", true, ""},
        {"odd length", "ABC", false, "kept"},
        {"beyond F", "G0", false, "kept"},
        {"blank", " 1", false, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Preset so that a refused input can be seen to leave `out` as it was.
        std::string out = "kept";
        EXPECT_EQ(hex_decode_strict(c.in, out), c.ok);
        EXPECT_EQ(hex_encode(out), hex_encode(c.out));
    }
}

TEST(Hex, RawForms) {
    const uint8_t in[] = {0x01, 0xBC};
    char out[5];
    // Filling with 'x' first means only the zero byte that hex_encode_raw writes at out[4] can end
    // the string EXPECT_STREQ reads.
    std::memset(out, 'x', sizeof out);
    hex_encode_raw(in, 2, out);
    EXPECT_STREQ(out, "01BC");

    uint8_t decoded[2] = {0xEE, 0xEE};
    // With a length of 3, the 'D' is never read: 'C' pairs with zero to give 0xC0, where reading
    // the 'D' would have given 0xCD.
    hex_decode_raw("ABCD", 3, decoded);  // odd: the third digit pairs with zero
    EXPECT_EQ(decoded[0], 0xAB);
    EXPECT_EQ(decoded[1], 0xC0);
}

TEST(IsUtf8, Cases) {
    struct {
        const char* label;
        std::string in;
        bool utf8;
    } cases[] = {
        {"empty", "", true},
        {"7-bit", "hello, world", true},
        {"Chinese", "证书库中没有可用的证书", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"GBK bytes", bytes_of({0xB2, 0xE2}), false},
        {"lead at the end", "ab\xE4", false},
        {"lone continuation", "\x80", false},
        {"broken continuation", "\xE4\xB8\x41", false},
        {"overlong two-byte", "\xC0\x80", false},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"overlong four-byte", "\xF0\x80\x80\x80", false},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"surrogate", "\xED\xA0\x80", false},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"decoded /4CAgA==", bytes_of({0xFF, 0x80, 0x80, 0x80}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_utf8(c.in), c.utf8);
    }
}

TEST(Utf8Next, DecodesCodePointsAndStopsAtIllFormedOnes) {
    struct {
        const char* label;
        std::string in;
        std::u32string code_points;  // read before the first failure
        bool whole;
    } cases[] = {
        {"7-bit", "Az", U"Az", true},
        {"two, three and four bytes", "\xC3\xA9\xE8\xAF\x81\xF0\x9F\x98\x80",
         U"\u00E9\u8BC1\U0001F600", true},
        {"overlong zero is not U+0000", std::string("a\xC0\x80", 3), U"a", false},
        {"surrogate", "\xED\xA0\x80", U"", false},
        {"cut short", "b\xE8\xAF", U"b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::u32string got;
        std::size_t pos = 0;
        char32_t cp = 0;
        bool whole = true;
        while (pos < c.in.size()) {
            const std::size_t before = pos;
            if (!utf8_next(c.in, pos, cp)) {
                whole = false;
                EXPECT_EQ(pos, before);  // a failure does not move on
                break;
            }
            got += cp;
        }
        EXPECT_EQ(got, c.code_points);
        EXPECT_EQ(whole, c.whole);
    }
}

// "12" decodes before C0 80 is refused. The refusal must still leave `pin` holding its old text,
// since the partly decoded text is discarded.
TEST(Utf8ToUtf16Strict, RefusesWhatTheDecoderRefusesAndKeepsTheOutput) {
    secure_u16string pin = u"kept";
    EXPECT_FALSE(utf8_to_utf16_strict(std::string("12\xC0\x80"
                                                  "34",
                                                  6),
                                      pin));
    // `pin` is copied into a std::u16string so that it can be compared with the literal.
    EXPECT_EQ(std::u16string(pin.begin(), pin.end()), u"kept");
    ASSERT_TRUE(utf8_to_utf16_strict("\xE5\xAF\x86\xF0\x9F\x98\x80", pin));
    EXPECT_EQ(std::u16string(pin.begin(), pin.end()), u"\u5BC6\U0001F600");
}

// Each maximal subpart becomes one U+FFFD. E4 B8 followed by "b" is one subpart, so "b" survives.
// In the overlong slash, C0 leads nothing and AF is stray, giving two. In ED A0 80, A0 is above
// ED's cap of 0x9F, giving three.
TEST(TextConversions, Utf8ToUtf16ReplacesWhatIsNotUtf8AndStrictRefusesIt) {
    struct conversion_case {
        const char* what;
        std::string in;
        std::u16string lossy;  // strict refuses unless it equals the plain conversion
        bool valid;
    };
    const conversion_case cases[] = {
        {"Chinese and ASCII", "证书abc", u"证书abc", true},
        {"a truncated lead followed by an ASCII byte",
         "a\xE4\xB8"
         "b.txt",
         u"a\uFFFDb.txt", false},
        {"a byte that is never UTF-8", "sub/.\xFF./x.p7e", u"sub/.\uFFFD./x.p7e", false},
        {"a lead at the very end", "a\xE4", u"a\uFFFD", false},
        {"an overlong slash",
         "a\xC0\xAF"
         "b",
         u"a\uFFFD\uFFFDb", false},
        {"a surrogate", "\xED\xA0\x80z", u"\uFFFD\uFFFD\uFFFDz", false},
        {"a zero byte is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
    };
    for (const conversion_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_to_utf16(c.in), c.lossy);
        std::u16string strict = u"kept";
        EXPECT_EQ(utf8_to_utf16_strict(c.in, strict), c.valid);
        // Strict conversion gives the same text as the lossy one when the input is valid, and
        // otherwise leaves "kept" in place.
        EXPECT_EQ(strict, c.valid ? c.lossy : u"kept");
    }
}

TEST(TextConversions, Utf16ToUtf8SkipsUnpairedSurrogates) {
    EXPECT_EQ(utf16_to_utf8(u"设备不存在"), "设备不存在");
    std::u16string lone = u"x";
    lone += static_cast<char16_t>(0xD800);
    lone += u"y";
    EXPECT_EQ(utf16_to_utf8(lone), "xy");
    std::u16string low_first = u"x";
    low_first += static_cast<char16_t>(0xDC00);
    low_first += u"y";
    EXPECT_EQ(utf16_to_utf8(low_first), "xy");
    EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // The unit after an unpaired high surrogate is kept.
    std::u16string high_then_two = {char16_t(0xD800), u'A', u'B'};
    // utf16_next refuses D800 because 'A' is no low half. utf16_to_utf8 then steps one unit, so
    // 'A' is read as itself and 'B' follows.
    EXPECT_EQ(utf16_to_utf8(high_then_two), "AB");
}

TEST(GuidText, BareAndBraced) {
    guid_bytes b{};
    // Byte i is i * 0x11, so the digits run 00 to FF and show each 4-2-2-2-6 byte group boundary.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 0x11);
    EXPECT_EQ(guid_text(b, guid_form::bare), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(guid_text(b, guid_form::braced), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(guid_text(guid_bytes{}, guid_form::bare), "00000000-0000-0000-0000-000000000000");
}

// Each case's units read with utf16_next, a lone surrogate stepped over by hand as a
// caller does; "lone" stands for a unit utf16_next refused.
TEST(TextConversions, Utf16NextReadsPairsAndRefusesLoneSurrogates) {
    // No code point utf16_next yields exceeds 0x10FFFF, so this value cannot collide with a real
    // read.
    constexpr char32_t lone = 0xFFFFFFFF;
    struct {
        const char* label;
        std::u16string units;
        std::u32string read;
    } cases[] = {
        {"BMP characters", u"a\u8BBE\uFFFF", U"a\u8BBE\uFFFF"},
        {"edges of the surrogate block", {0xD7FF, 0xE000}, {0xD7FF, 0xE000}},
        {"a pair", {0xD83D, 0xDE00}, {0x1F600}},
        {"the first and last pairs", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, {0x10000, 0x10FFFF}},
        {"high at the end", {u'x', 0xD800}, {u'x', lone}},
        {"high before a letter", {0xD800, u'A'}, {lone, u'A'}},
        {"high before a pair", {0xD800, 0xD800, 0xDC00}, {lone, 0x10000}},
        {"low alone", {0xDC00, u'y'}, {lone, u'y'}},
        {"low before high", {0xDC00, 0xD800}, {lone, lone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::u32string read;
        std::size_t pos = 0;
        while (pos < c.units.size()) {
            char32_t cp = 0x55;
            const std::size_t before = pos;
            if (utf16_next(c.units, pos, cp)) {
                read += cp;
                continue;
            }
            EXPECT_EQ(pos, before);
            EXPECT_EQ(cp, char32_t{0x55});
            // Stepping one unit, as a caller would. In "high before a pair", the first D800 is
            // refused and the D800 DC00 after it still reads as U+10000.
            read += lone;
            ++pos;
        }
        EXPECT_EQ(read, c.read);
        char32_t cp = 0;
        // Once `pos` equals the size, the decoder answers false.
        EXPECT_FALSE(utf16_next(c.units, pos, cp));  // at the end
    }
}

}  // namespace
}  // namespace velmora
