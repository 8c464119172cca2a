// The operations an skf_device performs with the key's own engine: symmetric
// encryption, decryption and MAC with a caller's session key, RSA and SM2
// verification with a caller's public key, device authentication and initialisation.
// Session-key and MAC handles are closed by scope owners on every path; the cipher
// parameters' IV holds zeros between operations.
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/soft_keys.h"
#include "gmext/byte_cursor.h"
#include "gmext/openssl_errors.h"
#include "skf/device_settings.h"
#include "skf/skf_container.h"
#include "skf/skf_device.h"
#include "skf/skf_key_blobs.h"
#include "gmext/gm_sign.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

namespace {

enum symmetric_op { op_encrypt = 0, op_decrypt = 1, op_mac = 2 };

// Longest MAC the device is asked for.
constexpr ULONG k_mac_buffer_size = 40;

// Decodes a DER SubjectPublicKeyInfo; null when it does not decode.
ossl_ptr<X509_PUBKEY> decode_spki(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return own(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

void close_skf_handle(const skf_device& device, skf::HKEYHANDLE handle) {
    device.module().SKF_CloseHandle(handle);
}

result_code skf_device::symmetric(int op, ULONG alg_id, std::string_view key, std::string_view iv,
                                  std::string_view data, secure_bytes& out) {
    // Inputs the interface cannot carry are refused before the device is touched.
    if (iv.size() > sizeof cipher_.IV) return SAR_INVALIDPARAMERR;
    if (data.size() > std::numeric_limits<ULONG>::max() - 16) return SAR_INDATALENERR;
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;

    // SKF_SetSymmKey takes no length: the module reads its algorithm's 16 bytes.
    // Always hand it 16 bytes, a shorter key zero-padded, so it never reads past the
    // caller's buffer.
    secure_bytes key16(k_session_key_size, 0);
    if (!key.empty())
        std::memcpy(key16.data(), key.data(), std::min(key.size(), k_session_key_size));
    skf::HKEYHANDLE key_handle = nullptr;
    result_code rc = module_.SKF_SetSymmKey(handle_, key16.data(), alg_id, &key_handle);
    if (rc != RESULT_OK) return rc;
    skf_handle_holder key_holder(*this, key_handle);

    // The given IV goes to the start of the field (zero after it); IVLen keeps its value.
    if (!gmext::put_left_aligned(cipher_.IV, iv)) return SAR_INVALIDPARAMERR;
    skf::HKEYHANDLE mac_handle = nullptr;
    if (op == op_encrypt)
        rc = module_.SKF_EncryptInit(key_handle, cipher_);
    else if (op == op_decrypt)
        rc = module_.SKF_DecryptInit(key_handle, cipher_);
    else
        rc = module_.SKF_MacInit(key_handle, &cipher_, &mac_handle);
    std::memset(cipher_.IV, 0, sizeof cipher_.IV);
    if (rc != RESULT_OK) return rc;

    if (op == op_mac) {
        // Declared after the key's holder: the MAC handle is closed first.
        skf_handle_holder mac_holder(*this, mac_handle);
        secure_bytes buffer(k_mac_buffer_size, 0);
        ULONG length = k_mac_buffer_size;
        rc = module_.SKF_Mac(mac_handle, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<ULONG>(data.size()), buffer.data(), &length);
        if (rc != RESULT_OK) return rc;
        if (length > buffer.size()) return SAR_BUFFER_TOO_SMALL;
        buffer.resize(length);
        out = std::move(buffer);
        return RESULT_OK;
    }

    ULONG length = static_cast<ULONG>(data.size()) + 16;
    // Decrypted bytes are plaintext: the one buffer is wiped whatever the operation.
    secure_bytes buffer(length, 0);
    const auto* in = reinterpret_cast<const BYTE*>(data.data());
    BYTE* to = buffer.data();
    if (op == op_encrypt)
        rc = module_.SKF_Encrypt(key_handle, in, static_cast<ULONG>(data.size()), to, &length);
    else
        rc = module_.SKF_Decrypt(key_handle, in, static_cast<ULONG>(data.size()), to, &length);
    if (rc != RESULT_OK) return rc;
    if (length > buffer.size()) return SAR_BUFFER_TOO_SMALL;
    buffer.resize(length);
    out = std::move(buffer);
    return RESULT_OK;
}

result_code skf_device::symmetric(int op, ULONG alg_id, std::string_view key, std::string_view iv,
                                  std::string_view data, std::string& out) {
    secure_bytes result;
    if (result_code rc = symmetric(op, alg_id, key, iv, data, result); rc != RESULT_OK) return rc;
    out.assign(result.begin(), result.end());
    return RESULT_OK;
}

result_code skf_device::encrypt(ULONG alg_id, std::string_view key, std::string_view iv,
                                std::string_view data, std::string& out) {
    return symmetric(op_encrypt, alg_id, key, iv, data, out);
}

result_code skf_device::decrypt(ULONG alg_id, std::string_view key, std::string_view iv,
                                std::string_view data, secure_bytes& out) {
    return symmetric(op_decrypt, alg_id, key, iv, data, out);
}

result_code skf_device::mac(ULONG alg_id, std::string_view key, std::string_view iv,
                            std::string_view data, std::string& out) {
    return symmetric(op_mac, alg_id, key, iv, data, out);
}

result_code skf_device::rsa_verify(const std::string& hash_name, std::string_view digest,
                                   std::string_view signature, std::string_view public_key) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return SAR_INVALIDPARAMERR;
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    auto spki = decode_spki(public_key);
    if (!spki) return SAR_INVALIDPARAMERR;
    EVP_PKEY* key = X509_PUBKEY_get0(spki.get());
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return SAR_INVALIDPARAMERR;
    skf::RSAPUBLICKEYBLOB blob{};
    if (result_code rc = rsa_blob_from_key(key, blob); rc != RESULT_OK) return rc;
    gmext::bytes digest_info;
    if (!gmext::digest_info_of_digest(md, digest, digest_info)) return SAR_FAIL;
    return module_.SKF_RSAVerify(handle_, &blob, reinterpret_cast<const BYTE*>(digest_info.data()),
                                 static_cast<ULONG>(digest_info.size()),
                                 reinterpret_cast<const BYTE*>(signature.data()),
                                 static_cast<ULONG>(signature.size()));
}

result_code skf_device::ecc_verify(const std::string& /*hash_name*/, std::string_view digest,
                                   std::string_view signature, std::string_view public_key) {
    gmext::openssl_error_scope errors(__func__);
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    auto spki = decode_spki(public_key);
    if (!spki) return SAR_INVALIDPARAMERR;
    const unsigned char* point = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(nullptr, &point, &length, nullptr, spki.get()) != 1 ||
        point == nullptr)
        return SAR_INVALIDPARAMERR;
    skf::ECCPUBLICKEYBLOB key_blob{};
    if (result_code rc = ecc_blob_from_point(
            std::string_view(reinterpret_cast<const char*>(point), length), key_blob);
        rc != RESULT_OK)
        return rc;
    skf::ECCSIGNATUREBLOB sig_blob{};
    if (result_code rc = ecc_signature_from_der(signature, sig_blob); rc != RESULT_OK) return rc;
    // The digest is used as given: for SM2 it already covers Z.
    return module_.SKF_ECCVerify(handle_, &key_blob, reinterpret_cast<const BYTE*>(digest.data()),
                                 static_cast<ULONG>(digest.size()), &sig_blob);
}

result_code skf_device::verify_with_container(const std::string& hash_name, std::string_view data,
                                              std::string_view signature,
                                              skf_container& container) {
    std::string public_key;
    ULONG bits = 0;
    if (result_code rc = container.export_public_key(1, public_key, &bits); rc != RESULT_OK)
        return rc;
    std::string digest;
    if (result_code rc = digest_for_key(hash_name, data, public_key, digest); rc != RESULT_OK)
        return rc;
    if (bits > 512) return rsa_verify(hash_name, digest, signature, public_key);
    return ecc_verify(hash_name, digest, signature, public_key);
}

result_code skf_device::device_auth(std::string_view auth_key) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    std::string random;
    // A failed random call is an error, never a challenge of zeros.
    if (result_code rc = gen_random(8, random); rc != RESULT_OK) return rc;
    skf::DEVINFO info{};
    if (result_code rc = get_device_info(info); rc != RESULT_OK) return rc;

