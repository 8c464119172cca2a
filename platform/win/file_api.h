// Win32 file calls of the system (CreateFileW, ReadFile, WriteFile, GetFileSizeEx,
// CloseHandle) on POSIX files. The calls keep the Win32 calling shape and codes that
// the core's file helpers depend on: a failing call returns FALSE or
// INVALID_HANDLE_VALUE and leaves a non-zero Win32 code in the thread's last error
// (platform/win/last_error.h); errno values are translated to the codes Windows
// reports for the same situation.
//
// Sharing: a share mode of 0 opens the file exclusively. A second open of a file that
// is held with share mode 0, by this process or another one using these calls, fails
// with ERROR_SHARING_VIOLATION (32); an open with share mode 0 of a file that someone
// holds (in any mode) fails the same way. The exclusion is an advisory whole-file
// lock (flock), so programs that open the file without these calls are not stopped.
//
// Only regular files are opened: directories, FIFOs, sockets and devices are refused
// with ERROR_ACCESS_DENIED (5), as Windows refuses a folder opened without backup
// semantics; a FIFO is never waited on.
#pragma once

#include <cstdint>

#include "platform/win/win_types.h"

// 64-bit size of GetFileSizeEx, laid out as the SDK's union.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
};

struct SECURITY_ATTRIBUTES;  // accepted and ignored: files get the default permissions

// Desired access.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4u;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;         // fails with ERROR_FILE_EXISTS (80) when present
inline constexpr DWORD CREATE_ALWAYS = 2;      // truncates; last error 183 when it existed
inline constexpr DWORD OPEN_EXISTING = 3;      // fails with 2 (or 3 for a missing folder)
inline constexpr DWORD OPEN_ALWAYS = 4;        // creates; last error 183 when it existed
inline constexpr DWORD TRUNCATE_EXISTING = 5;  // needs GENERIC_WRITE

// Attributes.
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;

// Opens or creates `file_name` (UTF-16, converted to UTF-8 for the file system) as
// the creation disposition says. Returns a handle that CloseHandle releases, or
// INVALID_HANDLE_VALUE with the last error set: 2 file not found, 3 path not found
// (a missing or non-folder parent), 5 access denied (permissions, a folder or a
// non-regular file), 32 sharing violation, 80 file exists (CREATE_NEW), 87 invalid
// parameter (an unknown disposition, no access asked for where one is needed, a
// template handle), 112 disk full, 206 name too long. On success the last error is 0,
// or 183 (ERROR_ALREADY_EXISTS) when CREATE_ALWAYS or OPEN_ALWAYS found the file.
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// Reads up to `to_read` bytes at the file position into `buffer`; `*read` receives the
// count (0 at the end of the file, which is a success). `overlapped` must be null.
// FALSE with last error 6 (invalid handle), 5 (handle not opened for reading),
// 87 (null count pointer or an overlapped request) or a translated I/O error.
BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, void* overlapped);

// Writes `to_write` bytes at the file position; `*written` receives the count.
// FALSE with last error 6, 5 (not opened for writing), 87, 112 (disk full) or a
// translated I/O error.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, void* overlapped);

// The file's size in bytes. FALSE with last error 6 or 87 (null output).
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// An anonymous pipe: what is written to `write_pipe` is read from `read_pipe`. ReadFile
// answers what has arrived (at least one byte) and fails with ERROR_BROKEN_PIPE (109)
// once every writer has closed; WriteFile fails with ERROR_NO_DATA (232) when the
// reader has gone (no signal is raised). Neither end passes to a started program
// except as one of its standard handles (process_api.h). `size` is a hint and is
// ignored. FALSE with last error 87 for a null output, 4 when no descriptor is left.
BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, SECURITY_ATTRIBUTES* pipe_attributes,
                DWORD size);

// GetStdHandle's selectors.
inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// A handle of the process's standard input, output or error (descriptor 0, 1 or 2),
// for ReadFile, WriteFile and a started program's standard handles. Each call gives a
// new handle for CloseHandle, which does not own the stream: closing it leaves the
// stream open (unlike Windows, where the handle is the stream's own).
// INVALID_HANDLE_VALUE with last error 87 for another selector.
HANDLE GetStdHandle(DWORD which);

// Closes a handle of CreateFileW and releases its exclusion, or any other kernel
// handle (process snapshot, process, thread, token). FALSE with last error 6 for a
// handle that is not open (closing twice included).
BOOL CloseHandle(HANDLE handle);

// Removes a file. FALSE with last error 2 or 3 (missing), 5 (a folder, or no right).
BOOL DeleteFileW(LPCWSTR file_name);

// MoveFileExW flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;

// Renames a file (same volume). An existing `new_name` is replaced only with
// MOVEFILE_REPLACE_EXISTING, otherwise FALSE with last error 183. FALSE with last error
// 2 or 3 (missing source or folder), 5 (a folder, or no right), 87 (other flags).
BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags);

namespace velmora::win {

// The descriptor behind a handle of CreateFileW or CreatePipe (for the start of a
// program with its standard handles); false for any other handle. The descriptor stays
// the handle's: it is closed with it.
bool descriptor_of_handle(HANDLE handle, int& fd);

}  // namespace velmora::win
