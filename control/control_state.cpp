// Shared state and conversions of the control's methods.
#include "control/control_state.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "control/velmora_module.h"
#include "platform/com/text_convert.h"
#include "platform/win/format_message.h"
#include "platform/win/local_memory.h"

namespace velmora::control {

namespace {

// Starts at RESULT_OK when the library loads and is shared by every control in the process. It is
// atomic, so a method can read or store it without holding control_lock.
std::atomic<result_code> g_last_error{RESULT_OK};

template <typename String>
String to_code_page(BSTR arg, UINT code_page) {
    String out;
    if (!arg) return out;
    size_t length = 0;
    size_t total = SysStringLen(arg);
    while (length < total && arg[length] != 0) ++length;  // up to the first NUL
    if (length == 0) return out;
    // A null output buffer makes the call return only the byte count it needs. A result of 0 means
    // the conversion failed, and the empty string is returned.
    int n = WideCharToMultiByte(code_page, 0, arg, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    n = WideCharToMultiByte(code_page, 0, arg, static_cast<int>(length), out.data(), n, nullptr,
                            nullptr);
    // The second pass may report failure (0), which leaves the string empty rather than holding n
    // unwritten bytes.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t nul = out.find('\0');
    if (nul != String::npos) out.resize(nul);
    return out;
}

template <typename Wide = std::u16string>
BSTR to_bstr(std::string_view text, UINT code_page) {
    // Example: "ab\0cd" is cut to "ab" before conversion, so nothing after the first NUL reaches
    // the result.
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    // Empty or unconvertible text gives an empty BSTR, not null, so null comes back only when the
    // allocation fails.
    if (text.empty()) return SysAllocString(u"");
    int n =
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return SysAllocString(u"");
    // Wide is a template parameter, so utf8_secret_result can pass a wiping string type. The
    // explicit length passed to MultiByteToWideChar adds no terminator, and c_str supplies one.
    Wide wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return SysAllocString(wide.c_str());
}

}  // namespace

// The function-local static is built on first use, and C++ makes that initialisation thread-safe.
std::recursive_mutex& control_lock() {
    static std::recursive_mutex lock;
    return lock;
}

result_code last_error() { return g_last_error.load(); }
void set_last_error(result_code code) { g_last_error.store(code); }

HRESULT method_result(result_code rc) {
    if (rc == 0) return S_OK;
    // A failing HRESULT has its top bit set, so it is negative as int32_t. A positive code such as
    // 5 becomes E_FAIL.
    if (static_cast<int32_t>(rc) < 0) return static_cast<HRESULT>(rc);
    return E_FAIL;
}

// SysStringLen returns 0 for a null BSTR, so a missing argument and "" both count as empty.
bool is_empty_arg(BSTR arg) { return SysStringLen(arg) == 0; }

std::string utf8_arg(BSTR arg) { return to_code_page<std::string>(arg, CP_UTF8); }
std::string acp_arg(BSTR arg) { return to_code_page<std::string>(arg, CP_THREAD_ACP); }
secure_string utf8_secret_arg(BSTR arg) { return to_code_page<secure_string>(arg, CP_UTF8); }

BSTR utf8_result(std::string_view text) { return to_bstr(text, CP_UTF8); }
BSTR acp_result(std::string_view text) { return to_bstr(text, CP_THREAD_ACP); }
BSTR utf8_secret_result(std::string_view text) { return to_bstr<secure_u16string>(text, CP_UTF8); }

std::u16string error_description(uint32_t code) {
    // module_instance is set by DllMain. Before that happens, the library's own instance is used.
    HINSTANCE source = module_instance ? module_instance : own_instance();
    LPWSTR buffer = nullptr;
    // FROM_HMODULE combined with FROM_SYSTEM searches the module's message table first and then
    // the system's. ALLOCATE_BUFFER makes the call allocate buffer, which is why LocalFree
    // follows.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM,
                             source, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0,
                             nullptr);
    std::u16string text =
        n && buffer ? std::u16string(buffer, n) : std::u16string(u"服务器内部错误");
    if (buffer) LocalFree(buffer);
    // The suffix holds at most "(0x" plus 8 hex digits, ")" and a NUL, 13 bytes in all. Example:
    // code 5 gives "(0x5)".
    char tail[20];
    std::snprintf(tail, sizeof tail, "(0x%x)", code);
    // The suffix is plain ASCII, so each byte widens directly to one UTF-16 unit.
    for (const char* p = tail; *p; ++p) text += static_cast<char16_t>(*p);
    return text;
}

}  // namespace velmora::control
