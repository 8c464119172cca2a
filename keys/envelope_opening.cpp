// Opening CMS envelopes; see envelopes.h. Both labellings decode (the GM/T types are
// swapped for the stock ones first and the label found is kept for the type test);
// only an envelope whose first recipient is key transport by subject key identifier
// is opened. Plaintexts pass through wiping memory only.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/algorithm/string/predicate.hpp>

#include "core/cert_files.h"
#include "keys/cert_list.h"
#include "core/codecs.h"
#include "keys/envelopes.h"
#include "core/file_helpers.h"
#include "core/given_cert.h"
#include "keys/private_key_ops.h"
#include "core/staged_output.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

bool names(std::string_view text, std::string_view name) {
    return boost::algorithm::iequals(text, name);
}

// A decoded envelope that passed the type and recipient tests.
struct opened_envelope {
    ossl_ptr<CMS_ContentInfo> cms;
    std::string key_id;  ///< the first recipient's subject key identifier
};

// Decoding, type test and recipient form, in this order.
result_code read_envelope(std::string_view der, std::string_view envelope_type,
                          opened_envelope& out) {
    gmext::content_labels labels;
    out.cms = gmext::decode_cms(der, labels);
    if (!out.cms) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_BAD_ENVELOPE_FORMAT;
    }
    const bool gm = labels.outer_nid == gmext::gm_nid(gmext::gm_object::sm2_enveloped_data);
    if ((labels.outer_nid == NID_pkcs7_enveloped && names(envelope_type, "SM2")) ||
        (gm && names(envelope_type, "RSA")))
        return CORE_E_BAD_ENVELOPE_TYPE;
    if (labels.outer_nid != NID_pkcs7_enveloped && !gm) return CORE_E_BAD_ENVELOPE_FORMAT;
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(out.cms.get());
    if (infos == nullptr || sk_CMS_RecipientInfo_num(infos) <= 0) return CORE_E_BAD_ENVELOPE_FORMAT;
    CMS_RecipientInfo* first = sk_CMS_RecipientInfo_value(infos, 0);
    ASN1_OCTET_STRING* key_id = nullptr;
    if (CMS_RecipientInfo_type(first) != CMS_RECIPINFO_TRANS ||
        CMS_RecipientInfo_ktri_get0_signer_id(first, &key_id, nullptr, nullptr) != 1 ||
        key_id == nullptr) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_BAD_ENVELOPE_FORMAT;
    }
    out.key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(key_id)),
                      static_cast<size_t>(ASN1_STRING_length(key_id)));
    return RESULT_OK;
}

result_code read_envelope_file(const std::string& source, std::string_view envelope_type,
                               opened_envelope& out) {
    // The envelope is decoded from memory: its file is read whole, under the budget.
    whole_file der;
    result_code rc = der.read(source);
    if (rc != RESULT_OK) return rc;
    return read_envelope(der.data(), envelope_type, out);
}

// The certificate file's key and certificate, decoded.
struct soft_recipient {
    ossl_ptr<X509> cert;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> key_info;
};

result_code load_recipient(const std::string& cert_file, std::string_view password,
                           std::string_view type, soft_recipient& out) {
    gmext::secure_bytes key;
    std::string cert;
    result_code rc = load_soft_cert(cert_file, password, type, key, cert);
    if (rc != RESULT_OK) return rc;
    out.cert = read_given_cert(cert);
    const unsigned char* k = key.data();
    out.key_info.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(key.size())));
    if (!out.cert || !out.key_info) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_ASN1_DECODE;
    }
    return RESULT_OK;
}

// CMS_decrypt with the file's key into `out`. The library picks the key-transport
// recipient that names the file's certificate.
result_code decrypt_with(const soft_recipient& r, CMS_ContentInfo* cms, BIO* out) {
    ossl_ptr<EVP_PKEY> key(EVP_PKCS82PKEY(r.key_info.get()));
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return NTE_DECRYPTION_FAILURE;
    }
    // The certificate's own key says whether the file holds an SM2 key.
    if (gmext::is_sm2_key(X509_get0_pubkey(r.cert.get()))) {
        key = gmext::as_sm2_key(key.get());
        if (!key) return NTE_DECRYPTION_FAILURE;
    }
    if (CMS_decrypt(cms, key.get(), r.cert.get(), nullptr, out, 0) != 1) {
        gmext::drain_openssl_errors(__func__);
        return NTE_DECRYPTION_FAILURE;
    }
    return RESULT_OK;
}

