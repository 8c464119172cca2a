// The PIN dialog of a USB key: a small modal dialog of the program's own resources
// that shows the key's label and the user PIN's remaining retries and reads the PIN
// typed into it. It runs on the calling thread (the worker that holds the handler
// lock and device_list_lock) through the dialog manager, which hands it to the
// current driver (pinentry, the tests' script, or cancel when nobody can answer).
//
// The two deliverables carry the same dialog under different resource numbers: the
// service program's is dialog 129 with icon 130 (the default), the control's dialog
// 201 with icon 202 of its own module; the control sets its numbers at start.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/dialog_types.h"

namespace velmora {

inline constexpr uint16_t k_host_pin_dialog_id = 129;
inline constexpr uint16_t k_host_pin_icon_id = 130;
inline constexpr uint16_t k_control_pin_dialog_id = 201;
inline constexpr uint16_t k_control_pin_icon_id = 202;

/// Control ids of the dialog template.
inline constexpr int k_pin_edit_id = 1000;
inline constexpr int k_pin_label_id = 1002;
inline constexpr int k_pin_retries_id = 1003;
inline constexpr int k_pin_icon_id = 1004;

/// Units of the dialog state's texts, terminator included.
inline constexpr size_t k_pin_label_units = 260;
inline constexpr size_t k_pin_retries_units = 64;
inline constexpr size_t k_pin_units = 64;

/// Where the dialog and its icon are found.
struct pin_dialog_resources {
    HINSTANCE module = nullptr;  ///< null: the program's own module (GetModuleHandleW(nullptr))
    uint16_t dialog_id = k_host_pin_dialog_id;
    uint16_t icon_id = k_host_pin_icon_id;
};

/// Sets the dialog's resources for the process (the control: its module, 201, 202).
void set_pin_dialog_resources(const pin_dialog_resources& resources);
/// The resources in use.
pin_dialog_resources current_pin_dialog_resources();

/// The state of one PIN login, handed to the dialog as its creation parameter: each
/// dialog finds its own through its window, so dialogs on two threads share nothing.
/// The PIN is wiped when the state ends.
struct pin_dialog_state {
    char16_t label[k_pin_label_units] = {};
    char16_t retries[k_pin_retries_units] = {};
    char16_t pin[k_pin_units] = {};

    pin_dialog_state() = default;
    pin_dialog_state(const pin_dialog_state&) = delete;
    pin_dialog_state& operator=(const pin_dialog_state&) = delete;
    ~pin_dialog_state();
    /// Wipes the typed PIN.
    void clear_pin();
};

/// The dialog procedure. WM_INITDIALOG: the state comes from lParam and is kept in
/// the window data; the icon goes to control 1004, the label to 1002, the retries to
/// 1003, the PIN is cleared; answers FALSE. IDOK: the edit control's text (at most
/// 63 units) becomes the PIN and the dialog ends with wParam; IDCANCEL ends it with
/// wParam; both answer TRUE. Anything else answers FALSE.
INT_PTR pin_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

/// Fills the state's label (the device's DEVINFO label, empty when it cannot be read)
/// and retries (the user PIN's remaining count, 0 when it cannot be read), shows the
/// dialog modally without owner and answers true when it ended with the login button
/// (IDOK): the typed PIN is then in the state. False when cancelled or closed, and
/// when the device or the application is not found. Caller holds device_list_lock.
bool show_pin_dialog(const std::string& provider, const std::string& display_name,
                     const std::string& application_name, pin_dialog_state& state);

}  // namespace velmora
