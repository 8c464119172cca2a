// Name printing: SERIALNUMBER at relative-name boundaries only, the UTF-8-safe cut,
// and "SERIALNUMBER" accepted when names are built.
#include "gmext/gm_names.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "gmext/gm_init.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {
namespace {

// One attribute of a test name: the field name as passed to name_add_entry_by_txt and its value as
// UTF-8 bytes.
struct entry {
    const char* field;
    std::string value;
    int set;  // 0 new relative name, -1 join the previous one
};

// Appends every entry at the end (loc -1) through the layer's name_add_entry_by_txt, so
// "SERIALNUMBER" is accepted as a field name. Returns null at the first refused entry, and the
// partly built name is freed.
ossl_ptr<X509_NAME> make_name(const std::vector<entry>& entries) {
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    for (const entry& e : entries) {
        int set = e.set;
        if (name_add_entry_by_txt(name.get(), e.field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(e.value.data()),
                                  static_cast<int>(e.value.size()), -1, set) != 1)
            return nullptr;
    }
    return name;
}

// Pins the combined flag value as a number, so a change to either XN_FLAG_RFC2253 or
// ASN1_STRFLGS_ESC_MSB shows up here.
TEST(GmNamesTest, FlagsAreRfc2253WithoutMsbEscapes) { EXPECT_EQ(k_dn_print_flags, 0x1110313UL); }

// Printing reverses the entry order, so the entry added last is printed first. In "inside a value"
// the comma is printed as "\,". The scanner steps over the escaped character, so the
// "serialNumber=" that follows it is not at a boundary and keeps its stock spelling.
TEST(GmNamesTest, SerialNumberRenamedOnlyWhereAnAttributeStarts) {
    ASSERT_TRUE(gm_init());
    struct row {
        const char* label;
        std::vector<entry> entries;
        std::string expected;
    } rows[] = {
        {"plain", {{"CN", "a", 0}, {"SERIALNUMBER", "123", 0}}, "SERIALNUMBER=123,CN=a"},
        {"long name", {{"CN", "a", 0}, {"serialNumber", "123", 0}}, "SERIALNUMBER=123,CN=a"},
        {"multi-valued", {{"CN", "a", 0}, {"serialNumber", "1", -1}}, "SERIALNUMBER=1+CN=a"},
        {"inside a value", {{"CN", "x,serialNumber=1", 0}}, "CN=x\\,serialNumber=1"},
        {"after escaped backslash",
         {{"O", "y\\", 0}, {"serialNumber", "2", 0}},
         "SERIALNUMBER=2,O=y\\\\"},
        {"value text", {{"CN", "serialNumber=", 0}}, "CN=serialNumber="},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        ossl_ptr<X509_NAME> name = make_name(r.entries);
        ASSERT_NE(name, nullptr);
        std::string out;
        ASSERT_TRUE(print_name(name.get(), out));
        EXPECT_EQ(out, r.expected);
    }
}

// The layer maps only the exact upper-case spelling. Other names go to the library lookup, which
// is case-sensitive and does not trim spaces.
TEST(GmNamesTest, FieldNames) {
    ASSERT_TRUE(gm_init());
    EXPECT_EQ(name_field_nid("SERIALNUMBER"), NID_serialNumber);
    EXPECT_EQ(name_field_nid("serialNumber"), NID_serialNumber);
    EXPECT_EQ(name_field_nid("serialnumber"), NID_undef);
    EXPECT_EQ(name_field_nid("CN"), NID_commonName);
    EXPECT_EQ(name_field_nid("2.5.4.3"), NID_commonName);
    EXPECT_EQ(name_field_nid(" CN"), NID_undef);
    // The stock library does not know the upper-case spelling.
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    const unsigned char v[] = "1";
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), "SERIALNUMBER", MBSTRING_UTF8, v, 1, -1, 0),
              0);
    // The refused stock call leaves an error queued; clearing it keeps it from reaching later
    // tests.
    ERR_clear_error();
}

// han is the bytes E5 BC A0. For "ab"+han cut to 4, text[4]=A0 and text[3]=BC are continuation
// bytes, so end backs off to 2 and "ab" is left. With a limit of 5 the text already fits and is
// returned unchanged.
TEST(GmNamesTest, CutNeverSplitsAUtf8Character) {
    const std::string han = "\xE5\xBC\xA0";  // one three-byte character
    struct row {
        std::string text;
        size_t max;
        std::string expected;
    } rows[] = {
        {"abc", 5, "abc"},     {"abcdef", 3, "abc"},  {"ab" + han, 5, "ab" + han},
        {"ab" + han, 4, "ab"}, {"ab" + han, 3, "ab"}, {"ab" + han + "c", 5, "ab" + han},
        {han, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text + " / " + std::to_string(r.max));
        std::string t = r.text;
        cut_utf8(t, r.max);
        EXPECT_EQ(t, r.expected);
    }
}

TEST(GmNamesTest, RenameHappensBeforeTheCut) {
    ASSERT_TRUE(gm_init());
    // A long name whose 256-byte cut falls inside "serialNumber": the shown text is
    // cut, not the stock one.
    std::string o(60, 'o');
    // Printed in reverse order, this is "O=" plus 55 p (57 bytes), then three ",O=" plus 60 o (63
    // bytes each, 189 bytes). That makes 246 bytes before ",SERIALNUMBER=9", and 261 bytes in all.
    ossl_ptr<X509_NAME> name = make_name({{"serialNumber", "9", 0},
                                          {"O", o, 0},
                                          {"O", o, 0},
                                          {"O", o, 0},
                                          {"O", std::string(55, 'p'), 0}});
    ASSERT_NE(name, nullptr);
    std::string full, cut;
    ASSERT_TRUE(print_name(name.get(), full));
    ASSERT_TRUE(print_name(name.get(), 256, cut));
    ASSERT_GT(full.size(), 256u);
    EXPECT_EQ(cut, full.substr(0, 256));
    EXPECT_NE(full.find(",SERIALNUMBER=9"), std::string::npos);
    // The 256-byte cut keeps 10 bytes after byte 246, ending inside the renamed attribute. This
    // shows the cut is taken from the upper-case text.
    EXPECT_EQ(cut.substr(246), ",SERIALNUM");
}

}  // namespace
}  // namespace velmora::gmext
