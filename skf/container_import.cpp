// Import of an encryption key pair that a certificate authority issued for a
// container: the key travels protected by the container's signing key (RC4 under an
// RSA-wrapped session key, or a GM/T 0010 signed and enveloped PKCS#7 whose session
// key is SM2-encrypted), and the device unwraps it with that key. Everything the
// record cannot hold is refused before the import is called, and the device never
// receives a record with an empty key.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstring>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "core/sm4_ecb.h"
#include "gmext/enveloped_view.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_objects.h"
#include "base/secure_buffer.h"
#include "skf/skf_container.h"
#include "skf/skf_key_blobs.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

namespace {

constexpr size_t k_session_key_size = 16;
// The device hands back the decrypted session key in a 64-byte buffer.
constexpr ULONG k_session_key_buffer_size = 64;
// Limits of the ENVELOPEDKEYBLOB: the encrypted private key field and the recipient's
// encryptedKey (the cipher record's own room is skf_key_blobs.h's).
constexpr size_t k_max_encrypted_private_key = sizeof(skf::ENVELOPEDKEYBLOB::cbEncryptedPriKey);
constexpr size_t k_max_recipient_key = 512;
// A raw key padded to whole SM4 blocks must still fit the 64-byte field.
constexpr size_t k_max_raw_key = k_max_encrypted_private_key - 1;

// RC4 with a key of any length (the legacy provider, loaded at start-up).
result_code rc4_decrypt(gmext::byte_view key, std::string_view input, secure_bytes& out) {
    if (key.empty() || key.size > INT_MAX || input.size() > INT_MAX) return SAR_INVALIDPARAMERR;
    auto cipher = own(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    auto ctx = own(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size)) != 1 ||
        EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data, nullptr, nullptr) != 1)
        return SAR_FAIL;
    secure_bytes buffer(input.size() + 1, 0);
    int n = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), buffer.data(), &n,
                          reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), buffer.data() + n, &tail) != 1)
        return SAR_FAIL;
    buffer.resize(static_cast<size_t>(n + tail));
    out = std::move(buffer);
    return RESULT_OK;
}

std::string_view as_text(const secure_bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

bool decodes_as_certificate(std::string_view der) {
    if (der.size() > LONG_MAX) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return own(d2i_X509(nullptr, &p, static_cast<long>(der.size()))) != nullptr;
}

// The symmetric algorithm the device unwraps the private key with, by the
// envelope's content-encryption OID.
ULONG symmetric_algorithm_of(const std::string& oid) {
    if (oid == gmext::gm_oid(gmext::gm_object::sm1_bc)) return skf::SGD_SM1_ECB;
    if (oid == gmext::gm_oid(gmext::gm_object::ssf33_bc)) return skf::SGD_SSF33_ECB;
    return skf::SGD_SM4_ECB;
}

// The three items read from a signed and enveloped key input.
struct enveloped_key {
    std::string encrypted_private_key;
    ULONG symmetric_algorithm = skf::SGD_SM4_ECB;
    std::string session_key_ciphertext;
};

// Whether `input` is a signedAndEnvelopedData under either label.
bool is_key_envelope(std::string_view input) {
    gmext::content_labels labels;
    return gmext::decode_pkcs7(input, labels) &&
           gmext::is_content_type(labels.outer_nid, NID_pkcs7_signedAndEnveloped);
}

// The three items of a key envelope; SAR_INVALIDPARAMERR when they cannot be taken
// from it within the record's limits.
result_code read_key_envelope(std::string_view input, enveloped_key& key) {
    gmext::enveloped_view view;
    if (!gmext::read_enveloped(input, view) || view.recipients.empty() || !view.has_content ||
        view.encrypted_content.empty() ||
        view.encrypted_content.size() > k_max_encrypted_private_key)
        return SAR_INVALIDPARAMERR;
    const gmext::bytes& wrapped = view.recipients.front().encrypted_key;
    if (wrapped.empty() || wrapped.size() > k_max_recipient_key) return SAR_INVALIDPARAMERR;
    key.encrypted_private_key.assign(view.encrypted_content.begin(), view.encrypted_content.end());
    key.symmetric_algorithm = symmetric_algorithm_of(view.content_encryption_oid);
    key.session_key_ciphertext.assign(wrapped.begin(), wrapped.end());
    return RESULT_OK;
}

}  // namespace

result_code skf_container::import_enc_key_pair(std::string_view session_key,
                                               std::string_view private_key,
                                               std::string_view certificate) {
    gmext::openssl_error_scope errors(__func__);
    ULONG type = 0;
    if (result_code rc = get_type(type); rc != RESULT_OK) return rc;
    if (type == skf::CONTAINER_TYPE_ECC) return import_ecc_enc_key_pair(private_key, certificate);
    if (type == skf::CONTAINER_TYPE_RSA)
        return import_rsa_enc_key_pair(session_key, private_key, certificate);
    return SAR_KEYNOTFOUNTERR;
}

