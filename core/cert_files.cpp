// Certificate files: the choice between the two forms; see cert_files.h.
#include "core/cert_files.h"

#include <openssl/pkcs12.h>

#include <climits>

#include "base/ascii_case.h"
#include "core/cert_file_cache.h"
#include "core/file_helpers.h"
#include "core/pkcs12_files.h"
#include "core/sm2_key_files.h"
#include "gmext/openssl_errors.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

bool is_sm2_type(std::string_view type) { return ascii_iequals(type, "sm2"); }

bool fits_long(size_t n) { return n <= static_cast<size_t>(LONG_MAX); }

}  // namespace

result_code load_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, gmext::secure_bytes& key,
                           std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    // Read whole under the budget of whole-file reads, and wiped when done.
    whole_file file;
    const result_code rc = file.read(path);
    if (rc != RESULT_OK) return rc;
    return is_sm2_type(type) ? read_sm2_key_file(file.data(), password, key, certificate)
                             : read_pkcs12_file(file.data(), password, key, certificate);
}

result_code open_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, soft_cert& opened) {
    gmext::openssl_error_scope errors(__func__);
    // The file is read on every use, so every rule and error of read_file holds; only
    // its decoding is kept. Read whole under the budget of whole-file reads.
    whole_file whole;
    result_code rc = whole.read(path);
    if (rc != RESULT_OK) return rc;
    const std::string& file = whole.data();
    const bool sm2 = is_sm2_type(type);
    cert_file_tag tag;
    const bool tagged = cert_file_tag_of(sm2, password, file, tag);
    if (tagged && find_opened_cert_file(tag, opened.cert, opened.key)) return RESULT_OK;
    rc = sm2 ? open_sm2_key_file(file, password, opened.cert, opened.key)
             : open_pkcs12_file(file, password, opened.cert, opened.key);
    if (rc == RESULT_OK && tagged) keep_opened_cert_file(tag, opened.cert.get(), opened.key.get());
    return rc;
}

result_code make_pfx(std::string_view password, gmext::byte_view key, std::string_view certificate,
                     std::string& file) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(certificate.data());
    ossl_ptr<X509> cert(fits_long(certificate.size())
                            ? d2i_X509(nullptr, &p, static_cast<long>(certificate.size()))
                            : nullptr);
    if (!cert) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    const unsigned char* k = key.data;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        fits_long(key.size) ? d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(key.size))
                            : nullptr);
    if (!p8) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    // The certificate's own key decides the form, as everywhere in the GM/T layer:
    // the issuer's signature algorithm says nothing about the key inside.
    EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
    if (cert_key == nullptr) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    if (gmext::is_rsa_key(cert_key)) return write_pkcs12(password, p8.get(), cert.get(), file);
    return write_sm2_key_file(password, p8.get(), cert.get(), certificate, file);
}

}  // namespace velmora