// The bytes of a memory stream, copied into wiping memory.
void take_plaintext(BIO* mem, secure_string& plaintext) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem, &data);
    plaintext.assign(data, len > 0 ? static_cast<size_t>(len) : 0);
}

}  // namespace

result_code envelope_decrypt_data_by_store_cert(std::string_view envelope,
                                                std::string_view envelope_type,
                                                secure_string& plaintext) {
    gmext::openssl_error_scope errors(__func__);
    opened_envelope e;
    result_code rc = read_envelope(base64_decode(envelope), envelope_type, e);
    if (rc != RESULT_OK) return rc;
    if (select_decrypt_cert(e.key_id) != RESULT_OK) return CRYPT_E_NO_DECRYPT_CERT;
    secure_bytes plain;
    if ((rc = decrypt_envelope_with_cert(e.cms.get(), std::string(), plain)) != RESULT_OK)
        return rc;
    plaintext.assign(plain.begin(), plain.end());
    return RESULT_OK;
}

result_code envelope_decrypt_file_by_store_cert(const std::string& source,
                                                std::string_view envelope_type,
                                                const std::string& destination) {
    gmext::openssl_error_scope errors(__func__);
    result_code rc = prepare_output_file(source, destination);
    if (rc != RESULT_OK) return rc;
    staged_output staged(destination);
    opened_envelope e;
    if ((rc = read_envelope_file(source, envelope_type, e)) != RESULT_OK) return rc;
    if (select_decrypt_cert(e.key_id) != RESULT_OK) return CRYPT_E_NO_DECRYPT_CERT;
    if ((rc = staged.open()) != RESULT_OK) return rc;
    // The key operation writes the plaintext to the temporary file itself.
    secure_bytes unused;
    if ((rc = decrypt_envelope_with_cert(e.cms.get(), staged.temp_path(), unused)) != RESULT_OK)
        return rc;
    return staged.commit();
}

result_code envelope_decrypt_data_by_soft_cert(const std::string& cert_file,
                                               std::string_view password, std::string_view envelope,
                                               std::string_view envelope_type,
                                               secure_string& plaintext) {
    gmext::openssl_error_scope errors(__func__);
    soft_recipient r;
    result_code rc = load_recipient(cert_file, password, envelope_type, r);
    if (rc != RESULT_OK) return rc;
    opened_envelope e;
    if ((rc = read_envelope(base64_decode(envelope), envelope_type, e)) != RESULT_OK) return rc;
    // Secure memory: wiped when the stream is freed.
    ossl_ptr<BIO> out(BIO_new(BIO_s_secmem()));
    if (!out) return NTE_NO_MEMORY;
    if ((rc = decrypt_with(r, e.cms.get(), out.get())) != RESULT_OK) return rc;
    take_plaintext(out.get(), plaintext);
    return RESULT_OK;
}

result_code envelope_decrypt_file_by_soft_cert(const std::string& cert_file,
                                               std::string_view password, const std::string& source,
                                               std::string_view envelope_type,
                                               const std::string& destination) {
    gmext::openssl_error_scope errors(__func__);
    soft_recipient r;
    result_code rc = load_recipient(cert_file, password, envelope_type, r);
    if (rc != RESULT_OK) return rc;
    if ((rc = prepare_output_file(source, destination)) != RESULT_OK) return rc;
    staged_output staged(destination);
    opened_envelope e;
    if ((rc = read_envelope_file(source, envelope_type, e)) != RESULT_OK) return rc;
    ossl_ptr<BIO> out(BIO_new(BIO_s_secmem()));
    if (!out) return NTE_NO_MEMORY;
    if ((rc = decrypt_with(r, e.cms.get(), out.get())) != RESULT_OK) return rc;
    secure_string plaintext;
    take_plaintext(out.get(), plaintext);
    if ((rc = staged.open()) != RESULT_OK || (rc = staged.write(plaintext)) != RESULT_OK) return rc;
    return staged.commit();
}

}  // namespace velmora
