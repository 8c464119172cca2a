// The process shell of velmora_host: one instance per logon session, a hidden
// top-most window (owner of the certificate chooser, and what a second start brings
// forward), the service thread, and the message loop that lives until the window is
// closed (SIGTERM and SIGINT close it).
#pragma once

#include "platform/win/dialog_types.h"
#include "platform/win/win_types.h"
#include "platform/win/window_types.h"

namespace velmora {

// The single-instance name: mutex, window class and window title.
inline constexpr const char16_t* k_instance_name = u"__VELMORA_HOST__";

// The program's module handle, set by wWinMain before the window class is registered.
extern HINSTANCE module_instance;
// The hidden window, null until it exists.
extern HWND main_window;

// Window procedure of the hidden window: WM_DESTROY posts the quit message (exit code
// 0), WM_PAINT paints nothing, the rest goes to DefWindowProcW.
LRESULT wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The start sequence. A second start in the session brings the first instance's
// window forward and returns SetForegroundWindow's result; otherwise the message loop
// runs and the quit message's exit code (0) is returned.
int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line, int show);

}  // namespace velmora
