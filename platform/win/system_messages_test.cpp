// Every platform code the tree defines has its system text in English and Chinese.
// The codes are collected from the sources themselves (every constant named like a
// Win32, HRESULT, NTE, CRYPT_E or SEC_E code, wherever it is defined), so a code added
// later without its texts fails here.

#include "platform/win/system_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "base/winerror.h"
#include "testsupport/test_support.h"

namespace {

// Name -> value of every code constant defined outside the tests.
std::map<std::string, uint32_t> code_constants() {
    static const std::regex definition(
        R"(constexpr\s+(?:uint32_t|DWORD|LONG|HRESULT|result_code)\s+)"
        R"(((?:ERROR|E|NTE|CRYPT_E|SEC_E)_[A-Z0-9_]*)\s*=\s*(0[xX][0-9A-Fa-f]+|[0-9]+)[uUlL]*\s*;)");
    std::map<std::string, uint32_t> found;
    const std::filesystem::path tree = velmora::test::source_dir();
    for (const char* folder :
         {"base", "core", "skf", "service", "gmext", "control", "resources", "platform", "tools"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree / folder)) {
            const std::filesystem::path& p = entry.path();
            const std::string name = p.filename().string();
            if (!entry.is_regular_file() || (p.extension() != ".h" && p.extension() != ".cpp") ||
                name.find("_test") != std::string::npos)
                continue;
            std::ifstream in(p);
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end;
                 ++it) {
                std::string code_name = (*it)[1];
                while (!code_name.empty() && code_name.back() == '_') code_name.pop_back();
                found[code_name] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 0));
            }
        }
    }
    return found;
}

const char16_t* find_text(uint32_t id, uint16_t language) {
    const velmora::message_table& table = velmora::win::system_message_table;
    for (size_t i = 0; i < table.count; ++i)
        if (table.entries[i].id == id && table.entries[i].language == language)
            return table.entries[i].text;
    return nullptr;
}

TEST(SystemMessages, EveryPlatformCodeOfTheTreeHasBothTexts) {
    const std::map<std::string, uint32_t> codes = code_constants();
    // The walk found the definitions at all: the header's codes and a local one.
    ASSERT_EQ(codes.count("NTE_BAD_ALGID"), 1u);
    EXPECT_EQ(codes.at("NTE_BAD_ALGID"), NTE_BAD_ALGID);
    EXPECT_EQ(codes.at("NTE_BAD_LEN"), NTE_BAD_LEN);
    EXPECT_EQ(codes.at("SEC_E_ENCRYPT_FAILURE"), SEC_E_ENCRYPT_FAILURE);
    EXPECT_EQ(codes.at("CRYPT_E_NO_DECRYPT_CERT"), CRYPT_E_NO_DECRYPT_CERT);
    EXPECT_EQ(codes.count("ERROR_NO_UNICODE_TRANSLATION"), 1u);
    for (const auto& [name, code] : codes) {
        SCOPED_TRACE(name);
        // A Win32 code in HRESULT form has the Win32 code's text.
        const uint32_t id = (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
        for (uint16_t language : {uint16_t{1033}, uint16_t{2052}}) {
            const char16_t* text = find_text(id, language);
            if (text == nullptr) {
                ADD_FAILURE() << "no text in language " << language;
                continue;
            }
            const std::u16string t(text);
            EXPECT_GT(t.size(), 2u);
            EXPECT_EQ(t.substr(t.size() - 2), u"\r\n");
        }
    }
}

}  // namespace
