// SM2 key files through the templates of core/sm2_asn1.h and SM3/SM4 of the library;
// see sm2_key_files.h.
#include "core/sm2_key_files.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <climits>
#include <cstdint>

#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

using gmext::byte_view;
using gmext::secure_bytes;

// Room of the SM2 key file's plaintext: a 32-byte scalar and one padding block.
constexpr size_t k_sm2_scalar_size = 32;
// PKCS#7 padding of a 32-byte plaintext adds a whole 16-byte block, so the ciphertext is 48 bytes.
constexpr size_t k_sm2_max_ciphertext = k_sm2_scalar_size + 16;

// Guards lengths that are passed to library calls taking int.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Key and IV of an SM2 key file: D = SM3(password || 00 00 00 01); IV = D[0..15],
// key = D[16..31].
bool derive_sm2_file_key(std::string_view password, secure_bytes& digest) {
    secure_bytes z(password.begin(), password.end());
    const uint8_t counter[4] = {0, 0, 0, 1};
    // Example: the password "abc" gives the seven bytes 61 62 63 00 00 00 01 to hash.
    z.insert(z.end(), counter, counter + sizeof counter);
    // The buffer first gets room for any digest and is then trimmed to the 32 bytes SM3 writes.
    digest.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int length = 0;
    if (EVP_Digest(z.data(), z.size(), digest.data(), &length, EVP_sm3(), nullptr) != 1 ||
        length != 32) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    digest.resize(length);
    return true;
}

// SM4-CBC with PKCS#7 padding under the key derived from `password`.
bool sm4_file_cipher(bool encrypt, std::string_view password, byte_view in, secure_bytes& out) {
    secure_bytes d;
    if (!derive_sm2_file_key(password, d) || !fits_int(in.size)) return false;
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // d.data() is the IV, made of the first 16 bytes, and d.data() + 16 is the key.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, d.data() + 16, d.data(),
                                  encrypt ? 1 : 0) != 1) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    // in.size + 16 is enough in both directions: encryption adds at most one block, and decryption
    // never grows the data.
    out.assign(in.size + 16, 0);
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data, static_cast<int>(in.size)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    // The result is as long as update and final wrote together: 48 for a 32-byte scalar, and 32
    // when those 48 bytes are decrypted.
    out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
    return true;
}

// The private key of an SM2 key file record, decrypted with `password`.
result_code decrypt_sm2_key(const PKCS12_SM2& record, std::string_view password,
                            ossl_ptr<EVP_PKEY>& key) {
    const ASN1_OCTET_STRING* enc = record.enc_data ? record.enc_data->enc_data : nullptr;
    // More than 48 bytes cannot hold one scalar, so the record is refused before any decryption.
    if (enc == nullptr || static_cast<size_t>(ASN1_STRING_length(enc)) > k_sm2_max_ciphertext)
        return CORE_E_SM2_FILE_DECRYPT;
    secure_bytes plain;
    // With a wrong password CipherFinal mostly rejects the padding, and a plaintext that unpads to
    // any length other than 32 is refused as well.
    if (!sm4_file_cipher(false, password,
                         byte_view(ASN1_STRING_get0_data(enc), ASN1_STRING_length(enc)), plain) ||
        plain.size() != k_sm2_scalar_size)
        return CORE_E_SM2_FILE_DECRYPT;
    // Zero or a scalar beyond the order is no key: the password was wrong after all.
    key = gmext::sm2_key_from_scalar(plain);
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SM2_FILE_DECRYPT;
    }
    return RESULT_OK;
}

// The record of an SM2 key file's text; line breaks and blanks may stand anywhere.
ossl_ptr<PKCS12_SM2> read_sm2_record(std::string_view file) {
    std::string text;
    // Dropping line breaks and blanks hands the base64 text to the filter as one line, which
    // BIO_FLAGS_BASE64_NO_NL needs.
    keep_graphic_chars(file.data(), file.data() + file.size(), text);
    ossl_ptr<BIO> chain(BIO_new(BIO_f_base64()));
    BIO* mem = fits_int(text.size()) ? BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))
                                     : nullptr;
    if (!chain || mem == nullptr) {
        // BIO_free accepts null, so this covers either allocation failing.
        BIO_free(mem);
        gmext::drain_openssl_errors(__func__);
        return nullptr;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);
    // Decoding through the template runs PKCS12_SM2_cb, so the record comes back with certificate
    // set or null.
    ossl_ptr<PKCS12_SM2> record(d2i_PKCS12_SM2_bio(chain.get(), nullptr));
    if (!record) gmext::drain_openssl_errors(__func__);
    return record;
}

}  // namespace

// Keeps the bytes 0x21 to 0x7E and drops space, control bytes and anything above ASCII. out is
// appended to rather than cleared, and it is returned for chaining.
std::string& keep_graphic_chars(const char* from, const char* to, std::string& out) {
    for (const char* p = from; p != to; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x21 && c <= 0x7E) out.push_back(static_cast<char>(c));
    }
    return out;
}

