// error_text over the service's table and the system's: own codes, shifted SKF
// codes, codes without text, and a user language the table lacks.

#include "service/error_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/result_code.h"
#include "platform/win/format_message.h"
#include "resources/message_table.h"
#include "service/process_shell.h"

namespace velmora {
namespace {

// Each test starts without VELMORA_LANG, and TearDown clears it again so a language set by one
// test never carries into the next.
class ErrorText : public ::testing::Test {
  protected:
    void SetUp() override { ::unsetenv("VELMORA_LANG"); }
    void TearDown() override { ::unsetenv("VELMORA_LANG"); }
};

TEST_F(ErrorText, TextsByMessageId) {
    // One row per message id: a label shown by SCOPED_TRACE, the id passed to error_text, and the
    // UTF-8 text expected back.
    struct {
        const char* label;
        uint32_t id;
        const char* text;
    } cases[] = {
        {"own code", CORE_E_NO_CERT_IN_STORE, "证书库中没有可用的证书"},
        {"own code with a blank", CORE_E_PKCS7_DECODE, "PKCS7 签名解析失败"},
        {"last own code", CORE_E_BAD_KEY_ALG, "无效的密钥算法"},
        {"SKF code shifted", SAR_PIN_INCORRECT << 4, "PIN不正确"},
        {"first SKF code shifted", 0xA0000010u, "失败"},
        {"last SKF code shifted", SAR_DEVICE_NOT_EXIST << 4, "设备不存在"},
        {"SKF code not shifted", SAR_PIN_INCORRECT, "服务器内部错误"},
        {"unknown code", 0x12345678u, "服务器内部错误"},
        {"own range past its end", 0xA0070027u, "服务器内部错误"},
        {"CryptoAPI code shifted as the SKF routes do", NTE_BAD_SIGNATURE << 4, "服务器内部错误"},
        {"success from the system's messages", 0, "操作成功完成。"},
        {"CryptoAPI code from the system's messages", NTE_BAD_SIGNATURE, "签名无效。"},
        {"the provider's refusal of a cipher", NTE_BAD_ALGID, "指定了无效的算法。"},
        {"the provider's refusal of a key length", NTE_BAD_LEN, "不正确的长度。"},
    };
    // SCOPED_TRACE names the row, so a failing comparison shows which row it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_text_as_utf8(c.id), c.text);
    }
    // Checks the UTF-16 result itself, before any conversion to UTF-8.
    EXPECT_EQ(error_text(SAR_FAIL << 4), u"失败");
}

// With VELMORA_LANG set to 1033, ids from the service's table fall back to the fixed text, while
// the system's messages still answer in English. Setting 2052 brings the table's texts back.
TEST_F(ErrorText, UserLanguageWithoutTexts) {
    ::setenv("VELMORA_LANG", "1033", 1);
    EXPECT_EQ(error_text_as_utf8(CORE_E_NO_CERT_IN_STORE), "服务器内部错误");
    EXPECT_EQ(error_text_as_utf8(SAR_PIN_INCORRECT << 4), "服务器内部错误");
    // The system's messages exist in English.
    EXPECT_EQ(error_text_as_utf8(0), "The operation completed successfully.");
    ::setenv("VELMORA_LANG", "2052", 1);
    EXPECT_EQ(error_text_as_utf8(CORE_E_NO_CERT_IN_STORE), "证书库中没有可用的证书");
}

// Points module_instance at a handle that has no table yet and checks that the first lookup
// registers service_message_table on it. Then it unregisters the table and restores the saved
// handle, so later tests find the module as before.
TEST_F(ErrorText, TheModuleThatWinMainStoredGetsTheTable) {
    HMODULE saved = module_instance;
    module_instance = reinterpret_cast<HMODULE>(uintptr_t{0x4000});
    EXPECT_EQ(error_text_as_utf8(CORE_E_CERT_NOT_READY), "证书没有准备好");
    EXPECT_EQ(win::peek_module_message_table(module_instance), &service_message_table);
    win::set_module_message_table(module_instance, nullptr);
    module_instance = saved;
}

}  // namespace
}  // namespace velmora
