// Making CMS envelopes; see envelopes.h. The envelope is built by CMS_encrypt with
// CMS_USE_KEYID | CMS_BINARY (recipient by subject key identifier, content taken as
// it is), its SM2 recipients given the sm2Encryption algorithm, and written under the
// GM/T types when the recipient key is SM2.
#include "keys/envelopes.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/algorithm/string/predicate.hpp>

#include "keys/cert_list.h"
#include "core/codecs.h"
#include "core/file_helpers.h"
#include "core/given_cert.h"
#include "core/staged_output.h"
#include "gmext/cms_sm2.h"
#include "gmext/gm_content_types.h"
#include "gmext/openssl_errors.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

bool names(std::string_view text, std::string_view name) {
    return boost::algorithm::iequals(text, name);
}

// The recipient's key kind, read from the certificate's own public key: the issuer's
// signature algorithm says nothing about the key an envelope is encrypted to.
enum class key_kind { rsa, sm2, other };

key_kind kind_of(X509* cert) {
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    if (gmext::is_sm2_key(key)) return key_kind::sm2;
    if (gmext::is_rsa_key(key)) return key_kind::rsa;
    return key_kind::other;
}

// CMS_encrypt to the one certificate over `content`; SEC_E_ENCRYPT_FAILURE when no
// envelope results (a recipient without subject key identifier among others).
result_code build_envelope(X509* cert, std::string_view content, const EVP_CIPHER* cipher,
                           bool gm_types, std::string& der) {
    ossl_ptr<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!in || content.size() > static_cast<size_t>(INT32_MAX)) return SEC_E_ENCRYPT_FAILURE;
    cms_envelope envelope;
    envelope.cms = gmext::cms_encrypt_to_cert(cert, in.get(), cipher, CMS_USE_KEYID | CMS_BINARY);
    if (!envelope.cms) {
        gmext::drain_openssl_errors(__func__);
        return SEC_E_ENCRYPT_FAILURE;
    }
    if (gm_types) set_sm2_envelope_types(envelope);
    return encode_envelope(envelope, der);
}

// The checks of the by-certificate operations, in their order: decoding, key kind,
// cipher, key usage.
result_code check_given_cert(std::string_view cert_b64, std::string_view cert_type,
                             std::string_view cipher_name, ossl_ptr<X509>& cert,
                             const EVP_CIPHER*& cipher, bool& sm2) {
    cert = read_given_cert(base64_decode(cert_b64));
    if (!cert) return CORE_E_ASN1_DECODE;
    const key_kind kind = kind_of(cert.get());
    if ((names(cert_type, "SM2") && kind != key_kind::sm2) ||
        (names(cert_type, "RSA") && kind != key_kind::rsa))
        return CORE_E_BAD_KEY_ALG;
    sm2 = kind == key_kind::sm2;
    cipher = select_envelope_cipher(sm2 ? "SM2" : "RSA", cipher_name);
    if (cipher == nullptr) return NTE_INVALID_PARAMETER;
    if ((X509_get_key_usage(cert.get()) & KU_KEY_ENCIPHERMENT) == 0) return CORE_E_BAD_CERT_USAGE;
    return RESULT_OK;
}

// The cert_list entry of the by-subject operations (it becomes current_cert on a
// hit), its certificate and cipher, tested in the order usage, cipher.
result_code choose_recipient(std::string_view subject_dn, std::string_view cipher_name,
                             ossl_ptr<X509>& cert, const EVP_CIPHER*& cipher, bool& sm2) {
    make_current_by_subject(subject_dn);
    const cert_info* chosen = current_cert();
    if (chosen == nullptr || (chosen->fields.key_usage & k_key_usage_key_encipherment) == 0)
        return CORE_E_CERT_NOT_READY;
    // The record's type follows the certificate's own key.
    sm2 = names(chosen->fields.cert_type, "SM2");
    cipher = select_envelope_cipher(chosen->fields.cert_type, cipher_name);
    if (cipher == nullptr) return NTE_INVALID_PARAMETER;
    cert = read_given_cert(chosen->raw_data);
    if (!cert) return SEC_E_ENCRYPT_FAILURE;
    return RESULT_OK;
}

