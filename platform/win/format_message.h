// FormatMessageW over message tables, with the Win32 calling shape the system uses:
// a module's message-table resource is searched first, the system's messages after
// it, in the language asked for, and the text comes back in a buffer the call
// allocates (freed with LocalFree) or in the caller's buffer.
//
// A module's message table is what its RT_MESSAGETABLE resource would be on Windows.
// Here a module is given its table at start with set_module_message_table: the
// service gives its module handle the service table, the control its own module the
// control table. The system's messages are a small built-in table (system_messages.h).
// LANG_USER_DEFAULT resolves to the user's language: VELMORA_LANG (a language
// identifier such as 1033 or 2052, decimal or 0x-hexadecimal), default 2052.
#pragma once

#include <cstdarg>

#include "platform/win/dialog_types.h"
#include "platform/win/win_types.h"
#include "resources/message_table.h"

using LPCVOID = const void*;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_CHINESE = 0x04;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;
inline constexpr WORD SUBLANG_CHINESE_SIMPLIFIED = 0x02;

constexpr LANGID MAKELANGID(WORD primary, WORD sub) {
    return static_cast<LANGID>((sub << 10) | primary);
}
constexpr WORD PRIMARYLANGID(LANGID id) { return static_cast<WORD>(id & 0x3FF); }
constexpr WORD SUBLANGID(LANGID id) { return static_cast<WORD>(id >> 10); }

inline constexpr LANGID LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);  // 0x0400
inline constexpr LANGID LANG_SYSTEM_DEFAULT =
    MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);  // 0x0800

// The user's language: VELMORA_LANG when it holds a language identifier from 1 to
// 0xFFFF, else 2052 (Chinese, simplified). Read on every call.
LANGID GetUserDefaultLangID();

// The system's language; the same as the user's on this platform.
LANGID GetSystemDefaultLangID();

// Looks up message `message_id` and writes its text.
//
// Sources (flags): FORMAT_MESSAGE_FROM_HMODULE searches the table of `source` (a
// module handle; null is the program's own module); FORMAT_MESSAGE_FROM_SYSTEM the
// system's messages (after the module's when both are given; a Win32 code in HRESULT
// form, 0x8007xxxx, finds the text of the Win32 code). FORMAT_MESSAGE_FROM_STRING is
// not offered (87).
//
// Language: a specific identifier (LANG_USER_DEFAULT and LANG_SYSTEM_DEFAULT resolve
// to one) finds only a text of exactly that language; 0 (LANG_NEUTRAL) tries neutral,
// the user's language, then US English.
//
// Text: as stored, ending in CR LF, with FORMAT_MESSAGE_IGNORE_INSERTS. Without it
// the escapes %0 (end), %n (CR LF), %r, %t, %%, "% ", %. and %! are applied; inserts
// (%1...) need arguments, which this layer does not take (87). A line width in
// FORMAT_MESSAGE_MAX_WIDTH_MASK is not offered (87).
//
// Output: with FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really an LPWSTR* that
// receives a LocalAlloc block of at least max(size, length + 1) characters, which the
// caller frees with LocalFree (set to null when the call fails). Otherwise the text
// and its terminator go into `buffer` of `size` characters (122 when too small).
//
// Returns the number of characters written without the terminator; 0 on failure,
// with last error 317 (ERROR_MR_MID_NOT_FOUND) when no searched table has the id,
// 1815 (ERROR_RESOURCE_LANG_NOT_FOUND) when one has it but not in the language, 87,
// 122, or 8 when memory runs out.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list* arguments);

namespace velmora::win {

// Gives `module` its message-table resource: FormatMessageW with
// FORMAT_MESSAGE_FROM_HMODULE and this module as source searches `table`. A null
// `module` is the program's own module (what a null source names). A null `table`
// takes the module's table away. The table is borrowed and must live as long as it
// is registered (the generated tables are static). Safe from any thread.
void set_module_message_table(HMODULE module, const velmora::message_table* table);

// The table given to `module`, or null.
const velmora::message_table* peek_module_message_table(HMODULE module);

}  // namespace velmora::win
