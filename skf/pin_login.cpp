// The PIN login loop. The typed PIN leaves the dialog state only as the ANSI form
// the key is given, in a buffer wiped on every way out.
#include "skf/pin_login.h"

#include "core/codecs.h"
#include "platform/win/secure_buffer.h"
#include "skf/device_registry.h"
#include "skf/pin_dialog.h"

namespace velmora {

namespace {

// The PIN in the ANSI code page of the systems the keys come from (GBK, a superset
// of ASCII): ASCII passes unchanged, other characters through UTF-8.
void ansi_pin(const pin_dialog_state& state, win::secure_string& out) {
    win::secure_u16string typed;
    for (size_t i = 0; i < k_pin_units && state.pin[i] != 0; ++i) typed.push_back(state.pin[i]);
    bool ascii = true;
    for (char16_t c : typed) ascii = ascii && c < 0x80;
    out.clear();
    if (ascii) {
        for (char16_t c : typed) out.push_back(static_cast<char>(c));
        return;
    }
    std::string utf8 = utf16_to_utf8(std::u16string_view(typed.data(), typed.size()));
    std::string gbk = utf8_to_gbk(utf8);
    out.assign(gbk.begin(), gbk.end());
    win::wipe_string(utf8);
    win::wipe_string(gbk);
}

}  // namespace

result_code pin_login(const cert_info& record, const std::string& display_name,
                      const std::string& application_name) {
    device_list_guard hold(device_list_lock());
    skf_device* device = find_device(record.csp_name, display_name);
    if (device == nullptr) return NTE_PERM;
    if (device->find_application(application_name) == nullptr) return NTE_PERM;

    pin_dialog_state state;
    win::secure_string pin;
    while (true) {
        if (!show_pin_dialog(record.csp_name, display_name, application_name, state))
            return NTE_PERM;
        ansi_pin(state, pin);
        state.clear_pin();
        // Looked up again: the dialog ran with the lock held, but the application
        // record is the layer's, not ours to keep across calls.
        skf_device* now = find_device(record.csp_name, display_name);
        skf_application* application =
            now != nullptr ? now->find_application(application_name) : nullptr;
        if (application == nullptr) return NTE_PERM;
        ULONG retries = 0;
        result_code rc = application->verify_pin(pin, k_user_pin_type, retries);
        win::wipe_string(pin);
        if (rc == RESULT_OK) return RESULT_OK;
        if (rc != SAR_PIN_INCORRECT) return rc;
    }
}

}  // namespace velmora
