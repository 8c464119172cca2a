// Windows, window classes and the per-thread message queue of the process shell:
// the hidden window that owns the certificate chooser and that a second start of
// the program brings forward, and the message loop that runs until that window is
// closed.
//
// Semantics follow Win32 for what the shell uses:
// - A window belongs to the thread that created it; its messages are dispatched by
//   that thread's GetMessageW/DispatchMessageW loop. PostMessageW may be called from
//   any thread. DestroyWindow must run on the owner thread.
// - Closing: DefWindowProcW answers WM_CLOSE by destroying the window; destroying
//   sends WM_DESTROY and then WM_NCDESTROY to the window procedure, after which the
//   handle is no longer valid; a window procedure answers WM_DESTROY with
//   PostQuitMessage(0) to end the loop. GetMessageW returns 0 for WM_QUIT and hands
//   back the exit code in wParam.
// - Signals: once the first window exists, SIGTERM and SIGINT post WM_CLOSE to every
//   window of the process, so a service manager's stop runs the normal close path.
//   A signal that arrives while no window exists ends the process as the signal's
//   default action would.
// - Outside the process: a window whose class name is a valid instance name (see
//   single_instance.h) is published to the other processes of the same user
//   (window_lookup.h). FindWindowW in another process finds it, and
//   SetForegroundWindow on the handle it returns asks the owner process to bring the
//   window forward.
//
// Failing calls leave a non-zero Win32 code in the thread's last error.
#pragma once

#include "platform/win/win_types.h"
#include "platform/win/window_types.h"

// Registers a window class for this process. `cbSize` must be sizeof(WNDCLASSEXW) or
// 48 (the structure's size in a 32-bit build, which the system's code states).
// Returns a non-zero atom; 0 with last error 87 (null class, bad size, no window
// procedure or no class name) or 1410 (ERROR_CLASS_ALREADY_EXISTS).
ATOM RegisterClassExW(const WNDCLASSEXW* window_class);

// Creates a top-level window of a registered class, owned by the calling thread.
// Sends WM_NCCREATE and WM_CREATE (lParam points to a CREATESTRUCTW) to the window
// procedure; a WM_NCCREATE answer of 0 or a WM_CREATE answer of -1 destroys the
// window and fails the call. The window is never shown (there is no display).
// Position and size are recorded for GetWindowRect. Returns the handle, or null
// with last error 1407 (ERROR_CANNOT_FIND_WND_CLASS), 87, or 1400 when the window
// procedure refused creation. `parent`, `menu` and `instance` are recorded only.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param);

// Destroys a window of the calling thread: sends WM_DESTROY and WM_NCDESTROY,
// withdraws its published socket and invalidates the handle. FALSE with last error
// 1400 (ERROR_INVALID_WINDOW_HANDLE) for a handle that is not a live local window, or
// 5 (ERROR_ACCESS_DENIED) when called from another thread than the owner.
BOOL DestroyWindow(HWND window);

// Default handling: WM_CLOSE destroys the window (and answers 0), WM_NCCREATE
// answers TRUE, every other message answers 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Queues a message for the window's owner thread; callable from any thread. A null
// window queues a thread message for the calling thread (GetMessageW returns it with
// a null hwnd and DispatchMessageW ignores it). FALSE with last error 1400 for a
// handle that is not a live local window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Asks the calling thread's message loop to end: once the queue holds no other
// message, GetMessageW returns 0 with WM_QUIT and `exit_code` in wParam.
void PostQuitMessage(int exit_code);

// Waits for the next message of the calling thread's queue (posted messages first,
// then WM_QUIT when PostQuitMessage was called). Returns non-zero for a message, 0
// for WM_QUIT, and -1 with last error 87 for a null `message`. The window filter and
// the message range are accepted but not applied: the system passes none.
BOOL GetMessageW(MSG* message, HWND window, UINT filter_min, UINT filter_max);

// There is no keyboard input to translate: returns FALSE.
BOOL TranslateMessage(const MSG* message);

// Calls the window procedure of the message's window and returns its answer; 0 for a
// thread message or a window that no longer exists.
LRESULT DispatchMessageW(const MSG* message);

// Finds a top-level window by class name and title (a null title matches any
// title): first among this process's windows, then the window another process of the
// same user has published under that class name. Returns a handle (for another
// process's window a handle of this process that stands for it, usable with
// SetForegroundWindow and IsWindow), or null with last error 2 when there is none
// (87 for a null class name: search by title alone is not offered).
HWND FindWindowW(LPCWSTR class_name, LPCWSTR window_name);

// Brings a window forward. For a local window: records it as the foreground window
// and posts it WM_ACTIVATE (WA_ACTIVE). For another process's window: asks that
// process, over its socket, to do the same, and answers what it answered. TRUE on
// success; FALSE (last error 1400) when the window is gone or its owner does not
// answer within two seconds.
BOOL SetForegroundWindow(HWND window);

// The window most recently brought forward in this process (by SetForegroundWindow
// here or by a request of another process), or null.
HWND GetForegroundWindow();

// TRUE when `window` is a live window of this process or a published window of
// another process that still answers.
BOOL IsWindow(HWND window);

// Windows are never shown: always FALSE.
BOOL IsWindowVisible(HWND window);

// The window's rectangle in screen coordinates as created. FALSE with last error 1400
// or 87 (null rect).
BOOL GetWindowRect(HWND window, RECT* rect);

// There is no display; the metrics are those of a nominal primary screen of
// 1920 x 1080 pixels (SM_CXSCREEN, SM_CYSCREEN); other indexes answer 0.
int GetSystemMetrics(int index);

// The stock arrow cursor for (null, IDC_ARROW); null with last error 1813
// (ERROR_RESOURCE_TYPE_NOT_FOUND) otherwise. The handle needs no release.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR cursor_name);

namespace velmora::win {

// The window's extended style (WS_EX_*) as created; 0 with last error 1400 for a
// handle that is not a live local window. (The shell's tests check WS_EX_TOPMOST.)
DWORD window_ex_style(HWND window);

}  // namespace velmora::win
