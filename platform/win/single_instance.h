// The single-instance rule of the process shell with the calling shape of a named
// Win32 mutex: CreateMutexW with a name holds an exclusive lock per logon session,
// and a second holder learns with ERROR_ALREADY_EXISTS (183) that one exists.
//
// The lock is an exclusive flock on `<runtime_dir>/<name>.lock` (runtime_dir in
// user_paths.h, $XDG_RUNTIME_DIR), taken through CreateFileW with share mode 0, so
// the handle is released by CloseHandle (file_api.h) and the lock ends with the
// process however it ends. A lock file left behind by an ended process is simply
// locked again.
#pragma once

#include "platform/win/file_api.h"
#include "platform/win/win_types.h"

// Takes the named lock. `name` must be 1 to 200 characters of letters, digits, '_',
// '-' and '.', not starting with '.' (it becomes a file name); `attributes` and
// `initial_owner` are accepted and ignored (the caller owns the lock it got).
// Returns:
// - a handle with last error 0 when this call took the lock (release with
//   ReleaseMutex and CloseHandle; CloseHandle alone also releases it);
// - null with last error 183 (ERROR_ALREADY_EXISTS) when another holder, in this or
//   another process of the same session, has it. Unlike Windows no handle is
//   returned in that case: the lock cannot be shared, and the shell only reads the
//   last error;
// - null with last error 123 (ERROR_INVALID_NAME) for a null or invalid name, or the
//   code of the failure to make the runtime folder or the lock file.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, LPCWSTR name);

// TRUE for a handle of CreateMutexW that is still open (the lock is held until
// CloseHandle); FALSE with last error 6 otherwise. (Windows' ReleaseMutex gives up
// ownership while the handle stays open; the shell releases and closes at once.)
BOOL ReleaseMutex(HANDLE mutex);

namespace velmora::win {

// True when `name` can be an instance, lock or window-class name (see CreateMutexW).
bool is_valid_instance_name(const char16_t* name);

}  // namespace velmora::win
