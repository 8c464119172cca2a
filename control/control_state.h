// What every method of the control shares: the process-wide lock around the core
// calls, last_error, the text conversions of arguments and results, and the text
// GetLastErrorDesc gives for a code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result_code.h"
#include "platform/com/bstr.h"
#include "base/secure_buffer.h"

namespace velmora::control {

// Serialises the calls on the shared state (certificate list, current certificate,
// SKF module list) from controls in any apartment of the process. Recursive, so the
// modal dialogs that run inside a call may call back; taken before the core takes
// device_list_lock, never after it.
std::recursive_mutex& control_lock();

// The last result of any method of any control in the process (0 at load).
result_code last_error();
void set_last_error(result_code code);

// The HRESULT a method returns for a result: 0 is S_OK; a failing code passes
// unchanged; a code with the top bit clear but not 0 (a USB key's code, a raw Win32
// code) is E_FAIL, so that the script sees the failure, while last_error keeps the
// code itself for GetLastErrorDesc.
HRESULT method_result(result_code rc);

// True when a required argument is missing or empty (SysStringLen 0).
bool is_empty_arg(BSTR arg);

// An argument up to its first NUL, converted to UTF-8 or to the thread's ANSI code
// page (characters it lacks become its default character).
std::string utf8_arg(BSTR arg);
std::string acp_arg(BSTR arg);
// A secret argument (a password) in a buffer that is wiped when released.
velmora::secure_string utf8_secret_arg(BSTR arg);

// A new BSTR of a result text from UTF-8 or from the thread's ANSI code page,
// cut at its first NUL; invalid UTF-8 sequences become U+FFFD. Null when memory
// runs out.
BSTR utf8_result(std::string_view text);
BSTR acp_result(std::string_view text);
// utf8_result for a secret text (decrypted data): the intermediate buffer is wiped.
BSTR utf8_secret_result(std::string_view text);

// GetLastErrorDesc's text for `code`: the message of the control's table, else of
// the system's, in the user's language, else "服务器内部错误", followed by
// "(0x<code in lower-case hex>)".
std::u16string error_description(uint32_t code);

}  // namespace velmora::control
