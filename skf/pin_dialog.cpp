// The PIN dialog procedure and the call that shows it for one device.
#include "skf/pin_dialog.h"

#include <algorithm>
#include <mutex>

#include "core/codecs.h"
#include "platform/win/dialog_manager.h"
#include "platform/win/module_path.h"
#include "base/secure_buffer.h"
#include "skf/device_registry.h"

namespace velmora {

namespace {

std::mutex& resources_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

pin_dialog_resources& resources() {
    static auto* r = new pin_dialog_resources;
    return *r;
}

// A null module stands for the program's own executable, which is the default of
// pin_dialog_resources.
HINSTANCE resource_module(const pin_dialog_resources& r) {
    return r.module != nullptr ? r.module : GetModuleHandleW(nullptr);
}

// Copies `text` into a fixed field, cut to leave room for the terminator.
template <size_t N>
void set_field(char16_t (&field)[N], std::u16string_view text) {
    // N - 1 keeps one unit for the terminator. With the 64-unit retries field, a 70-unit text
    // copies 63 units and sets field[63] to 0; an empty text only sets field[0] to 0.
    size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.data(), n, field);
    field[n] = 0;
}

}  // namespace

void set_pin_dialog_resources(const pin_dialog_resources& r) {
    std::lock_guard<std::mutex> hold(resources_mutex());
    resources() = r;
}

// A copy is returned under the mutex, so a concurrent set_pin_dialog_resources cannot change the
// numbers while a dialog is being loaded.
pin_dialog_resources current_pin_dialog_resources() {
    std::lock_guard<std::mutex> hold(resources_mutex());
    return resources();
}

pin_dialog_state::~pin_dialog_state() { clear_pin(); }

// The PIN is wiped when each dialog starts, after the login loop converts it, and when the state
// ends.
void pin_dialog_state::clear_pin() { wipe_memory(pin, sizeof pin); }

INT_PTR pin_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        auto* state = reinterpret_cast<pin_dialog_state*>(lparam);
        // Only WM_INITDIALOG carries lparam, so the state pointer is kept in the window's user
        // data, where WM_COMMAND reads it back; each dialog uses its own state.
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lparam);
        pin_dialog_resources r = current_pin_dialog_resources();
        HICON icon = LoadIconW(resource_module(r), MAKEINTRESOURCEW(r.icon_id));
        SendDlgItemMessageW(dialog, k_pin_icon_id, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        // With a null state the dialog still shows its icon, but no label or retries, and OK
        // stores no PIN.
        if (state != nullptr) {
            SendDlgItemMessageW(dialog, k_pin_label_id, WM_SETTEXT, 0,
                                reinterpret_cast<LPARAM>(state->label));
            SendDlgItemMessageW(dialog, k_pin_retries_id, WM_SETTEXT, 0,
                                reinterpret_cast<LPARAM>(state->retries));
            state->clear_pin();
        }
        return FALSE;  // no control takes the focus by default
    }
    if (message != WM_COMMAND) return FALSE;
    auto* state = reinterpret_cast<pin_dialog_state*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    switch (LOWORD(wparam)) {
        case IDOK:
            // WM_GETTEXT copies at most k_pin_units - 1 = 63 units plus the terminator into
            // state->pin, so longer input is cut.
            if (state != nullptr)
                SendDlgItemMessageW(dialog, k_pin_edit_id, WM_GETTEXT, k_pin_units,
                                    reinterpret_cast<LPARAM>(state->pin));
            // show_pin_dialog compares the dialog's result with IDOK, so only this branch can
            // report success; the close box arrives as IDCANCEL.
            EndDialog(dialog, static_cast<INT_PTR>(wparam));
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, static_cast<INT_PTR>(wparam));
            return TRUE;
        default:
            return FALSE;
    }
}

bool show_pin_dialog(const std::string& provider, const std::string& display_name,
                     const std::string& application_name, pin_dialog_state& state) {
    // The lock stays held across the modal dialog, so the device and application pointers stay
    // valid while other device-layer callers wait.
    device_list_guard hold(device_list_lock());
    skf_device* device = find_device(provider, display_name);
    if (device == nullptr) return false;
    skf_application* application = device->find_application(application_name);
    if (application == nullptr) return false;

    skf::DEVINFO info{};
    std::string label;
    if (device->get_device_info(info) == RESULT_OK)
        label = devinfo_text(info.Label, sizeof info.Label);
    set_field(state.label, utf8_to_utf16(label));

    ULONG max_retries = 0, remaining = 0;
    BOOL default_pin = FALSE;
    if (application->get_pin_info(max_retries, remaining, default_pin, k_user_pin_type) !=
        RESULT_OK)
        remaining = 0;
    std::string count = std::to_string(static_cast<long>(remaining));
    // to_string yields ASCII digits, so widening each char gives the UTF-16 text: 8 remaining
    // becomes u"8".
    set_field(state.retries, std::u16string(count.begin(), count.end()));

    pin_dialog_resources r = current_pin_dialog_resources();
    // The modal call returns only after the dialog ends, so the state passed by address outlives
    // every message that uses it.
    INT_PTR result = DialogBoxParamW(resource_module(r), MAKEINTRESOURCEW(r.dialog_id), nullptr,
                                     pin_dialog_proc, reinterpret_cast<LPARAM>(&state));
    return result == IDOK;
}

}  // namespace velmora
