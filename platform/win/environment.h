// Environment variables with the Win32 calling shape (UTF-16 names and values, the
// Win32 length rules and codes), and the start-up step that gives the process a
// private TEMP folder as Windows gives every user one.
//
// The variables are the process's own POSIX environment (values converted between
// UTF-16 and UTF-8), so programs the process starts inherit them. Unlike Windows,
// names are case-sensitive, as they are on Linux.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/secure_buffer.h"
#include "platform/win/win_types.h"

// Copies the value of `name` into `buffer` (`size` wide characters, terminator
// included). Returns:
// - the value's length in UTF-16 units, without the terminator, when it fits
//   (`size` > length); the value is copied with its terminator;
// - when the buffer is too small (or null with any size): the size needed, in wide
//   characters INCLUDING the terminator; the buffer is left as it was;
// - 0 with last error 203 (ERROR_ENVVAR_NOT_FOUND) when the variable is not set;
// - 0 with last error 0 for a variable set to the empty text (buffer[0] = 0 when
//   size >= 1);
// - 0 with last error 87 for a null name.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// Sets `name` to `value`, or removes it when `value` is null (removing a variable
// that is not set succeeds). FALSE with last error 87 (ERROR_INVALID_PARAMETER) for
// a null or empty name or a name containing '='; 8 when memory runs out.
// Calls are serialised with GetEnvironmentVariableW; other threads reading the
// environment by getenv are not, so set variables at start-up (as the shell does)
// before threads that read them run.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

namespace velmora::win {

// The program's first call (before any thread starts). When TEMP is not set, sets
// it to the user's private folder: $XDG_RUNTIME_DIR when that is set and names a
// folder, otherwise VELMORA_HOME/tmp, created with mode 0700 (and VELMORA_HOME with
// it, see user_paths.h). A TEMP that is already set is left alone. Returns an empty
// code on success, or the error that kept the folder from being made (TEMP then
// stays unset). Calling it again does nothing more.
std::error_code init_process_environment();

// Takes `name` out of the environment: its value goes to `value` (wiped memory), the
// variable is removed, and when its text lies in the block the process started with
// (what /proc/<pid>/environ shows for the whole life of the process) that text is
// overwritten with zeros. False, with `value` emptied, when it is not set. Call it
// before any thread starts, like SetEnvironmentVariableW at start-up.
bool take_environment_variable(const char* name, secure_string& value);

// The environment of a program started for the person at the session (pinentry, a
// chooser, the import program), as "NAME=value" texts: the session's own variables
// (PATH, HOME, USER, LOGNAME, SHELL, the locale, TERM, GPG_TTY, the display and
// desktop session, XDG_*, DBUS_SESSION_BUS_ADDRESS, TEMP, TMPDIR) and the variables
// `extra` names (an entry ending in '*' names a prefix). Nothing else goes: no
// installation setting reaches a child unless a caller names it.
std::vector<std::string> child_environment(std::initializer_list<std::string_view> extra = {});

}  // namespace velmora::win
