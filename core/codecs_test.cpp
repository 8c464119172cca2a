// Codec tests: base64 checked against the coreutils base64 program, joining,
// decoding by coding, and the GBK conversions checked against iconv.

#include "core/codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::bytes_of;

// Each case pairs input bytes with the expected one-line text; the "zero bytes inside" case shows
// that 00 FF 00 is encoded in full rather than cut at a zero byte.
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
    // 100 bytes make 34 groups of three (the last one padded), and 34 × 4 = 136 characters, with
    // no line break added.
    std::string hundred(100, 'x');
    std::string encoded = base64_encode(hundred);
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(Base64, AgreesWithTheBase64Program) {
    test::temp_dir dir;
    // A fixed seed makes the 5000 random bytes the same on every run; -w0 stops the program
    // wrapping lines, so its output must equal base64_encode exactly.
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

// "YW!j" shows the two stages: '!' is graphic, so it passes the filter and reaches the decoder,
// which rejects it and gives empty; tab and 0xE4 are dropped before decoding.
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

TEST(JoinStrings, Cases) {
    EXPECT_EQ(join_strings({}, "@##@"), "");
    EXPECT_EQ(join_strings({"one"}, "@##@"), "one");
    EXPECT_EQ(join_strings({"a", "b", "c"}, "@##@"), "a@##@b@##@c");
    // Two empty texts give just the one separator between them.
    EXPECT_EQ(join_strings({"", ""}, "|"), "|");
}

// Coding names are compared case for case: "Base64" and "HEX" fall to plain text, which is
// returned up to its first zero byte.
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

TEST(TextConversions, GbkAgreesWithIconv) {
    const std::string name = "印章文件-1.dat";
    std::string expected;
    // iconv is the reference for the GBK bytes of a mixed Chinese and ASCII file name, and
    // converting back must return the original UTF-8.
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
    // A four-byte UTF-8 sequence that GBK cannot hold is dropped whole, leaving only its
    // neighbours.
    EXPECT_EQ(utf8_to_gbk("a\xF0\x9F\x98\x80"
                          "b"),
              "ab");
}

}  // namespace
}  // namespace velmora