// The envelope of the file `source` into the just created `destination`, which is
// removed again when anything fails.
result_code write_envelope_file(X509* cert, const std::string& source, const EVP_CIPHER* cipher,
                                bool sm2, const std::string& destination) {
    staged_output out(destination);
    // The envelope is built in memory: the source is read whole, under the budget
    // (and wiped when done).
    whole_file content;
    std::string der;
    result_code rc = content.read(source);
    if (rc != RESULT_OK) return rc;
    if ((rc = build_envelope(cert, content.data(), cipher, sm2, der)) != RESULT_OK) return rc;
    if ((rc = out.open()) != RESULT_OK || (rc = out.write(der)) != RESULT_OK) return rc;
    return out.commit();
}

}  // namespace

const EVP_CIPHER* select_envelope_cipher(std::string_view key_kind, std::string_view cipher_name) {
    if (names(key_kind, "SM2")) return EVP_sm4_cbc();
    if (names(cipher_name, "RC4")) return EVP_rc4();
    if (names(cipher_name, "3DES")) return EVP_des_ede3_cbc();
    return nullptr;
}

void set_sm2_envelope_types(cms_envelope& envelope) { envelope.gm_types = true; }

result_code encode_envelope(const cms_envelope& envelope, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    if (!envelope.cms) return SEC_E_ENCRYPT_FAILURE;
    if (envelope.gm_types) {
        gmext::bytes out;
        if (!gmext::encode_cms_gm(envelope.cms.get(), true, out)) {
            gmext::drain_openssl_errors(__func__);
            return SEC_E_ENCRYPT_FAILURE;
        }
        der.assign(out.begin(), out.end());
        return RESULT_OK;
    }
    if (!encode_der(envelope.cms.get(), i2d_CMS_ContentInfo, der)) {
        gmext::drain_openssl_errors(__func__);
        return SEC_E_ENCRYPT_FAILURE;
    }
    return RESULT_OK;
}

result_code envelope_encrypt_data_by_subject(std::string_view subject_dn, std::string_view data,
                                             std::string_view cipher_name, std::string& envelope) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<X509> cert;
    const EVP_CIPHER* cipher = nullptr;
    bool sm2 = false;
    result_code rc = choose_recipient(subject_dn, cipher_name, cert, cipher, sm2);
    if (rc != RESULT_OK) return rc;
    std::string der;
    if ((rc = build_envelope(cert.get(), data, cipher, sm2, der)) != RESULT_OK) return rc;
    envelope = base64_encode(der);
    return RESULT_OK;
}

result_code envelope_encrypt_file_by_subject(std::string_view subject_dn, const std::string& source,
                                             std::string_view cipher_name,
                                             const std::string& destination) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<X509> cert;
    const EVP_CIPHER* cipher = nullptr;
    bool sm2 = false;
    result_code rc = choose_recipient(subject_dn, cipher_name, cert, cipher, sm2);
    if (rc != RESULT_OK) return rc;
    if ((rc = prepare_output_file(source, destination)) != RESULT_OK) return rc;
    return write_envelope_file(cert.get(), source, cipher, sm2, destination);
}

result_code envelope_encrypt_data_by_cert(std::string_view cert_b64, std::string_view cert_type,
                                          std::string_view data, std::string_view cipher_name,
                                          std::string& envelope) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<X509> cert;
    const EVP_CIPHER* cipher = nullptr;
    bool sm2 = false;
    result_code rc = check_given_cert(cert_b64, cert_type, cipher_name, cert, cipher, sm2);
    if (rc != RESULT_OK) return rc;
    std::string der;
    rc = build_envelope(cert.get(), data, cipher, sm2, der);
    if (rc != RESULT_OK) return rc;
    envelope = base64_encode(der);
    return RESULT_OK;
}

result_code envelope_encrypt_file_by_cert(std::string_view cert_b64, std::string_view cert_type,
                                          const std::string& source, std::string_view cipher_name,
                                          const std::string& destination) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<X509> cert;
    const EVP_CIPHER* cipher = nullptr;
    bool sm2 = false;
    result_code rc = check_given_cert(cert_b64, cert_type, cipher_name, cert, cipher, sm2);
    if (rc != RESULT_OK) return rc;
    if ((rc = prepare_output_file(source, destination)) != RESULT_OK) return rc;
    return write_envelope_file(cert.get(), source, cipher, sm2, destination);
}

}  // namespace velmora
