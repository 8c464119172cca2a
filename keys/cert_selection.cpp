// Choosing the current certificate: by the user in the selection dialog, by the
// subject key identifier an envelope names, or by subject DN when a field is asked
// for. The dialog runs modally on the calling thread, inside the caller's locks.
#include <algorithm>
#include <cctype>

#include "keys/cert_list.h"
#include "core/codecs.h"
#include "platform/capi/cert_select_dialog.h"
#include "platform/capi/cert_store.h"

namespace velmora {

namespace {

using store_holder = capi::scoped_cert_store;

std::optional<size_t> first_by_der(std::string_view der) {
    const auto& list = cert_list();
    for (size_t i = 0; i < list.size(); ++i) {
        if (find_cert_by_der(list[i], der)) return i;
    }
    return std::nullopt;
}

result_code cert_field(int sign, const std::string& info_type, std::string& out) {
    const cert_info* current = current_cert();
    uint32_t wanted = sign != 0 ? k_key_usage_digital_signature : k_key_usage_key_encipherment;
    if (current == nullptr || (current->fields.key_usage & wanted) == 0)
        return CORE_E_CERT_NOT_READY;

    std::string type = info_type;
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const cert_fields& f = current->fields;
    if (type == "subjectdn") {
        out = f.subject_dn;
    } else if (type == "subjectcn") {
        out = f.subject_cn;
    } else if (type == "serialnumber") {
        out = f.serial_number;
    } else if (type == "cspname") {
        out = current->csp_name;
        if (out.empty()) return CRYPT_E_NO_KEY_PROPERTY;
    } else if (type == "certtype") {
        out = f.cert_type;
    } else if (type == "issuerdn") {
        out = f.issuer_dn;
    } else if (type == "rawdata") {
        out = base64_encode(current->raw_data);
    }
    return RESULT_OK;
}

}  // namespace

result_code select_certificate(int sign, const std::string& subject, const std::string& issuer,
                               const std::string& serial, std::string& subject_dn, HWND owner) {
    set_current_cert(std::nullopt);
    if (result_code rc = enum_certificates(sign, subject, issuer, serial); rc != RESULT_OK)
        return rc;

    // The dialog lists each certificate once, however often the list holds it.
    store_holder store(CertOpenStore(sz_CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (store.get() != nullptr) {
        for (const cert_info& entry : cert_list()) {
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(entry.raw_data.data()),
                                             static_cast<DWORD>(entry.raw_data.size()),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
    }
    set_current_cert(0);

    if (cert_list().size() > 1) {
        PCCERT_CONTEXT chosen = CryptUIDlgSelectCertificateFromStore(
            store.get(), owner, nullptr, nullptr, CRYPTUI_SELECT_LOCATION_COLUMN, 0, nullptr);
        if (chosen == nullptr) {
            set_current_cert(std::nullopt);
            return CORE_E_USER_CANCELLED;
        }
        std::optional<size_t> index = first_by_der(std::string_view(
            reinterpret_cast<const char*>(chosen->pbCertEncoded), chosen->cbCertEncoded));
        CertFreeCertificateContext(chosen);
        // A pick that matches no entry is a failure, never an entry that is not there.
        if (!index) {
            set_current_cert(std::nullopt);
            return CORE_E_CERT_NOT_FOUND;
        }
        set_current_cert(index);
    }
    subject_dn = current_cert()->fields.subject_dn;
    return RESULT_OK;
}

result_code select_decrypt_cert(std::string_view key_id) {
    set_current_cert(std::nullopt);
    if (result_code rc = enum_certificates(0, "", "", ""); rc != RESULT_OK) return rc;
    const auto& list = cert_list();
    for (size_t i = 0; i < list.size(); ++i) {
        if (find_cert_by_key_id(list[i], key_id)) {
            set_current_cert(i);
            return RESULT_OK;
        }
    }
    return CRYPT_E_NO_DECRYPT_CERT;
}

result_code get_cert_info(int sign, const std::string& subject_dn, const std::string& info_type,
                          std::string& out) {
    // The look-up comes first: a hit stays current even when the usage test fails.
    make_current_by_subject(subject_dn);
    return cert_field(sign, info_type, out);
}

result_code get_cert_info(int sign, const std::string& info_type, std::string& out) {
    return cert_field(sign, info_type, out);
}

}  // namespace velmora