result_code skf_container::import_rsa_enc_key_pair(std::string_view session_key,
                                                   std::string_view private_key,
                                                   std::string_view certificate) {
    gmext::openssl_error_scope errors(__func__);
    // Nothing goes to the device for a certificate that could never be imported.
    if (!decodes_as_certificate(certificate) || private_key.empty() || private_key.size() > INT_MAX)
        return SAR_INVALIDPARAMERR;
    std::string public_key;
    ULONG bits = 0;
    if (result_code rc = export_public_key(1, public_key, &bits); rc != RESULT_OK) return rc;
    const size_t modulus_size = bits / 8;

    secure_bytes session;
    secure_bytes key_material;
    if (modulus_size != 0 && session_key.size() == modulus_size) {
        // The session key was encrypted to the signing key: only the device opens it.
        secure_bytes buffer(k_session_key_buffer_size, 0);
        ULONG length = k_session_key_buffer_size;
        result_code rc = module_.SKF_PrvRsaKeyDecrypt(
            handle_, skf::KEY_SPEC_SIGNING, reinterpret_cast<const BYTE*>(session_key.data()),
            static_cast<ULONG>(session_key.size()), buffer.data(), &length);
        if (rc != RESULT_OK) return rc;
        if (length > k_session_key_buffer_size) return SAR_BUFFER_TOO_SMALL;
        buffer.resize(length);
        // The SM4 key is its first 16 bytes: a shorter one would leave part undefined.
        if (buffer.size() < k_session_key_size) return SAR_INVALIDPARAMERR;
        session = std::move(buffer);

        secure_bytes pkcs8;
        if (result_code dec =
                rc4_decrypt(gmext::byte_view(session.data(), session.size()), private_key, pkcs8))
            return dec;
        const unsigned char* p = pkcs8.data();
        auto info = own(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
        const unsigned char* octets = nullptr;
        int octets_length = 0;
        if (!info || PKCS8_pkey_get0(nullptr, &octets, &octets_length, nullptr, info.get()) != 1 ||
            octets == nullptr || octets_length <= 0)
            return SAR_INVALIDPARAMERR;
        key_material.assign(octets, octets + octets_length);
    } else {
        // No session key: the private key is in the clear; a fresh session key wraps it.
        session.assign(k_session_key_size, 0);
        if (RAND_bytes(session.data(), static_cast<int>(session.size())) != 1)
            return SAR_GENRANDERR;
        key_material.assign(private_key.begin(), private_key.end());
    }

    std::string encrypted_key;
    if (result_code rc = sm4_ecb_encrypt(gmext::byte_view(session.data(), k_session_key_size),
                                         as_text(key_material), encrypted_key);
        rc != RESULT_OK)
        return rc;
    std::string wrapped;
    if (result_code rc = public_encrypt(1, as_text(session), wrapped); rc != RESULT_OK) return rc;
    if (wrapped.size() != modulus_size) return SAR_RSAENCERR;

    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    result_code rc = module_.SKF_ImportRSAKeyPair(
        handle_, skf::SGD_SM4_ECB, reinterpret_cast<const BYTE*>(wrapped.data()),
        static_cast<ULONG>(wrapped.size()), reinterpret_cast<const BYTE*>(encrypted_key.data()),
        static_cast<ULONG>(encrypted_key.size()));
    if (rc != RESULT_OK) return rc;
    // The key pair stays in the container either way; a caller that is told success
    // must find the certificate too.
    return import_certificate(0, certificate);
}

result_code skf_container::import_ecc_enc_key_pair(std::string_view key_input,
                                                   std::string_view certificate) {
    gmext::openssl_error_scope errors(__func__);
    skf::ECCPUBLICKEYBLOB public_blob{};
    if (result_code rc = ecc_blob_from_certificate(certificate, public_blob); rc != RESULT_OK)
        return rc;
    // A point without coordinates would give the device a zero public-key record.
    if (public_blob.BitLen == 0) return SAR_INVALIDPARAMERR;

    enveloped_key key;
    if (is_key_envelope(key_input)) {
        if (result_code rc = read_key_envelope(key_input, key); rc != RESULT_OK) return rc;
    } else {
        // A raw private key: wrapped here under a random session key encrypted to the
        // container's signing key, as the issuer would have done.
        if (key_input.empty() || key_input.size() > k_max_raw_key) return SAR_INVALIDPARAMERR;
        secure_bytes session(k_session_key_size, 0);
        if (RAND_bytes(session.data(), static_cast<int>(session.size())) != 1)
            return SAR_GENRANDERR;
        if (result_code rc = sm4_ecb_encrypt(gmext::byte_view(session.data(), session.size()),
                                             key_input, key.encrypted_private_key);
            rc != RESULT_OK)
            return rc;
        if (result_code rc = public_encrypt(1, as_text(session), key.session_key_ciphertext);
            rc != RESULT_OK)
            return rc;
    }

    ecc_cipher_record session_record;
    if (result_code rc = sm2_ciphertext_to_ecc_cipher(key.session_key_ciphertext, session_record);
        rc != RESULT_OK)
        return rc;
    enveloped_key_record record;
    if (result_code rc =
            make_enveloped_key(key.symmetric_algorithm, public_blob,
                               gmext::byte_view(key.encrypted_private_key), session_record, record);
        rc != RESULT_OK)
        return rc;

    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    result_code rc = module_.SKF_ImportECCKeyPair(handle_, record.get());
    if (rc != RESULT_OK) return rc;
    return import_certificate(0, certificate);
}

}  // namespace velmora
