// Texts of result codes for the service's replies: the service's message table
// through FormatMessageW in the user's language, with a fixed fallback when a code
// has no text.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

/// The fixed text of a code that has no message: "服务器内部错误".
inline constexpr const char16_t* k_internal_error_text = u"服务器内部错误";

/// The text of `message_id` (an own code itself, an SKF code shifted left by four
/// bits), owned by the caller: FormatMessageW over the table of `module_instance`
/// (the service's message table, searched first) and the system's messages, in
/// LANG_USER_DEFAULT, without the CR LF that ends every message. When no text exists
/// (unknown id, or none in the user's language) the result is "服务器内部错误".
/// The service's module is given its message table on first use, so no start-up
/// step is needed. Keeps no state between calls; safe on every worker thread.
std::u16string error_text(uint32_t message_id);

/// error_text converted to UTF-8 (characters that cannot be converted are skipped),
/// as the JSON replies carry it.
std::string error_text_as_utf8(uint32_t message_id);

}  // namespace velmora
