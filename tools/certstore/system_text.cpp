// certstore's code texts; see system_text.h.
#include "tools/certstore/system_text.h"
#include "base/codecs.h"

#include <cstdio>

#include "platform/win/format_message.h"
#include "platform/win/local_memory.h"

namespace velmora::certstore {

std::string system_text(DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    LPWSTR text = nullptr;
    // Language 0: the user's language, else US English, as a console tool finds it.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string wide = n && text ? std::u16string(text, n) : std::u16string();
    LocalFree(text);
    while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' '))
        wide.pop_back();
    if (wide.empty()) return std::string("code ") + hex;
    return velmora::utf16_to_utf8(wide) + " (" + hex + ")";
}

}  // namespace velmora::certstore