    // Authentication encrypts with every cipher parameter zero (ECB, no padding).
    const skf::BLOCKCIPHERPARAM saved = cipher_;
    std::memset(&cipher_, 0, sizeof cipher_);
    std::string challenge = random + std::string(8, '\0');
    std::string encrypted;
    result_code rc =
        encrypt(info.DevAuthAlgId, auth_key, std::string(32, '\0'), challenge, encrypted);
    cipher_ = saved;
    if (rc != RESULT_OK) return rc;
    return module_.SKF_DevAuth(handle_, reinterpret_cast<const BYTE*>(encrypted.data()),
                               static_cast<ULONG>(encrypted.size()));
}

result_code skf_device::initialize(std::string_view auth_key, const std::string& app_name) {
    // The PINs are read first: a missing setting must fail before the key's
    // applications are wiped, not after.
    secure_string admin_pin, user_pin;
    if (result_code rc = device_pin_setting(setting::device_admin_pin, admin_pin); rc != RESULT_OK)
        return rc;
    if (result_code rc = device_pin_setting(setting::device_user_pin, user_pin); rc != RESULT_OK)
        return rc;
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    if (result_code rc = device_auth(auth_key); rc != RESULT_OK) return rc;
    std::vector<std::string> names;
    enum_applications(names);
    for (const std::string& name : names) delete_application(name);
    return create_application(app_name, admin_pin, user_pin);
}

}  // namespace velmora
