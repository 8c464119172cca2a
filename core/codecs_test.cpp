// Codec tests: base64 checked against the coreutils base64 program, hex by the
// system's digit rule, the UTF-8 test, joining, decoding by coding, and the GBK
// conversions checked against iconv.

#include "core/codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testsupport/test_support.h"

namespace velmora {
namespace {

std::string bytes_of(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

TEST(Base64, EncodeCases) {
    struct {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"abc", "abc", "YWJj"},
        {"empty", "", ""},
        {"one byte padded", "a", "YQ=="},
        {"two bytes padded", "ab", "YWI="},
        {"zero bytes inside", bytes_of({0, 0xFF, 0}), "AP8A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(base64_encode(c.in), c.out);
    }
    std::string hundred(100, 'x');
    std::string encoded = base64_encode(hundred);
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(Base64, AgreesWithTheBase64Program) {
    test::temp_dir dir;
    std::mt19937 rng(7);
    std::string data(5000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    test::write_file(dir / "data.bin", data);
    std::string expected;
    ASSERT_EQ(
        test::run_command("base64 -w0 " + test::shell_quote((dir / "data.bin").string()), expected),
        0);
    EXPECT_EQ(base64_encode(data), expected);
    EXPECT_EQ(base64_decode(expected), data);
    // The program's own line-wrapped output decodes the same.
    std::string wrapped;
    ASSERT_EQ(
        test::run_command("base64 " + test::shell_quote((dir / "data.bin").string()), wrapped), 0);
    ASSERT_NE(wrapped.find('\n'), std::string::npos);
    EXPECT_EQ(base64_decode(wrapped), data);
}

TEST(Base64, DecodeCases) {
    struct {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "YWJj", "abc"},
        {"line break inside", "YW\nJj", "abc"},
        {"spaces and CR LF", " Y W J j\r\n", "abc"},
        {"tab and high bytes dropped", "YW\t\xE4Jj", "abc"},
        {"padded", "YQ==", "a"},
        {"outside the alphabet", "YW!j", ""},
        {"empty", "", ""},
        {"only blanks", " \r\n\t", ""},
        {"zero bytes out", "AP8A", bytes_of({0, 0xFF, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_PRED_FORMAT2(test::bytes_equal, test::to_bytes(base64_decode(c.in)),
                            test::to_bytes(c.out));
    }
}

TEST(Hex, EncodeAndDecode) {
    EXPECT_EQ(hex_encode(bytes_of({0x0A, 0xFF})), "0AFF");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(hex_encode(bytes_of({0x00, 0x12, 0xAB, 0xCD, 0xEF})), "0012ABCDEF");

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
        EXPECT_PRED_FORMAT2(test::bytes_equal, test::to_bytes(hex_decode(c.in)),
                            test::to_bytes(c.out));
    }
}

TEST(Hex, StrictFormsForStoredValues) {
    EXPECT_EQ(hex_encode_lower(bytes_of({0x0A, 0xFF})), "0aff");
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
        std::string out = "kept";
        EXPECT_EQ(hex_decode_strict(c.in, out), c.ok);
        EXPECT_PRED_FORMAT2(test::bytes_equal, test::to_bytes(out), test::to_bytes(c.out));
    }
}

TEST(Hex, RawForms) {
    const uint8_t in[] = {0x01, 0xBC};
    char out[5];
    std::memset(out, 'x', sizeof out);
    hex_encode_raw(in, 2, out);
    EXPECT_STREQ(out, "01BC");

    uint8_t decoded[2] = {0xEE, 0xEE};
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

TEST(JoinStrings, Cases) {
    EXPECT_EQ(join_strings({}, "@##@"), "");
    EXPECT_EQ(join_strings({"one"}, "@##@"), "one");
    EXPECT_EQ(join_strings({"a", "b", "c"}, "@##@"), "a@##@b@##@c");
    EXPECT_EQ(join_strings({"", ""}, "|"), "|");
}

TEST(DecodeByCoding, Cases) {
    struct {
        const char* label;
        std::string text, coding, out;
    } cases[] = {
        {"hex", "616263", "hex", "abc"},
        {"base64", "YWJj", "base64", "abc"},
        {"plain", "YWJj", "plain", "YWJj"},
        {"Base64 is not base64", "YWJj", "Base64", "YWJj"},
        {"HEX is not hex", "6162", "HEX", "6162"},
        {"empty coding", "text", "", "text"},
        {"plain stops at a zero byte", std::string("ab\0cd", 5), "plain", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_by_coding(c.text, c.coding), c.out);
    }
}

TEST(TextConversions, Utf16RoundTripSkipsInvalid) {
    EXPECT_EQ(utf8_to_utf16("证书abc"), u"证书abc");
    EXPECT_EQ(utf16_to_utf8(u"设备不存在"), "设备不存在");
    EXPECT_EQ(utf8_to_utf16("a\xFF"
                            "b\xE4"),
              u"ab");
    std::u16string lone = u"x";
    lone += static_cast<char16_t>(0xD800);
    lone += u"y";
    EXPECT_EQ(utf16_to_utf8(lone), "xy");
    std::u16string low_first = u"x";
    low_first += static_cast<char16_t>(0xDC00);
    low_first += u"y";
    EXPECT_EQ(utf16_to_utf8(low_first), "xy");
    EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(TextConversions, GbkAgreesWithIconv) {
    const std::string name = "印章文件-1.dat";
    std::string expected;
    ASSERT_EQ(test::run_command(
                  "printf '%s' " + test::shell_quote(name) + " | iconv -f UTF-8 -t GBK", expected),
              0);
    std::string gbk = utf8_to_gbk(name);
    EXPECT_PRED_FORMAT2(test::bytes_equal, test::to_bytes(gbk), test::to_bytes(expected));
    EXPECT_EQ(gbk_to_utf8(gbk), name);
    EXPECT_EQ(gbk_to_utf8(bytes_of({0xB2, 0xE2})), "测");
    // Invalid UTF-8 and characters GBK lacks are dropped.
    EXPECT_EQ(utf8_to_gbk("a\xFF"
                          "b"),
              "ab");
    EXPECT_EQ(utf8_to_gbk("a\xF0\x9F\x98\x80"
                          "b"),
              "ab");
}

}  // namespace
}  // namespace velmora
