// The program's own path with the Win32 calling shape (GetModuleFileNameA,
// GetModuleHandleW) and the folder beside the program, where the TLS files, the
// helper program and the USB-key modules are looked for.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win/dialog_types.h"
#include "platform/win/win_types.h"

// The handle of the program's own module: null `module_name` only; any other name
// answers null with last error 126 (ERROR_MOD_NOT_FOUND).
HMODULE GetModuleHandleW(LPCWSTR module_name);

// Copies the full path of the running program (/proc/self/exe, UTF-8 bytes) into
// `filename` (`size` bytes, terminator included). `module` must be null or the
// handle of GetModuleHandleW(nullptr); another handle answers 0 with last error 126.
// Returns the path's length without the terminator when it fits. When it does not
// (length >= size) the path is cut to size - 1 bytes and terminated (nothing is
// written when size is 0), the call returns `size` and sets last error 122
// (ERROR_INSUFFICIENT_BUFFER), as Windows Vista and later do. 0 with last error 87
// for a null buffer with a non-zero size, or a translated error when the path cannot
// be read.
DWORD GetModuleFileNameA(HMODULE module, LPSTR filename, DWORD size);

namespace velmora::win {

// Full path of the running program; fills `path` or returns the error.
std::error_code program_path(std::filesystem::path& path);

// The folder holding the running program (the path of program_path without its last
// component).
std::error_code program_folder(std::filesystem::path& folder);

}  // namespace velmora::win
