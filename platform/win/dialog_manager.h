// The dialog manager: modal dialogs from the templates a module registered
// (dialog_resources.h), with the Win32 calling shape. DialogBoxParamW builds the
// dialog and its controls, sends WM_INITDIALOG to the caller's dialog procedure on
// the calling thread, hands the dialog to the current driver (dialog_driver.h) on
// that thread, and returns what EndDialog was given. Control texts live in buffers
// that are wiped when the dialog ends, so a typed PIN does not outlive it.
//
// What the default dialog procedure does when the caller's answers FALSE is
// reproduced where the system relies on it: WM_CLOSE becomes WM_COMMAND IDCANCEL.
// One departure: a dialog whose procedure does not end it after the driver gave up
// and the close box was pressed is ended with IDCANCEL, where Windows would leave it
// open; a modal dialog with nobody to answer it must not block its thread forever.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/dialog_driver.h"
#include "platform/win/dialog_types.h"

// Shows dialog `template_name` (MAKEINTRESOURCEW id) of `instance` modally and
// answers the value passed to EndDialog. `dialog_proc` may be null (every message
// gets the default handling). Failure: -1 with ERROR_RESOURCE_DATA_NOT_FOUND (no
// resources registered for the module) or ERROR_RESOURCE_NAME_NOT_FOUND (no such
// dialog, or a template named by text).
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR template_name, HWND owner, DLGPROC dialog_proc,
                        LPARAM init_param);

// Ends a modal dialog with `result` once the current message returns. FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a handle that is not an open dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);

// The control with id `id`, or null with ERROR_CONTROL_ID_NOT_FOUND (or
// ERROR_INVALID_WINDOW_HANDLE for a bad dialog).
HWND GetDlgItem(HWND dialog, int id);

// Sets a control's text. FALSE with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_CONTROL_ID_NOT_FOUND.
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);

// Copies at most max_count - 1 units of a control's text and a terminator; answers
// the units copied (0 with the error set on failure).
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max_count);

// SendMessageW to a dialog's control.
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);

// Sends a message to a dialog or one of its controls and answers the result.
// Controls handle WM_SETTEXT, WM_GETTEXT (wparam: buffer size in units, terminator
// included; answers the units copied), WM_GETTEXTLENGTH, STM_SETICON and STM_GETICON
// (answer the previous or current icon), EM_LIMITTEXT and EM_GETLIMITTEXT; the dialog
// itself handles WM_SETTEXT and WM_GETTEXT for its caption and passes every message to
// its procedure first. 0 with ERROR_INVALID_WINDOW_HANDLE for a bad handle.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Window data of a dialog (GWLP_USERDATA, DWLP_USER, DWLP_MSGRESULT) or a control
// (GWLP_USERDATA). SetWindowLongPtrW answers the previous value. 0 with
// ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_INDEX.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// An icon of `instance`'s resources (MAKEINTRESOURCEW id), or a stock icon (IDI_*)
// for a null instance. The handle stays valid for the process and needs no release.
// Null with ERROR_RESOURCE_DATA_NOT_FOUND (no resources for the module) or
// ERROR_RESOURCE_NAME_NOT_FOUND.
HICON LoadIconW(HINSTANCE instance, LPCWSTR icon_name);

namespace velmora::win {

// What a driver sees of a control.
struct dialog_control_view {
    int id = 0;
    std::string kind;  // "STATIC", "EDIT" or "BUTTON"
    DWORD style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::u16string text;  // empty for password edits and icons
    bool password = false;
    bool icon = false;
};

// The open dialog as a driver acts on it; only valid during run_dialog.
class dialog_session {
  public:
    virtual ~dialog_session() = default;
    virtual HWND window() const = 0;
    virtual std::u16string caption() const = 0;
    // Controls in template order, with their texts as they stand now.
    virtual std::vector<dialog_control_view> controls() const = 0;
    // Types `text` into an edit control as a person would: the edit's limit applies.
    // False when `id` is not an edit control.
    virtual bool type_text(int id, std::u16string_view text) = 0;
    // Presses a button (WM_COMMAND with BN_CLICKED). Answers whether the dialog ended.
    virtual bool press(int id) = 0;
    // The close box (WM_CLOSE). Answers whether the dialog ended.
    virtual bool close() = 0;
    virtual bool ended() const = 0;
};

}  // namespace velmora::win
