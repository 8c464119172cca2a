// File access of the certificate core: reading a whole file, writing a byte string to
// a file, and preparing the destination of a file envelope. Paths are UTF-8 and are
// opened through the Win32 file calls (platform/win/file_api.h), so Windows errors
// come back in HRESULT form (0x80070000 | code): 0x80070002 missing file, 0x80070003
// missing folder, 0x80070005 access denied (a folder included), 0x80070020 file held
// by someone else. Every path that contains the value of the WINDIR environment
// variable (case-sensitively, anywhere) is refused with CORE_E_BAD_PATH before any
// file is touched; with WINDIR unset no path is refused. So is a path that is not
// well-formed UTF-8 or that holds a zero byte: it names no file as it was sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"

namespace velmora {

// Largest file read_file accepts: 1 GiB less one byte.
inline constexpr uint64_t k_max_read_file_size = 0x3FFFFFFF;

// Appends the whole content of the file at `path` to `data` (callers pass an empty
// string). Returns 0; CORE_E_BAD_PATH (Windows folder); CORE_E_EMPTY_FILE (size 0);
// CORE_E_DATA_TOO_LONG (size above `max_size`, k_max_read_file_size unless a caller
// or a test sets it lower); or a Win32 error in
// HRESULT form. After a failing read the bytes read so far stay in `data`; callers
// discard `data` on any non-zero result. A file that shrinks while it is read ends the
// reading at its new end, with success.
result_code read_file(const std::string& path, std::string& data,
                      uint64_t max_size = k_max_read_file_size);

// Writes `data` to the file at `path`, creating it or truncating an existing one.
// Returns 0, CORE_E_BAD_PATH, or a Win32 error in HRESULT form; a file written in part
// before a failure stays as it is. Empty data leaves an empty file.
result_code write_file(const std::string& path, std::string_view data);

// Checks that `source` exists and is not empty and creates `destination` as a new
// empty file (it must not exist). Returns 0; CORE_E_BAD_PATH (either path);
// CORE_E_EMPTY_FILE (empty source, no destination created); 0x800700B7 when the
// destination exists (left as it was); or another Win32 error in HRESULT form.
result_code prepare_output_file(const std::string& source, const std::string& destination);

// True when `path` (UTF-8) falls under the Windows-folder rule above.
bool is_windows_folder_path(const std::string& path);

}  // namespace velmora
