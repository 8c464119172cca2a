// PKCS#12 certificate files; see pkcs12_files.h.
#include "core/pkcs12_files.h"

#include <openssl/x509v3.h>

#include "gmext/openssl_errors.h"
#include "gmext/pkcs12_read.h"

namespace velmora {
namespace {

using gmext::pkcs12_status;
using gmext::secure_bytes;

constexpr result_code k_invalid_password = HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD);
// Iterations of both PKCS#12 encryptions and of the MAC; given explicitly because
// the library's defaults changed over its versions.
constexpr int k_pfx_iterations = 2048;

// The service's code for each answer of the reader. A file without a key is a wrong
// password to the service's callers, as a key bag that does not decrypt is.
result_code code_of(pkcs12_status status) {
    switch (status) {
        case pkcs12_status::ok:
            return RESULT_OK;
        case pkcs12_status::not_pkcs12:
            return CRYPT_E_BAD_ENCODE;
        case pkcs12_status::malformed:
            return CORE_E_ASN1_DECODE;
        case pkcs12_status::bad_password:
        case pkcs12_status::no_key:
            return k_invalid_password;
    }
    return CORE_E_ASN1_DECODE;
}

// The reader's contents as the two byte strings of parse_pfx.
result_code take_bytes(gmext::pkcs12_contents& contents, secure_bytes& key,
                       std::string& certificate) {
    if (contents.cert) {
        std::string der;
        if (!encode_der(contents.cert.get(), i2d_X509, der)) {
            gmext::drain_openssl_errors(__func__);
            return CORE_E_ASN1_DECODE;
        }
        certificate = std::move(der);
    }
    key = std::move(contents.key_der);
    return RESULT_OK;
}

// The outcome of a read: the reader's `status`, then the key and certificate it
// left in `contents`. `key` is left empty on any failure.
result_code take_read(pkcs12_status status, gmext::pkcs12_contents& contents, secure_bytes& key,
                      std::string& certificate) {
    result_code rc = code_of(status);
    if (rc == RESULT_OK) rc = take_bytes(contents, key, certificate);
    if (rc != RESULT_OK) key.clear();
    return rc;
}

}  // namespace

result_code parse_pfx(PKCS12* pfx, std::string_view password, secure_bytes& key,
                      std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    gmext::pkcs12_contents contents;
    const pkcs12_status status = gmext::read_decoded_pkcs12(pfx, password, contents);
    return take_read(status, contents, key, certificate);
}

result_code read_pkcs12_file(gmext::byte_view file, std::string_view password, secure_bytes& key,
                             std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    gmext::pkcs12_contents contents;
    const pkcs12_status status = gmext::read_pkcs12(file, password, contents);
    return take_read(status, contents, key, certificate);
}

result_code open_pkcs12_file(gmext::byte_view file, std::string_view password, ossl_ptr<X509>& cert,
                             ossl_ptr<EVP_PKEY>& key) {
    gmext::pkcs12_contents contents;
    const result_code rc = code_of(gmext::read_pkcs12(file, password, contents));
    if (rc != RESULT_OK) return rc;
    cert = std::move(contents.cert);
    key = std::move(contents.key);
    return RESULT_OK;
}

result_code write_pkcs12(std::string_view password, PKCS8_PRIV_KEY_INFO* p8, X509* cert,
                         std::string& file) {
    gmext::openssl_error_scope errors(__func__);
    // The library's PKCS#12 builder takes the password as a C string: a zero byte
    // would protect the bags and the MAC under different passwords.
    if (password.find('\0') != std::string_view::npos) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key(EVP_PKCS82PKEY(p8));
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    // A terminated copy for the builder, wiped when released.
    secure_bytes pass(password.begin(), password.end());
    pass.push_back(0);
    const char* pass_text = reinterpret_cast<const char*>(pass.data());
    // The key-usage attribute holds the low eight bits of the certificate's key usage
    // (all bits when the certificate has no keyUsage extension). The builder refuses a
    // key that does not belong to the certificate and gives both bags a localKeyID.
    const int key_type = static_cast<int>(X509_get_key_usage(cert));
    ossl_ptr<PKCS12> p12(PKCS12_create(
        pass_text, nullptr, key.get(), cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
        NID_pbe_WithSHA1And40BitRC2_CBC, k_pfx_iterations, -1, key_type));
    if (!p12 || PKCS12_set_mac(p12.get(), pass_text, static_cast<int>(password.size()), nullptr, 0,
                               k_pfx_iterations, EVP_sha1()) != 1) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    if (!encode_der(p12.get(), i2d_PKCS12, file)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    return RESULT_OK;
}

}  // namespace velmora
