// ASCII case tests: only A-Z and a-z change, in bytes and UTF-16 units, and the
// process's locale makes no difference (a Turkish single-byte locale, where the C
// library's toupper('i') is 0xDD, when the machine has one).

#include "base/ascii_case.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <locale>
#include <string>

namespace velmora {
namespace {

// Every byte and a walk of UTF-16 units: letters move by 0x20, nothing else moves,
// so the dotted I, the dotless i, Latin-1 and full-width letters stay as they are.
void expect_only_ascii_letters_change() {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
        EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(b + 0x20) : c) << "byte " << b;
        EXPECT_EQ(ascii_upper(c), lower ? static_cast<char>(b - 0x20) : c) << "byte " << b;
    }
    for (unsigned u : {0x0130u, 0x0131u, 0x00C0u, 0x00E0u, 0xFF21u, 0xFF41u, 0x0041u, 0x007Au}) {
        const auto c = static_cast<char16_t>(u);
        const bool upper = u >= 'A' && u <= 'Z', lower = u >= 'a' && u <= 'z';
        EXPECT_EQ(ascii_lower(c), upper ? static_cast<char16_t>(u + 0x20) : c) << "unit " << u;
        EXPECT_EQ(ascii_upper(c), lower ? static_cast<char16_t>(u - 0x20) : c) << "unit " << u;
    }
}

TEST(AsciiCase, OnlyAsciiLettersChange) { expect_only_ascii_letters_change(); }

TEST(AsciiCase, TextsAndComparisons) {
    struct {
        const char* label;
        std::string a, b;
        bool equal;
    } cases[] = {
        {"same letters, other case", "Content-Disposition", "content-DISPOSITION", true},
        {"digits and signs as they are", "SGD_SM3-1", "sgd_sm3-1", true},
        {"one longer", "chunked", "chunked ", false},
        {"empty", "", "", true},
        {"Latin-1 letters differ", "\xC0", "\xE0", false},
        {"UTF-8 letters differ", "\xC3\x80", "\xC3\xA0", false},
        {"dotless i is no i", "\xC4\xB1", "I", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
        EXPECT_EQ(ascii_lower(c.a) == ascii_lower(c.b), c.equal);
        EXPECT_EQ(ascii_upper(c.a) == ascii_upper(c.b), c.equal);
        const std::u16string wa(c.a.begin(), c.a.end()), wb(c.b.begin(), c.b.end());
        EXPECT_EQ(ascii_iequals(wa, wb), c.equal);
    }
    EXPECT_EQ(ascii_lower(std::string_view("MiXeD \xC0z")), "mixed \xC0z");
    EXPECT_EQ(ascii_upper(std::string_view("MiXeD \xE0z")), "MIXED \xE0Z");
    EXPECT_EQ(ascii_lower(std::u16string_view(u"ÀBİ")), u"Àbİ");
    EXPECT_EQ(ascii_upper(std::u16string_view(u"àbı")), u"àBı");
    EXPECT_TRUE(ascii_iequals(std::u16string_view(u"User"), std::u16string_view(u"uSER")));
    EXPECT_FALSE(ascii_iequals(std::u16string_view(u"ＡＢ"), std::u16string_view(u"ａｂ")));
}

// Sets the C and C++ global locales for its scope, and puts the previous ones back.
class global_locale {
  public:
    explicit global_locale(const char* name) {
        const char* previous = std::setlocale(LC_ALL, nullptr);
        previous_c_ = previous ? previous : "C";
        active_ = std::setlocale(LC_ALL, name) != nullptr;
        if (active_) previous_cpp_ = std::locale::global(std::locale(name));
    }
    ~global_locale() {
        if (!active_) return;
        std::locale::global(previous_cpp_);
        std::setlocale(LC_ALL, previous_c_.c_str());
    }
    global_locale(const global_locale&) = delete;
    global_locale& operator=(const global_locale&) = delete;
    bool active() const { return active_; }

  private:
    std::string previous_c_;
    std::locale previous_cpp_;
    bool active_ = false;
};

TEST(AsciiCase, TheLocaleChangesNothing) {
    global_locale turkish("tr_TR.ISO-8859-9");
    if (!turkish.active())
        GTEST_SKIP() << "no tr_TR.ISO-8859-9 locale (localedef -i tr_TR -f ISO-8859-9 "
                        "tr_TR.ISO-8859-9 makes one)";
    // The locale is in force: the C library's own case mapping follows it. (A
    // constant argument would be folded by the compiler as in the C locale.)
    volatile int small_i = 'i';
    ASSERT_EQ(std::toupper(small_i), 0xDD);
    ASSERT_EQ(
        static_cast<unsigned char>(std::use_facet<std::ctype<char>>(std::locale()).toupper('i')),
        0xDD);
    expect_only_ascii_letters_change();
    EXPECT_EQ(ascii_upper(std::string_view("serialnumber")), "SERIALNUMBER");
    EXPECT_EQ(ascii_lower(std::string_view("SERIALNUMBER")), "serialnumber");
    EXPECT_TRUE(ascii_iequals("I", "i"));
}

}  // namespace
}  // namespace velmora
