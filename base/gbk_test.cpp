// GBK converter tests: each policy on text GBK holds, on characters it lacks, on
// malformed input and on input cut short. The GBK bytes of the Chinese texts are the
// ones `iconv -f UTF-8 -t GBK` gives.

#include "base/gbk.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

constexpr const char* k_untouched = "untouched";

struct policy_case {
    const char* label;
    std::string in;
    std::string dropped;
    std::string replaced;  // with "?" (or U+FFFD toward UTF-8)
    bool stops;            // `stop` fails
};

template <class Convert>
void run(const policy_case& c, Convert convert, std::string_view replacement) {
    SCOPED_TRACE(c.label);
    std::string out = k_untouched;
    ASSERT_TRUE(convert(c.in, gbk_policy{unconvertible::drop}, out));
    EXPECT_EQ(out, c.dropped);
    out = k_untouched;
    ASSERT_TRUE(convert(c.in, gbk_policy{unconvertible::replace, replacement}, out));
    EXPECT_EQ(out, c.replaced);
    out = k_untouched;
    EXPECT_EQ(convert(c.in, gbk_policy{unconvertible::stop}, out), !c.stops);
    EXPECT_EQ(out, c.stops ? std::string(k_untouched) : c.dropped);
}

TEST(Gbk, FromUtf8ByPolicy) {
    const policy_case cases[] = {
        {"Chinese and ASCII", "印章.dat", "\xD3\xA1\xD5\xC2.dat", "\xD3\xA1\xD5\xC2.dat", false},
        {"empty", "", "", "", false},
        // iconv stops at the lead byte and the converter steps one byte: the three
        // continuation bytes are malformed on their own, so each is replaced too.
        {"a character GBK lacks", "a\xF0\x9F\x98\x80z", "az", "a????z", true},
        {"Hangul, which GBK lacks", "\xED\x95\x9C", "", "???", true},
        {"the euro sign, which iconv's GBK holds at 0x80", "\xE2\x82\xAC", "\x80", "\x80", false},
        {"malformed UTF-8", "a\xFFz", "az", "a?z", true},
        {"a surrogate in UTF-8", "\xED\xA0\x80z", "z", "???z", true},
        {"cut short at the end", "a\xE5\xAF", "a", "a??", true},
    };
    for (const auto& c : cases)
        run(
            c,
            [](std::string_view in, gbk_policy p, std::string& out) {
                return utf8_to_gbk(in, p, out);
            },
            "?");
}

TEST(Gbk, ToUtf8ByPolicy) {
    const policy_case cases[] = {
        {"Chinese and ASCII", "\xD3\xA1\xD5\xC2.dat", "印章.dat", "印章.dat", false},
        {"lowest lead and trail", "\x81\x40", "丂", "丂", false},
        {"a lead before a blank", "\x81 x", " x", "\xEF\xBF\xBD x", true},
        {"an unassigned pair: its trail is read anew", "\xA1\x40x", "@x", "\xEF\xBF\xBD@x", true},
        {"0xFF", "a\xFF", "a", "a\xEF\xBF\xBD", true},
        {"a lead at the end", "a\xD3", "a", "a\xEF\xBF\xBD", true},
    };
    for (const auto& c : cases)
        run(
            c,
            [](std::string_view in, gbk_policy p, std::string& out) {
                return gbk_to_utf8(in, p, out);
            },
            "\xEF\xBF\xBD");
}

TEST(Gbk, FromCodePointsCountsReplacements) {
    std::u32string text = U"a印";
    text += U'\U0001F600';
    text += char32_t{0xD800};  // a lone surrogate as the UTF-16 reader hands it on
    text += U'b';
    std::string out = k_untouched;
    std::size_t replaced = 7;
    ASSERT_TRUE(utf32_to_gbk(text, {unconvertible::replace, "?"}, out, replaced));
    EXPECT_EQ(out, "a\xD3\xA1??b");
    EXPECT_EQ(replaced, 2u);
    ASSERT_TRUE(utf32_to_gbk(text, {unconvertible::drop}, out, replaced));
    EXPECT_EQ(out,
              "a\xD3\xA1"
              "b");
    EXPECT_EQ(replaced, 0u);
    out = k_untouched;
    EXPECT_FALSE(utf32_to_gbk(text, {unconvertible::stop}, out, replaced));
    EXPECT_EQ(out, k_untouched);
    ASSERT_TRUE(utf32_to_gbk(U"印", {unconvertible::stop}, out, replaced));
    EXPECT_EQ(out, "\xD3\xA1");
    EXPECT_EQ(replaced, 0u);
}

// Longer than one round of the converter's buffer, so iconv runs out of room
// mid-text and goes on.
TEST(Gbk, LongTextsConvertWhole) {
    std::string utf8, gbk;
    for (int i = 0; i < 1000; ++i) {
        utf8 += "印x";
        gbk += "\xD3\xA1x";
    }
    std::string out;
    ASSERT_TRUE(utf8_to_gbk(utf8, {unconvertible::stop}, out));
    EXPECT_EQ(out, gbk);
    ASSERT_TRUE(gbk_to_utf8(gbk, {unconvertible::stop}, out));
    EXPECT_EQ(out, utf8);
}

}  // namespace
}  // namespace velmora
