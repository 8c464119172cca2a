// FormatMessageW over the generated tables and the system table: search order,
// languages, the failure codes Windows gives, both kinds of output buffer.

#include "platform/win/format_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win/last_error.h"
#include "platform/win/local_memory.h"
#include "base/winerror.h"

namespace {

// Both sources with the module's table first, text as stored, and an allocated buffer; lookup
// depends on FORMAT_MESSAGE_ALLOCATE_BUFFER, since with its size of 0 the caller's-buffer mode
// would always fail with 122.
constexpr DWORD k_service_flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                                  FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;

// Stand-in module handles; only their identity matters.
HMODULE fake_module(uintptr_t n) { return reinterpret_cast<HMODULE>(n * 16); }

// Each test starts with VELMORA_LANG unset, so LANG_USER_DEFAULT resolves to 2052, and with
// service_ and control_ registered; the registry is process-wide, so TearDown must undo every
// registration or it would leak into later tests.
class FormatMessage : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a std::string because the pointer getenv returns may not stay
        // valid after the unsetenv and setenv calls that follow.
        const char* old = std::getenv("VELMORA_LANG");
        if (old) saved_ = old;
        ::unsetenv("VELMORA_LANG");
        velmora::win::set_module_message_table(service_, &velmora::service_message_table);
        velmora::win::set_module_message_table(control_, &velmora::control_message_table);
    }
    void TearDown() override {
        velmora::win::set_module_message_table(service_, nullptr);
        velmora::win::set_module_message_table(control_, nullptr);
        // NullSourceIsTheProgramsModule registers the null module, so its entry is removed here as
        // well.
        velmora::win::set_module_message_table(nullptr, nullptr);
        if (saved_)
            ::setenv("VELMORA_LANG", saved_->c_str(), 1);
        else
            ::unsetenv("VELMORA_LANG");
    }

    // The call as the service and the control make it; nullopt on failure, with
    // the last error in `error`.
    static std::optional<std::u16string> lookup(HMODULE module, DWORD id, DWORD language,
                                                DWORD& error, DWORD flags = k_service_flags) {
        LPWSTR text = nullptr;
        // Clearing the error first keeps a code left by an earlier call from being read as this
        // call's failure.
        SetLastError(0);
        DWORD n = FormatMessageW(flags, module, id, language, reinterpret_cast<LPWSTR>(&text), 0,
                                 nullptr);
        error = GetLastError();
        if (n == 0) {
            // On failure FormatMessageW has already stored null through the pointer, so text must
            // still be null here.
            EXPECT_EQ(text, nullptr);
            return std::nullopt;
        }
        EXPECT_NE(text, nullptr);
        // n counts the characters without the terminator, and the next line checks that the
        // terminator is at text[n].
        std::u16string out(text, n);
        EXPECT_EQ(text[n], u'\0');
        EXPECT_EQ(LocalFree(text), nullptr);
        return out;
    }

    HMODULE service_ = fake_module(1);
    HMODULE control_ = fake_module(2);
    std::optional<std::string> saved_;
};

