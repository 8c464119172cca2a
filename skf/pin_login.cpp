// The PIN login loop. The typed PIN leaves the dialog state only as the ANSI form
// the key is given, in a buffer wiped on every way out.
#include "skf/pin_login.h"

#include <optional>

#include "core/cert_filters.h"
#include "core/codecs.h"
#include "platform/capi/cert_select_dialog.h"
#include "platform/capi/cert_store.h"
#include "base/secure_buffer.h"
#include "skf/device_registry.h"
#include "skf/pin_dialog.h"

namespace velmora {

namespace {

// The PIN in the ANSI code page of the systems the keys come from (GBK, a superset
// of ASCII): ASCII passes unchanged, other characters through UTF-8.
void ansi_pin(const pin_dialog_state& state, secure_string& out) {
    secure_u16string typed;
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
    wipe_string(utf8);
    wipe_string(gbk);
}

using store_holder = capi::scoped_cert_store;

// The record the user picks among the listed certificates, or none.
std::optional<cert_info> choose_certificate() {
    store_holder store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (store.get() == nullptr) return std::nullopt;
    for (const cert_info& record : skf_cert_list()) {
        CertAddEncodedCertificateToStore(
            store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(record.raw_data.data()),
            static_cast<DWORD>(record.raw_data.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    PCCERT_CONTEXT chosen = CryptUIDlgSelectCertificateFromStore(
        store.get(), nullptr, nullptr, nullptr, CRYPTUI_SELECT_LOCATION_COLUMN, 0, nullptr);
    if (chosen == nullptr) return std::nullopt;
    std::string_view der(reinterpret_cast<const char*>(chosen->pbCertEncoded),
                         chosen->cbCertEncoded);
    std::optional<cert_info> found;
    for (const cert_info& record : skf_cert_list()) {
        if (find_cert_by_der(record, der)) {
            found = record;
            break;
        }
    }
    CertFreeCertificateContext(chosen);
    return found;
}

}  // namespace

result_code pin_login(const cert_info& record, const std::string& display_name,
                      const std::string& application_name) {
    device_list_guard hold(device_list_lock());
    skf_device* device = find_device(record.csp_name, display_name);
    if (device == nullptr) return NTE_PERM;
    if (device->find_application(application_name) == nullptr) return NTE_PERM;

    pin_dialog_state state;
    secure_string pin;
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
        wipe_string(pin);
        if (rc == RESULT_OK) return RESULT_OK;
        if (rc != SAR_PIN_INCORRECT) return rc;
    }
}

result_code cert_login(const std::string& provider, std::string_view nonce,
                       std::string& signature) {
    device_list_guard hold(device_list_lock());
    std::vector<std::string> subjects;
    if (result_code rc = enum_provider_certificates(provider, 1, subjects); rc != RESULT_OK)
        return rc;

    // A copy: the record must stay as chosen while the PIN dialog runs.
    std::optional<cert_info> record = choose_certificate();
    if (!record) return SAR_FAIL;
    if (pin_login(*record, record->device_name, record->application_name) != RESULT_OK)
        return SAR_FAIL;

    // The chosen record names the container, not its subject DN: another key may
    // hold a certificate with the same DN.
    skf_current_cert() = *record;
    skf_device* device = find_device(record->csp_name, record->device_name);
    skf_application* application =
        device != nullptr ? device->find_application(record->application_name) : nullptr;
    skf_container* container =
        application != nullptr ? application->find_container(record->container_name) : nullptr;
    if (container == nullptr) return SAR_CONTAINER_NOT_EXIST;
    return container->pkcs7_sign("SGD_SHA256", nonce, 0, signature);
}

}  // namespace velmora
