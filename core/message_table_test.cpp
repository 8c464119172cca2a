// The generated message tables hold every result code's texts: the control's table
// in English and Chinese for the 38 own codes, the service's table in Chinese for the
// own codes (under their value) and the 57 SKF codes (under code << 4). The data file
// is read here on its own, so a row the generator drops or mangles is caught.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/result_code.h"
#include "base/codecs.h"
#include "resources/message_table.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

// Linear scan that answers the first entry matching both id and language, or null; a second entry
// with the same pair later in the table is never reached.
const char16_t* find_text(const message_table& table, uint32_t id, uint16_t language) {
    for (size_t i = 0; i < table.count; ++i) {
        if (table.entries[i].id == id && table.entries[i].language == language)
            return table.entries[i].text;
    }
    return nullptr;
}

std::u16string utf16(const std::string& s) { return velmora::utf8_to_utf16(s); }

// One data-file row: the code parsed from the first column as hexadecimal, the other three columns
// kept as raw UTF-8 text.
struct tsv_row {
    uint32_t code;
    std::string name, english, chinese;
};

std::filesystem::path tree() { return test::source_dir(); }

// When the file cannot be opened, the check fails and the loop reads nothing, so the table test
// then fails on its counts rather than on rows.
std::vector<tsv_row> read_tsv() {
    std::ifstream in(tree() / "resources" / "result_codes.tsv");
    EXPECT_TRUE(in.is_open()) << "cannot read result_codes.tsv";
    std::vector<tsv_row> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Empty lines and lines starting with '#' are comments and yield no row.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t start = 0;
        // Splits on every tab, so two tabs in a row give an empty field and a trailing tab gives
        // an empty last field; "A0070001\tX\tEn\tZh" yields four fields.
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // A row without exactly four fields fails the test, but reading goes on with the next
        // line.
        if (f.size() != 4) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        rows.push_back({static_cast<uint32_t>(std::stoul(f[0], nullptr, 16)), f[1], f[2], f[3]});
    }
    return rows;
}

// Each row must fall into exactly one range, and rows must come in ascending order, because the
// running count is compared with the code: the third own row must be 0xA0070003.
TEST(MessageTables, EveryCodeHasItsTextsInEveryTable) {
    auto rows = read_tsv();
    size_t own = 0, skf = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Every stored text ends in CRLF, so the expected text gets it appended.
        const std::u16string chinese = utf16(r.chinese) + u"\r\n";
        const char16_t* service = nullptr;
        // 0xA0070001 to 0xA0070026 spans 38 codes, since 0x26 is 38.
        if (r.code >= 0xA0070001u && r.code <= 0xA0070026u) {
            ++own;
            EXPECT_EQ(r.code, 0xA0070000u + own) << "own codes run without gaps";
            ASSERT_FALSE(r.english.empty());
            const char16_t* en = find_text(control_message_table, r.code, 1033);
            const char16_t* zh = find_text(control_message_table, r.code, 2052);
            ASSERT_NE(en, nullptr);
            ASSERT_NE(zh, nullptr);
            EXPECT_EQ(std::u16string(en), utf16(r.english) + u"\r\n");
            EXPECT_EQ(std::u16string(zh), chinese);
            // Own codes sit in the service table in Chinese only, under their plain value.
            service = find_text(service_message_table, r.code, 2052);
            EXPECT_EQ(find_text(service_message_table, r.code, 1033), nullptr);
        } else if (r.code >= 0x0A000001u && r.code <= 0x0A000039u) {
            ++skf;
            EXPECT_EQ(r.code, 0x0A000000u + skf) << "SKF codes run without gaps";
            EXPECT_TRUE(r.english.empty());
            // Service entries sit under the code shifted left by four, so 0x0A000001 is stored as
            // 0xA0000010.
            service = find_text(service_message_table, r.code << 4, 2052);
            // Not under the code itself, and not in the control.
            EXPECT_EQ(find_text(service_message_table, r.code, 2052), nullptr);
            EXPECT_EQ(find_text(control_message_table, r.code, 2052), nullptr);
        } else {
            ADD_FAILURE() << "code outside both ranges";
            continue;
        }
        // ASSERT returns from the whole test, so a missing text stops the remaining rows and the
        // final counts as well.
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(std::u16string(service), chinese);
    }
    // The service table holds 38 + 57 = 95 entries; the control table holds 38 codes in two
    // languages, 76.
    EXPECT_EQ(own, 38u);
    EXPECT_EQ(skf, 57u);
    EXPECT_EQ(service_message_table.count, 95u);
    EXPECT_EQ(control_message_table.count, 76u);
}

// Texts stand exactly as the deliverables show them, misspellings included, under the
// generated constants (the first and last of each range among them).
TEST(MessageTables, TextsAreKeptVerbatim) {
    struct {
        const message_table* table;
        uint32_t id;
        uint16_t language;
        const char16_t* text;
    } cases[] = {
        {&control_message_table, CORE_E_CERT_NOT_EXIST, 1033, u"Special cert isn't exsit\r\n"},
        {&control_message_table, CORE_E_PKCS7_DECODE, 1033, u"PKCS7 singature decode failed.\r\n"},
        {&control_message_table, CORE_E_NO_SM2_DECRYPT_CERT, 1033,
         u"SM2 pfx for decrpting envelope is not exsits.\r\n"},
        {&control_message_table, CORE_E_SIGN_FAILED, 1033, u"Singature failed.\r\n"},
        {&control_message_table, CORE_E_EMPTY_FILE, 1033, u"Empty file\r\n"},
        {&control_message_table, CORE_E_BAD_KEY_ALG, 1033, u"Invalid key algorithm.\r\n"},
        {&control_message_table, CORE_E_PKCS7_DECODE, 2052, u"PKCS7 签名解析失败\r\n"},
        {&service_message_table, CORE_E_NO_CERT_IN_STORE, 2052, u"证书库中没有可用的证书\r\n"},
        {&service_message_table, 0xA0000240u, 2052, u"PIN不正确\r\n"},
        {&service_message_table, SAR_HASHOBJERR << 4, 2052, u"HASH对象错\r\n"},
        {&service_message_table, SAR_FAIL << 4, 2052, u"失败\r\n"},
        {&service_message_table, SAR_DEVICE_NOT_EXIST << 4, 2052, u"设备不存在\r\n"},
    };
    // The lookup must find the given table, id and language, and the text must match exactly, CRLF
    // included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const char16_t* text = find_text(*c.table, c.id, c.language);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), c.text);
    }
}

}  // namespace
}  // namespace velmora
