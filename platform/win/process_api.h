// Processes with the Win32 calling shape the service's import step uses: a process
// snapshot (CreateToolhelp32Snapshot, Process32FirstW/NextW), OpenProcess,
// OpenProcessToken, CreateProcessAsUserA, WaitForSingleObject and GetExitCodeProcess;
// CloseHandle (file_api.h) releases every handle they return.
//
// On Linux the service already runs as the logged-on user. The snapshot shows only
// the processes of the caller's own user, and a token always stands for that user.
// The desktop shell of the logon session, which Windows names "explorer.exe", is the
// first entry of a snapshot when the user has a session (XDG_RUNTIME_DIR names a
// folder the user owns, as the login manager makes one per session); its process is
// the caller itself. A program is started from an argument vector (no shell), split
// from the command line by the rules of the Windows command-line parser
// (command_line.h), so each quoted value arrives as one argument, unchanged.
#pragma once

#include <string>
#include <vector>

#include "platform/win/win_types.h"

using ULONG_PTR = uintptr_t;
using LPVOID = void*;

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr int MAX_PATH = 260;

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// A snapshot of the caller's user's processes for TH32CS_SNAPPROCESS (the process ID
// argument is ignored, as Windows does for that flag). INVALID_HANDLE_VALUE with last
// error 87 for any other flag, 8 when the process list cannot be read.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);

// The first (next) entry of a snapshot. `entry->dwSize` must be at least the size of
// PROCESSENTRY32W (87 otherwise). FALSE with last error 18 (ERROR_NO_MORE_FILES) past
// the last entry, 6 for a handle that is not a snapshot.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

// A handle of a running process of the caller's user. Null with last error 87 when
// no such process exists, 5 when it belongs to another user.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);

// The token of the user of `process` (the caller's own user). FALSE with last error
// 6 for a handle that is not a process, 87 for a null output.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);

// Starts `application_name` as the user of `token` with the arguments of
// `command_line` (Windows quoting rules) in the caller's folder. `environment` is null
// (the caller's environment) or an ANSI block of "NAME=value" texts, each ended by a
// zero, the block by one more. The program gets no handle of the caller: without
// STARTF_USESTDHANDLES its standard streams are the caller's, and with it (which needs
// `inherit_handles` TRUE, as on Windows) they are the hStdInput, hStdOutput and
// hStdError of `startup_info` (handles of file_api.h; a null one reads or writes
// /dev/null). Every other descriptor is closed in the program, whether or not it was
// close-on-exec. Only the caller's own user can be started (1314
// ERROR_PRIVILEGE_NOT_HELD for a token of another); the desktop must be null or
// "winsta0\default" (87). FALSE with last error 2 when the program does not exist, 5
// when it is not executable, 6 for a standard handle that is not a file or pipe, 87
// for a missing argument, an unknown flag, `inherit_handles` without
// STARTF_USESTDHANDLES or a command line that does not split. On success `info` holds
// a process and a thread handle for CloseHandle.
BOOL CreateProcessAsUserA(HANDLE token, LPCSTR application_name, LPSTR command_line,
                          SECURITY_ATTRIBUTES* process_attributes,
                          SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                          DWORD creation_flags, LPVOID environment, LPCSTR current_directory,
                          STARTUPINFOA* startup_info, PROCESS_INFORMATION* info);

// Waits for a process of CreateProcessAsUserA to end: WAIT_OBJECT_0 once it has,
// WAIT_TIMEOUT when `milliseconds` passed first, WAIT_FAILED with last error 6 for a
// handle that cannot be waited for. Several threads may wait for one process.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// The exit code of a process: STILL_ACTIVE while it runs; its 8-bit exit status once
// it has ended; 1067 (ERROR_PROCESS_ABORTED) when a signal ended it.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
