// error_text: one FormatMessageW call with the flags the service has always used,
// its buffer freed with LocalFree, the closing CR LF cut off.

#include "service/error_text.h"

#include "core/codecs.h"
#include "platform/win/format_message.h"
#include "platform/win/local_memory.h"
#include "resources/message_table.h"
#include "service/process_shell.h"

namespace velmora {

namespace {

// The service's module carries the service's message table, as its RT_MESSAGETABLE
// resource would on Windows. Registered here, the first time the module is used,
// so the table is there whichever handle wWinMain stored (or none, in tests).
HMODULE message_module() {
    HMODULE module = module_instance;
    if (win::peek_module_message_table(module) == nullptr)
        win::set_module_message_table(module, &service_message_table);
    return module;
}

}  // namespace

std::u16string error_text(uint32_t message_id) {
    LPWSTR buffer = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       message_module(), message_id, LANG_USER_DEFAULT,
                       reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        if (buffer) LocalFree(buffer);
        return k_internal_error_text;
    }
    // Every message ends in CR LF; a text shorter than that loses what it has
    // rather than reading before its start.
    std::u16string text(buffer, length >= 2 ? length - 2 : 0);
    LocalFree(buffer);
    return text;
}

std::string error_text_as_utf8(uint32_t message_id) {
    return utf16_to_utf8(error_text(message_id));
}

}  // namespace velmora
