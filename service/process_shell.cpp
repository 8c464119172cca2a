// The shell's start sequence over the Win32 stand-in. The service thread is detached
// and never joined; the program ends with the message loop (see velmora_host_main.cpp
// for how the process exits without running destructors under live workers).
#include "service/process_shell.h"

#include <cstdio>
#include <thread>

#include "platform/win/dialog_manager.h"
#include "platform/win/file_api.h"
#include "platform/win/last_error.h"
#include "platform/win/single_instance.h"
#include "platform/win/window.h"
#include "base/winerror.h"
#include "service/service_thread.h"

namespace velmora {

HINSTANCE module_instance = nullptr;
HWND main_window = nullptr;

LRESULT wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_PAINT:
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    // One buffer per use of the name, zero-filled after it, as the shell keeps them.
    WCHAR mutex_name[100] = {};
    WCHAR class_name[100] = {};
    WCHAR title[100] = {};
    std::char_traits<char16_t>::copy(mutex_name, k_instance_name,
                                     std::char_traits<char16_t>::length(k_instance_name));
    std::char_traits<char16_t>::copy(class_name, k_instance_name,
                                     std::char_traits<char16_t>::length(k_instance_name));
    std::char_traits<char16_t>::copy(title, k_instance_name,
                                     std::char_traits<char16_t>::length(k_instance_name));

    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Without a visible window, this line is all a person starting it sees.
        std::fputs(
            "velmora_host: already running in this session; the running one is brought "
            "forward\n",
            stderr);
        HWND other = FindWindowW(class_name, title);
        return SetForegroundWindow(other);
    }

    module_instance = instance;

    WNDCLASSEXW wc{};
    wc.cbSize = 48;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = instance;
    // Icon group 102 of the program's resources (registered by main before this runs).
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(102));
    wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(102));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = class_name;
    RegisterClassExW(&wc);

    int x = (GetSystemMetrics(SM_CXSCREEN) - 480) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - 320) / 2;
    main_window = CreateWindowExW(WS_EX_TOPMOST, class_name, title, 0, x, y, 480, 320, nullptr,
                                  nullptr, instance, nullptr);

    std::thread(service_thread, nullptr).detach();

    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    return static_cast<int>(msg.wParam);
}

}  // namespace velmora