TEST_F(FormatMessage, TablesAndLanguages) {
    // Trace of "service table has no English": 1033 resolves to 1033, the service table has the id
    // but not in 1033 (no_language), and the system table lacks the id (no_id), which does not
    // replace no_language, so the call fails with 1815.
    struct {
        const char* label;
        const char* lang;  // VELMORA_LANG, null: unset
        HMODULE module;
        DWORD id;
        DWORD language;
        const char16_t* text;  // null: fails with `error`
        DWORD error;
    } cases[] = {
        {"own code, default language", nullptr, fake_module(1), 0xA0070001u, LANG_USER_DEFAULT,
         u"证书库中没有可用的证书\r\n", 0},
        {"SKF code under code << 4", nullptr, fake_module(1), 0xA0000240u, LANG_USER_DEFAULT,
         u"PIN不正确\r\n", 0},
        {"SKF code unshifted is unknown", nullptr, fake_module(1), 0x0A000024u, LANG_USER_DEFAULT,
         nullptr, ERROR_MR_MID_NOT_FOUND},
        {"unknown id", nullptr, fake_module(1), 0xA00700FFu, LANG_USER_DEFAULT, nullptr,
         ERROR_MR_MID_NOT_FOUND},
        {"service table has no English", "1033", fake_module(1), 0xA0070001u, LANG_USER_DEFAULT,
         nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
        {"control in English", "1033", fake_module(2), 0xA0070010u, LANG_USER_DEFAULT,
         u"Special cert isn't exsit\r\n", 0},
        {"control in Chinese", "2052", fake_module(2), 0xA0070010u, LANG_USER_DEFAULT,
         u"指定证书不存在\r\n", 0},
        {"hexadecimal language", "0x0409", fake_module(2), 0xA0070007u, LANG_USER_DEFAULT,
         u"Empty file\r\n", 0},
        {"unusable language value falls back to 2052", "english", fake_module(2), 0xA0070007u,
         LANG_USER_DEFAULT, u"文件为空\r\n", 0},
        {"explicit language", nullptr, fake_module(2), 0xA0070007u, 1033, u"Empty file\r\n", 0},
        {"a language nobody has", nullptr, fake_module(2), 0xA0070007u, 1041, nullptr,
         ERROR_RESOURCE_LANG_NOT_FOUND},
        {"neutral walks to US English", "1041", fake_module(2), 0xA0070007u, LANG_NEUTRAL,
         u"Empty file\r\n", 0},
        {"system after the module", nullptr, fake_module(1), 0, LANG_USER_DEFAULT,
         u"操作成功完成。\r\n", 0},
        {"system in English", "1033", fake_module(1), 0, LANG_USER_DEFAULT,
         u"The operation completed successfully.\r\n", 0},
        {"Win32 code in HRESULT form", "1033", fake_module(1), 0x80070002u, LANG_USER_DEFAULT,
         u"The system cannot find the file specified.\r\n", 0},
        {"CryptoAPI code", "1033", fake_module(1), 0x80090006u, LANG_USER_DEFAULT,
         u"Invalid Signature.\r\n", 0},
        {"module without a table", nullptr, fake_module(3), 0xA0070001u, LANG_USER_DEFAULT, nullptr,
         ERROR_MR_MID_NOT_FOUND},
    };
    // The variable is set or unset for every case because GetUserDefaultLangID reads it on each
    // call; "english" fails strtoul's end check and gives 2052.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.lang)
            ::setenv("VELMORA_LANG", c.lang, 1);
        else
            ::unsetenv("VELMORA_LANG");
        DWORD error = 0;
        // For "neutral walks to US English", language 0 tries 0, then 1041 twice, then 1033, and
        // finds the text at 1033; for 0x80070002 the system search uses id 2.
        auto text = lookup(c.module, c.id, c.language, error);
        if (c.text) {
            ASSERT_TRUE(text.has_value()) << "error " << error;
            EXPECT_EQ(*text, c.text);
        } else {
            EXPECT_FALSE(text.has_value());
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(FormatMessage, UserDefaultLanguage) {
    // SetUp left VELMORA_LANG unset, so this is the default.
    EXPECT_EQ(GetUserDefaultLangID(), 2052);
    ::setenv("VELMORA_LANG", "1033", 1);
    EXPECT_EQ(GetUserDefaultLangID(), 1033);
    ::setenv("VELMORA_LANG", "70000", 1);
    // 70000 is above 0xFFFF, so it is rejected and the default applies.
    EXPECT_EQ(GetUserDefaultLangID(), 2052);
    EXPECT_EQ(LANG_USER_DEFAULT, 0x0400);
    // (2 << 10) | 4 = 2048 + 4 = 2052; the next line gives (1 << 10) | 9 = 1033, and
    // LANG_USER_DEFAULT is (1 << 10) | 0 = 0x400.
    EXPECT_EQ(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), 2052);
    EXPECT_EQ(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 1033);
}

TEST_F(FormatMessage, NullSourceIsTheProgramsModule) {
    DWORD error = 0;
    // With nothing registered for the null handle, the module search finds no table and the system
    // table lacks the id, so the call fails with 317.
    EXPECT_FALSE(lookup(nullptr, 0xA0070002u, LANG_USER_DEFAULT, error).has_value());
    EXPECT_EQ(error, ERROR_MR_MID_NOT_FOUND);
    velmora::win::set_module_message_table(nullptr, &velmora::service_message_table);
    auto text = lookup(nullptr, 0xA0070002u, LANG_USER_DEFAULT, error);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, u"用户取消选择证书\r\n");
    // The null handle is an ordinary key of the registry.
    EXPECT_EQ(velmora::win::peek_module_message_table(nullptr), &velmora::service_message_table);
}

TEST_F(FormatMessage, SystemOnlyIgnoresTheModule) {
    DWORD error = 0;
    // Without FORMAT_MESSAGE_FROM_HMODULE, service_'s table is never searched even though it holds
    // this id, so only the system table's no_id counts.
    auto text = lookup(service_, 0xA0070001u, LANG_USER_DEFAULT, error,
                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER);
    EXPECT_FALSE(text.has_value());
    EXPECT_EQ(error, ERROR_MR_MID_NOT_FOUND);
}

TEST_F(FormatMessage, CallersBuffer) {
    const std::u16string expected = u"无效的密钥算法\r\n";
    WCHAR exact[16];
    // A size of length + 1 is the smallest that fits, so this call succeeds.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, service_,
                             0xA0070026u, LANG_USER_DEFAULT, exact,
                             static_cast<DWORD>(expected.size() + 1), nullptr);
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::u16string(exact), expected);

    WCHAR small[16];
    SetLastError(0);
    // A size equal to the length has no room for the terminator (length + 1 > size), so the call
    // fails with 122 and writes nothing.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, service_,
                       0xA0070026u, LANG_USER_DEFAULT, small, static_cast<DWORD>(expected.size()),
                       nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(FormatMessage, InsertsAndUnsupportedRequests) {
    DWORD error = 0;
    // Inserts need arguments: refused unless ignored.
    EXPECT_FALSE(lookup(service_, 317, 1033, error,
                        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    auto ignored = lookup(service_, 317, 1033, error,
                          FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_ALLOCATE_BUFFER);
    ASSERT_TRUE(ignored.has_value());
    // With inserts ignored, the %1 comes back as stored.
    EXPECT_NE(ignored->find(u"0x%1"), std::u16string::npos);
    // A text without inserts reads the same either way.
    auto plain = lookup(service_, 0, 1033, error,
                        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, u"The operation completed successfully.\r\n");

    // Each of these fails with 87: no source flag, FORMAT_MESSAGE_FROM_STRING, and 80 set in the
    // width mask (80 & 0xFF is nonzero).
    const DWORD refused[] = {
        FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,  // no source
        k_service_flags | FORMAT_MESSAGE_FROM_STRING,
        k_service_flags | 80,  // a line width
    };
    for (DWORD flags : refused) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(lookup(service_, 0, 1033, error, flags).has_value());
        EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    }
    SetLastError(0);
    // A null buffer fails with 87 before any search, and nothing is written through it.
    EXPECT_EQ(FormatMessageW(k_service_flags, service_, 0, 1033, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LocalMemory, AllocAndFree) {
    auto* p = static_cast<uint8_t*>(LocalAlloc(LPTR, 32));
    ASSERT_NE(p, nullptr);
    // LPTR includes LMEM_ZEROINIT, so the block comes from calloc.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(LocalFree(p), nullptr);
    void* empty = LocalAlloc(LMEM_FIXED, 0);
    // A 0-byte request is raised to 1 byte, so the block is not null.
    EXPECT_NE(empty, nullptr);
    LocalFree(empty);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    SetLastError(0);
    // Any flag outside LMEM_ZEROINIT is rejected with 87 before anything is allocated.
    EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
