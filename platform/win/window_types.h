// Win32 window-manager types and constants of the process shell, under the SDK's
// names and values: window classes, the message record, messages, class and window
// styles, system metrics. The handle and parameter types (HWND, HINSTANCE, HICON,
// WPARAM, LPARAM, LRESULT) are shared with the dialog manager and come from
// dialog_types.h.
#pragma once

#include <cstdint>

#include "platform/win/dialog_types.h"
#include "platform/win/win_types.h"

struct velmora_cursor;
struct velmora_brush;
struct velmora_menu;

using HCURSOR = velmora_cursor*;
using HBRUSH = velmora_brush*;
using HMENU = velmora_menu*;
using ATOM = WORD;
using UINT_PTR = uintptr_t;

// A window procedure.
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// One queued message, as GetMessageW fills it.
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// Window class of RegisterClassExW (the SDK's field order).
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

// What WM_NCCREATE and WM_CREATE carry in lParam (the SDK's field order).
struct CREATESTRUCTW {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// Messages (WM_CLOSE is in dialog_types.h).
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_USER = 0x0400;

// WM_ACTIVATE's wParam when a window is activated other than by a mouse click.
inline constexpr WPARAM WA_ACTIVE = 1;

// Class styles.
inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;

// System colours (the brush of a class may be a colour index plus one).
inline constexpr int COLOR_WINDOW = 5;

// GetSystemMetrics indexes.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

// Stock cursor (LoadCursorW with no module).
inline constexpr uint16_t IDC_ARROW = 32512;

// ShowWindow commands; the shell's window is never shown, wWinMain only receives one.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
