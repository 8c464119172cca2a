// The certificate list and its enumeration over the stores and the USB keys. The
// state is made on first use and never destroyed, so a worker thread still running
// at process exit never finds it gone.
#include "keys/cert_list.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/codecs.h"
#include "core/name_tables.h"
#include "platform/capi/cert_store.h"
#include "skf/device_registry.h"

namespace velmora {

namespace {

struct cert_list_state {
    std::vector<cert_info> list;
    std::optional<size_t> current;
    std::vector<std::string> modules;
    store_damage_sink damage_sink;
};

cert_list_state& state() {
    static auto* s = new cert_list_state;
    return *s;
}

constexpr char k_ec_public_key_oid[] = "1.2.840.10045.2.1";
// CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG.
constexpr DWORD k_store_flags = 0x18000;

std::string utf16_field(LPCWSTR text) {
    if (text == nullptr) return {};
    return utf16_to_utf8(std::u16string_view(text));
}

// The key-provider property: container, provider and key specification. False when
// the certificate has none (or it does not read).
bool read_key_provider(PCCERT_CONTEXT ctx, cert_info& record) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        size == 0)
        return false;
    // One byte more than asked for, and a buffer aligned for the structure.
    std::vector<uint64_t> buffer((size + 1 + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    DWORD got = size + 1;
    if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &got) ||
        got < sizeof(CRYPT_KEY_PROV_INFO))
        return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    record.container_name = utf16_field(info->pwszContainerName);
    record.csp_name = utf16_field(info->pwszProvName);
    record.key_spec = static_cast<int32_t>(info->dwKeySpec);
    return true;
}

void add_store_certificates(const char16_t* store_name, int sign, const std::string& subject,
                            const std::string& issuer, const std::string& serial,
                            std::vector<cert_info>& out) {
    // A damaged store answers as one without those certificates; its files are named
    // to the sink, so that the shorter list is not taken for the whole store.
    if (state().damage_sink)
        for (const std::string& text : capi::describe_store_damage(utf16_field(store_name)))
            state().damage_sink(text);
    HCERTSTORE store = CertOpenStore(sz_CERT_STORE_PROV_SYSTEM, 0, 0, k_store_flags, store_name);
    if (store == nullptr) return;
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        const char* oid =
            ctx->pCertInfo ? ctx->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr;
        // EC keys in a Windows store are never used: SM2 certificates come from USB keys.
        if (oid != nullptr && std::strcmp(oid, k_ec_public_key_oid) == 0) continue;
        cert_info record;
        read_key_provider(ctx, record);
        if (sign != 0 && record.csp_name.empty()) continue;  // no private key known
        record.raw_data.assign(reinterpret_cast<const char*>(ctx->pbCertEncoded),
                               ctx->cbCertEncoded);
        if (parse_cert_info(record.raw_data, record.fields) != RESULT_OK) continue;
        if (cert_matches_filter(subject, record.fields, sign, issuer, serial))
            out.push_back(std::move(record));
    }
    CertCloseStore(store, 0);
}

// The SM2 certificates of the listed modules' USB keys. Failures only leave
// certificates out.
void add_device_certificates(int sign, const std::string& subject, const std::string& issuer,
                             const std::string& serial, std::vector<cert_info>& out) {
    device_list_guard hold(device_list_lock());
    std::vector<std::string> names;
    if (reenumerate_devices(state().modules, names) != RESULT_OK) return;
    const ULONG key_type = sign != 0 ? 1 : 0;
    for (skf_device& device : device_list()) {
        std::vector<std::string> subjects;
        if (device.list_certificates(key_type, subjects) != RESULT_OK) continue;
        for (cert_info& record : device.certificates()) {
            if (!cert_matches_filter(subject, record.fields, sign, issuer, serial)) continue;
            if (record.fields.cert_type != "SM2") continue;  // RSA certificates of a key stay out
            record.key_spec = sign != 0 ? 2 : 1;
            record.csp_name = module_to_csp(record.csp_name);
            out.push_back(record);
        }
    }
}

}  // namespace

std::vector<cert_info>& cert_list() { return state().list; }

void set_store_damage_sink(store_damage_sink sink) { state().damage_sink = std::move(sink); }

cert_info* current_cert() {
    cert_list_state& s = state();
    if (!s.current || *s.current >= s.list.size()) return nullptr;
    return &s.list[*s.current];
}

std::optional<size_t> current_cert_index() {
    return current_cert() != nullptr ? state().current : std::nullopt;
}

void set_current_cert(std::optional<size_t> index) {
    cert_list_state& s = state();
    s.current = index && *index < s.list.size() ? index : std::nullopt;
}

bool make_current_by_subject(std::string_view subject_dn) {
    const auto& list = cert_list();
    for (size_t i = 0; i < list.size(); ++i) {
        if (find_cert_by_subject(list[i], subject_dn)) {
            set_current_cert(i);
            return true;
        }
    }
    return false;
}

std::vector<std::string>& sm2_module_list() { return state().modules; }

result_code enum_certificates(int sign, const std::string& subject, const std::string& issuer,
                              const std::string& serial) {
    cert_list_state& s = state();
    std::optional<std::string> remembered;
    if (const cert_info* current = current_cert()) remembered = current->raw_data;

    std::vector<cert_info> list;
    add_store_certificates(u"MY", sign, subject, issuer, serial, list);
    add_store_certificates(u"ADDRESSBOOK", sign, subject, issuer, serial, list);
    add_device_certificates(sign, subject, issuer, serial, list);
    s.list = std::move(list);

    // The selection follows its certificate, wherever it stands in the new list.
    s.current.reset();
    if (remembered) {
        for (size_t i = 0; i < s.list.size(); ++i) {
            if (s.list[i].raw_data == *remembered) {
                s.current = i;
                break;
            }
        }
    }
    return s.list.empty() ? CORE_E_NO_CERT_IN_STORE : RESULT_OK;
}

result_code set_sm2_csp_list(std::string_view csp_list) {
    std::vector<std::string>& modules = sm2_module_list();
    modules.clear();
    size_t start = 0;
    while (true) {
        size_t bar = csp_list.find('|', start);
        std::string module = csp_to_module(
            csp_list.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (!module.empty()) modules.push_back(std::move(module));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return RESULT_OK;
}

}  // namespace velmora
