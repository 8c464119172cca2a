// Text conversion between UTF-16 and 8-bit code pages with the Win32 calling shape
// (WideCharToMultiByte, MultiByteToWideChar), and the thread locale whose ANSI code
// page CP_THREAD_ACP names. Code pages: 65001 (UTF-8), 936 (GBK, the code page of
// Chinese locales) and 1252 (Western, every other locale).
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// The calling thread's locale; at first the user's (LOCALE_USER_DEFAULT resolved).
LCID GetThreadLocale();

// Sets the calling thread's locale; LOCALE_SYSTEM_DEFAULT and LOCALE_USER_DEFAULT
// are resolved to the user's language. FALSE with last error 87 for 0.
BOOL SetThreadLocale(LCID locale);

// The ANSI code page of the system (the user's locale): 936 or 1252.
UINT GetACP();

// Converts `wide_length` UTF-16 units (-1: up to and including the terminator) to
// `code_page`. With `size` 0 answers the bytes needed. Characters the code page
// lacks become `default_char` (or "?") and set *used_default; for UTF-8 an unpaired
// surrogate becomes U+FFFD. Returns the bytes written, 0 on failure with last error
// 122 (buffer too small), 87 (bad arguments) or 1004 (flags not valid for UTF-8).
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_length, LPSTR multi,
                        int size, LPCSTR default_char, BOOL* used_default);

// Converts `multi_length` bytes (-1: up to and including the terminator) from
// `code_page` to UTF-16. Invalid sequences become U+FFFD, or fail with last error
// 1113 (ERROR_NO_UNICODE_TRANSLATION) under MB_ERR_INVALID_CHARS. With `size` 0
// answers the units needed. Returns the units written; 0 on failure (122, 87, 1113).
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, int multi_length, LPWSTR wide,
                        int size);

namespace velmora::com {

// The ANSI code page of a locale: 936 for Chinese (simplified) locales, else 1252.
UINT ansi_code_page(LCID locale);

}  // namespace velmora::com