result_code decrypt_sm2_key_file(const PKCS12_SM2& record, std::string_view password,
                                 secure_bytes& key, std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<EVP_PKEY> sm2;
    result_code rc = decrypt_sm2_key(record, password, sm2);
    if (rc != RESULT_OK) return rc;
    secure_bytes der;
    // The key goes out as PKCS#8 DER rather than as the library object.
    if (!gmext::sm2_key_to_pkcs8(sm2.get(), false, der)) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SM2_FILE_DECRYPT;
    }
    // A record whose extension held no certificate leaves certificate untouched.
    if (record.certificate != nullptr) {
        std::string cert;
        if (!encode_der(record.certificate, i2d_X509, cert)) {
            gmext::drain_openssl_errors(__func__);
            return CORE_E_SM2_FILE_DECRYPT;
        }
        certificate = std::move(cert);
    }
    // key is assigned last, and certificate only after every failing step, so on any failure
    // neither output has changed.
    key = std::move(der);
    return RESULT_OK;
}

result_code read_sm2_key_file(std::string_view file, std::string_view password, secure_bytes& key,
                              std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<PKCS12_SM2> record = read_sm2_record(file);
    if (!record) return CORE_E_SM2_FILE_DECODE;
    const result_code rc = decrypt_sm2_key_file(*record, password, key, certificate);
    // Clears whatever key held before, so the caller sees no key after any failure.
    if (rc != RESULT_OK) key.clear();
    return rc;
}

result_code open_sm2_key_file(std::string_view file, std::string_view password,
                              ossl_ptr<X509>& cert, ossl_ptr<EVP_PKEY>& key) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<PKCS12_SM2> record = read_sm2_record(file);
    if (!record) return CORE_E_SM2_FILE_DECODE;
    const result_code rc = decrypt_sm2_key(*record, password, key);
    if (rc != RESULT_OK) return rc;
    cert = gmext::share(record->certificate);
    return RESULT_OK;
}

result_code write_sm2_key_file(std::string_view password, PKCS8_PRIV_KEY_INFO* p8, X509* cert,
                               std::string_view cert_der, std::string& file) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<EVP_PKEY> decoded(EVP_PKCS82PKEY(p8));
    // The errors are drained here, and the null key then fails the check below along with the
    // other cases.
    if (!decoded) gmext::drain_openssl_errors(__func__);
    // Only a key on the SM2 curve that belongs to the certificate goes in: a file
    // whose key its certificate never verifies would be of no use to anybody.
    ossl_ptr<EVP_PKEY> key = decoded ? gmext::as_sm2_key(decoded.get()) : nullptr;
    EVP_PKEY* cert_key = X509_get0_pubkey(cert);
    secure_bytes scalar;
    // X509_check_private_key returns 1 only when the key matches the certificate's public key.
    // key_private_scalar then yields the 32-byte scalar that gets encrypted.
    if (!key || cert_key == nullptr || !gmext::is_sm2_key(cert_key) ||
        X509_check_private_key(cert, key.get()) != 1 ||
        !gmext::key_private_scalar(key.get(), k_sm2_scalar_size, scalar)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    secure_bytes ciphertext;
    // The 32-byte scalar encrypts to 48 bytes, the most that decrypt_sm2_key accepts.
    if (!sm4_file_cipher(true, password, scalar, ciphertext)) return SAR_FAIL;

    ossl_ptr<PKCS12_SM2> record(PKCS12_SM2_new());
    ossl_ptr<ASN1_OBJECT> sm2_data(OBJ_txt2obj(gmext::gm_oid(gmext::gm_object::sm2_data), 1));
    ossl_ptr<ASN1_OBJECT> sm4(OBJ_txt2obj(gmext::gm_oid(gmext::gm_object::sm4_bc), 1));
    ossl_ptr<ASN1_STRING> value(ASN1_OCTET_STRING_new());
    // fits_int guards the int length of the certificate value. The record's nested fields come
    // from PKCS12_SM2_new and are filled in place, and the first failing step stops the chain.
    if (!record || !sm2_data || !sm4 || !value || !fits_int(cert_der.size()) ||
        ASN1_INTEGER_set(record->version, 1) != 1 ||
        SM2_PrivateKey_set_content_type(record->enc_data, sm2_data.get()) != 1 ||
        SM2_PrivateKey_set_algorithm(record->enc_data, sm4.get()) != 1 ||
        SM2_PrivateKey_set_enc_data(record->enc_data, ciphertext.data(),
                                    static_cast<int>(ciphertext.size())) != 1 ||
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(cert_der.data()),
                              static_cast<int>(cert_der.size())) != 1 ||
        X509_EXTENSION_set_object(record->extension, sm2_data.get()) != 1 ||
        X509_EXTENSION_set_critical(record->extension, 0) != 1 ||
        X509_EXTENSION_set_data(record->extension, value.get()) != 1) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    // file receives the record's DER.
    if (!encode_der(record.get(), i2d_PKCS12_SM2, file)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    return RESULT_OK;
}

}  // namespace velmora
