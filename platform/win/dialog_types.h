// Win32 user-interface types and constants used by the system's dialogs, under the
// SDK's names and values: window and module handles, messages, dialog item ids,
// window-data indexes, static and edit control styles.
#pragma once

#include <cstdint>

#include "platform/win/win_types.h"

struct velmora_window;
struct velmora_module;
struct velmora_icon;

using HWND = velmora_window*;
using HINSTANCE = velmora_module*;
using HMODULE = HINSTANCE;
using HICON = velmora_icon*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using INT_PTR = intptr_t;
using LONG_PTR = intptr_t;

// A dialog procedure: answers TRUE when it handled the message.
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// Resource names: an ordinal in the low word of a pointer-sized value.
inline LPCWSTR MAKEINTRESOURCEW(uint16_t id) {
    return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
    return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16);
}

// Messages.
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT STM_SETICON = 0x0170;
inline constexpr UINT STM_GETICON = 0x0171;
inline constexpr UINT EM_LIMITTEXT = 0x00C5;
inline constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
inline constexpr UINT EM_GETLIMITTEXT = 0x00D5;
inline constexpr WORD BN_CLICKED = 0;

// Dialog item ids and dialog results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Window data indexes (64-bit layout of the dialog's extra bytes).
inline constexpr int GWLP_USERDATA = -21;
inline constexpr int DWLP_MSGRESULT = 0;
inline constexpr int DWLP_DLGPROC = 8;
inline constexpr int DWLP_USER = 16;

// Styles the dialog manager reads.
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD ES_PASSWORD = 0x0020;
inline constexpr DWORD SS_TYPEMASK = 0x001F;
inline constexpr DWORD SS_ICON = 0x0003;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;

// Stock icons (LoadIconW with no module).
inline constexpr uint16_t IDI_APPLICATION = 32512;
inline constexpr uint16_t IDI_ERROR = 32513;
inline constexpr uint16_t IDI_QUESTION = 32514;
inline constexpr uint16_t IDI_WARNING = 32515;
inline constexpr uint16_t IDI_INFORMATION = 32516;
