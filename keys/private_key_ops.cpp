// Signing and envelope opening with the current certificate's key, through an SKF
// container or a CryptoAPI service provider.
#include "keys/private_key_ops.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "keys/cert_list.h"
#include "core/codecs.h"
#include "core/file_helpers.h"
#include "core/last_error_code.h"
#include "core/name_tables.h"
#include "gmext/byte_cursor.h"
#include "gmext/openssl_errors.h"
#include "platform/capi/crypt_provider.h"
#include "platform/win/last_error.h"
#include "skf/device_registry.h"
#include "skf/pin_login.h"
#include "skf/skf_container.h"

namespace velmora {

namespace {

// NIDs of the two content ciphers a service provider opens.
constexpr int k_nid_rc4 = 5;
constexpr int k_nid_des_ede3_cbc = 44;
// SIMPLEBLOB: 8-byte BLOBHEADER, the wrapping algorithm, then the encrypted key.
constexpr size_t k_simple_blob_header = 12;
constexpr size_t k_simple_blob_size = 1024;
constexpr size_t k_max_encrypted_key = k_simple_blob_size - k_simple_blob_header;
constexpr size_t k_signature_buffer = 512;
constexpr size_t k_iv_buffer = 32;

bool needs_login(result_code rc) { return rc == SAR_USER_NOT_LOGGED_IN || rc == SAR_FAIL; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Scope owners of CryptoAPI handles.
struct provider_holder {
    HCRYPTPROV handle = 0;
    ~provider_holder() {
        if (handle != 0) CryptReleaseContext(handle, 0);
    }
};
struct hash_holder {
    HCRYPTHASH handle = 0;
    ~hash_holder() {
        if (handle != 0) CryptDestroyHash(handle);
    }
};
struct key_holder {
    HCRYPTKEY handle = 0;
    ~key_holder() {
        if (handle != 0) CryptDestroyKey(handle);
    }
};

result_code acquire(const cert_info& entry, provider_holder& provider) {
    std::u16string container = utf8_to_utf16(entry.container_name);
    std::u16string csp = utf8_to_utf16(entry.csp_name);
    if (!CryptAcquireContextW(&provider.handle, container.c_str(), csp.c_str(), PROV_RSA_FULL, 0)) {
        provider.handle = 0;
        return last_error_code(last_error_form::as_set);
    }
    return RESULT_OK;
}

// Runs `operation` (result_code(skf_container&)) on the current container; when the
// key answers that it needs a login, shows the PIN login and runs it again on the
// container current after the login (the login may have changed it). The caller
// holds the device list lock. RESULT_OK; CORE_E_CERT_NOT_FOUND when no container is
// current; the login's own code when it fails; `failure` when the operation fails.
template <typename Operation>
result_code run_with_login(const cert_info& entry, result_code failure, Operation operation) {
    skf_container* container = get_current_container();
    if (container == nullptr) return CORE_E_CERT_NOT_FOUND;
    result_code rc = operation(*container);
    if (needs_login(rc)) {
        if (result_code login = pin_login(entry, entry.device_name, entry.application_name);
            login != RESULT_OK)
            return login;
        container = get_current_container();
        if (container == nullptr) return CORE_E_CERT_NOT_FOUND;
        rc = operation(*container);
    }
    return rc == RESULT_OK ? RESULT_OK : failure;
}

result_code sign_with_container(const cert_info& entry, std::string_view data,
                                std::string& signature) {
    device_list_guard hold(device_list_lock());
    // An SM2 key always signs SM3 with the default identity, whatever was asked.
    std::string out;
    result_code rc = run_with_login(entry, CORE_E_SIGN_FAILED, [&](skf_container& container) {
        out.clear();
        return container.sign_data("SGD_SM3", data, out);
    });
    if (rc != RESULT_OK) return rc;
    signature = std::move(out);
    return RESULT_OK;
}

// Hands the signed bytes to the hash: `take` answers false when hashing failed.
using hash_feed = std::function<result_code(const std::function<bool(std::string_view)>& take)>;

result_code sign_with_provider(const cert_info& entry, const hash_feed& feed,
                               const std::string& hash_name, std::string& signature) {
    if (equals_ignoring_case(hash_name, "SGD_SM3")) return CORE_E_BAD_HASH_ALG;
    provider_holder provider;
    if (result_code rc = acquire(entry, provider); rc != RESULT_OK) return rc;
    hash_holder hash;
    if (!CryptCreateHash(provider.handle, hash_alg_id(hash_name), 0, 0, &hash.handle)) {
        hash.handle = 0;
        return last_error_code(last_error_form::as_set);
    }
    result_code hash_rc = RESULT_OK;
    const result_code fed = feed([&](std::string_view piece) {
        if (CryptHashData(hash.handle, reinterpret_cast<const BYTE*>(piece.data()),
                          static_cast<DWORD>(piece.size()), 0))
            return true;
        hash_rc = last_error_code(last_error_form::as_set);
        return false;
    });
    if (hash_rc != RESULT_OK) return hash_rc;
    if (fed != RESULT_OK) return fed;
    std::string buffer(k_signature_buffer, '\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!CryptSignHashW(hash.handle, static_cast<DWORD>(entry.key_spec), nullptr, 0,
                        reinterpret_cast<BYTE*>(buffer.data()), &length))
        return last_error_code(last_error_form::as_set);
    buffer.resize(std::min<size_t>(length, buffer.size()));
    // CryptoAPI writes the signature little-endian; PKCS#1 is big-endian.
    std::reverse(buffer.begin(), buffer.end());
    signature = std::move(buffer);
    return RESULT_OK;
}

// Data in memory, in pieces that CryptHashData's 32-bit length can take (one piece,
// possibly empty, for data that fits).
hash_feed pieces_of(std::string_view data) {
    return [data](const std::function<bool(std::string_view)>& take) -> result_code {
        constexpr size_t k_piece = 0x40000000;
        size_t offset = 0;
        do {
            const size_t n = std::min(data.size() - offset, k_piece);
            if (!take(data.substr(offset, n))) return E_FAIL;
            offset += n;
        } while (offset < data.size());
        return RESULT_OK;
    };
}

result_code deliver(const secure_bytes& plain, const std::string& output_path,
                    secure_bytes& plaintext) {
    if (output_path.empty()) {
        plaintext = plain;
        return RESULT_OK;
    }
    return write_file(output_path,
                      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

// The key-transport recipient that names `key_id` by subject key identifier; null
// when none does.
const gmext::enveloped_recipient* recipient_by_key_id(const gmext::enveloped_view& envelope,
                                                      std::string_view key_id) {
    if (key_id.empty()) return nullptr;
    for (const gmext::enveloped_recipient& r : envelope.recipients) {
        if (r.type == CMS_RECIPINFO_TRANS && r.by_key_id &&
            std::string_view(reinterpret_cast<const char*>(r.key_id.data()), r.key_id.size()) ==
                key_id)
            return &r;
    }
    return nullptr;
}

result_code decrypt_with_container(const cert_info& entry, const gmext::enveloped_view& envelope,
                                   const gmext::bytes& encrypted_key,
                                   const std::string& output_path, secure_bytes& plaintext) {
    const ULONG sign_flag = (entry.fields.key_usage & k_key_usage_digital_signature) != 0 ? 1 : 0;
    std::string_view ciphertext(reinterpret_cast<const char*>(encrypted_key.data()),
                                encrypted_key.size());

    secure_bytes plain;
    {
        device_list_guard hold(device_list_lock());
        gmext::secure_bytes content_key;
        result_code rc =
            run_with_login(entry, NTE_DECRYPTION_FAILURE, [&](skf_container& container) {
                return container.private_decrypt(sign_flag, ciphertext, content_key);
            });
        if (rc != RESULT_OK) return rc;
        if (!gmext::decrypt_content(envelope, content_key, plain)) return NTE_DECRYPTION_FAILURE;
    }
    result_code rc = deliver(plain, output_path, plaintext);
    return rc == RESULT_OK ? RESULT_OK : NTE_DECRYPTION_FAILURE;
}

result_code decrypt_with_provider(const cert_info& entry, const gmext::enveloped_view& envelope,
                                  const gmext::bytes& encrypted_key, const std::string& output_path,
                                  secure_bytes& plaintext) {
    // Refusals come before any buffer is built or any provider opened.
    const int nid = envelope.content_encryption_nid;
    if (nid != k_nid_des_ede3_cbc && nid != k_nid_rc4) return NTE_BAD_ALGID;
    if (encrypted_key.empty() || encrypted_key.size() > k_max_encrypted_key) return NTE_BAD_LEN;

    provider_holder provider;
    if (result_code rc = acquire(entry, provider); rc != RESULT_OK) return rc;
    key_holder user_key;
    if (!CryptGetUserKey(provider.handle, static_cast<DWORD>(entry.key_spec), &user_key.handle)) {
        user_key.handle = 0;
        return last_error_code(last_error_form::as_set);
    }

    // SIMPLEBLOB: BLOBHEADER { bType, bVersion, reserved, aiKeyAlg }, the wrapping
    // algorithm, then the encrypted key little-endian, as the provider takes it.
    secure_bytes blob(k_simple_blob_header + encrypted_key.size(), 0);
    gmext::byte_writer w(blob.data(), blob.size());
    w.put(gmext::byte_view(&SIMPLEBLOB, 1));
    w.put(gmext::byte_view(&CUR_BLOB_VERSION, 1));
    w.zeros(2);
    w.le32(nid == k_nid_rc4 ? CALG_RC4 : CALG_3DES);
    w.le32(CALG_RSA_KEYX);
    w.put_reversed(gmext::byte_view(encrypted_key));
    if (!w.ok()) return NTE_BAD_LEN;
    key_holder session;
    if (!CryptImportKey(provider.handle, blob.data(), static_cast<DWORD>(blob.size()),
                        user_key.handle, 0, &session.handle)) {
        session.handle = 0;
        return last_error_code(last_error_form::as_set);
    }
    if (nid == k_nid_des_ede3_cbc) {
        uint8_t iv[k_iv_buffer] = {};
        std::memcpy(iv, envelope.iv.data(), std::min(envelope.iv.size(), sizeof iv));
        if (!CryptSetKeyParam(session.handle, KP_IV, iv, 0))
            return last_error_code(last_error_form::as_set);
    }
    secure_bytes plain(envelope.encrypted_content.begin(), envelope.encrypted_content.end());
    DWORD length = static_cast<DWORD>(plain.size());
    if (!CryptDecrypt(session.handle, 0, TRUE, 0, plain.data(), &length))
        return last_error_code(last_error_form::as_set);
    plain.resize(std::min<size_t>(length, plain.size()));
    return deliver(plain, output_path, plaintext);
}

}  // namespace

skf_container* get_current_container() {
    device_list_guard hold(device_list_lock());
    const cert_info* entry = current_cert();
    if (entry == nullptr) return nullptr;
    skf_device* device = find_device(entry->csp_name, entry->device_name);
    if (device == nullptr) return nullptr;
    skf_application* application = device->find_application(entry->application_name);
    if (application == nullptr) return nullptr;
    skf_container* container = application->find_container(entry->container_name);
    if (container == nullptr) return nullptr;
    // The device layer's own look-ups by subject DN then find this very record; it
    // names its provider by module, as the layer's records do.
    cert_info& chosen = skf_current_cert();
    chosen = *entry;
    if (std::string module = csp_to_module(entry->csp_name); !module.empty())
        chosen.csp_name = module;
    return container;
}

result_code sign_with_current_cert(std::string_view data, const std::string& hash_name,
                                   std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    const cert_info* current = current_cert();
    if (current == nullptr) return CORE_E_CERT_NOT_READY;
    // A copy: the PIN login must not see the entry change under it.
    const cert_info entry = *current;
    if (entry.is_device_cert()) return sign_with_container(entry, data, signature);
    return sign_with_provider(entry, pieces_of(data), hash_name, signature);
}

result_code sign_with_current_cert(file_reader& file, const std::string& hash_name,
                                   std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    const cert_info* current = current_cert();
    if (current == nullptr) return CORE_E_CERT_NOT_READY;
    const cert_info entry = *current;
    if (entry.is_device_cert()) {
        // The container digests what it is given in one piece, and may be asked twice
        // (before and after the PIN login): the file is read whole, under the budget.
        whole_file whole;
        if (result_code rc = whole.read(file); rc != RESULT_OK) return rc;
        return sign_with_container(entry, whole.data(), signature);
    }
    return sign_with_provider(
        entry,
        [&](const std::function<bool(std::string_view)>& take) { return file.read_pieces(take); },
        hash_name, signature);
}

result_code decrypt_envelope_with_cert(const gmext::enveloped_view& envelope,
                                       std::string_view key_id, const std::string& output_path,
                                       secure_bytes& plaintext) {
    gmext::openssl_error_scope errors(__func__);
    const cert_info* current = current_cert();
    if (current == nullptr) return CORE_E_CERT_NOT_READY;
    const gmext::enveloped_recipient* recipient = recipient_by_key_id(envelope, key_id);
    if (recipient == nullptr || !envelope.has_content) return NTE_BAD_DATA;
    const cert_info entry = *current;
    plaintext.clear();
    if (entry.is_device_cert())
        return decrypt_with_container(entry, envelope, recipient->encrypted_key, output_path,
                                      plaintext);
    return decrypt_with_provider(entry, envelope, recipient->encrypted_key, output_path, plaintext);
}

result_code decrypt_envelope_with_cert(CMS_ContentInfo* envelope, const std::string& output_path,
                                       secure_bytes& plaintext) {
    gmext::openssl_error_scope errors(__func__);
    if (envelope == nullptr) return NTE_BAD_DATA;
    // The first recipient as decoded names the key. The view is read from a new
    // encoding, and DER sorts the SET OF RecipientInfo: its order is not the
    // envelope's, so the recipient is found again there by its identifier.
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(envelope);
    CMS_RecipientInfo* first = infos != nullptr && sk_CMS_RecipientInfo_num(infos) > 0
                                   ? sk_CMS_RecipientInfo_value(infos, 0)
                                   : nullptr;
    ASN1_OCTET_STRING* id = nullptr;
    if (first == nullptr || CMS_RecipientInfo_type(first) != CMS_RECIPINFO_TRANS ||
        CMS_RecipientInfo_ktri_get0_signer_id(first, &id, nullptr, nullptr) != 1 || id == nullptr)
        return NTE_BAD_DATA;
    const std::string key_id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                             static_cast<size_t>(ASN1_STRING_length(id)));
    gmext::enveloped_view view;
    if (!gmext::read_enveloped(envelope, view)) return NTE_BAD_DATA;
    return decrypt_envelope_with_cert(view, key_id, output_path, plaintext);
}

}  // namespace velmora
