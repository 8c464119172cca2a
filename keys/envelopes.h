// CMS envelopes: data or a file encrypted for one recipient certificate into an
// envelopedData structure, and such envelopes opened again. The recipient is a
// cert_list entry (by subject DN, else current_cert) or a certificate the caller gives;
// an envelope is opened with the private key of the cert_list entry its recipient
// names (through the private-key operations of the current certificate) or with a
// certificate file and its password.
//
// SM2 recipients get SM4-CBC content and the GM/T 0010 types pkcs7-sm2envelopedData
// outside and pkcs7-sm2data inside; RSA recipients get RC4 or triple DES under the
// PKCS#7 types. The recipient is named by its subject key identifier (a certificate
// without one cannot be a recipient).
//
// Data variants take and give base64 DER text; file variants read a source file and
// write a destination that must not exist yet. A file variant that fails after it
// created its destination removes it again: the result is written beside it and
// renamed onto it only when whole. Plaintexts and content keys are wiped after use.
//
// No lock is taken here; the operations with a cert_list entry read and change
// cert_list and current_cert, and their callers serialise them (the service's
// crypto_lock).
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "gmext/ossl_ptr.h"
#include "base/result_code.h"
#include "base/secure_buffer.h"

namespace velmora {

/// Content cipher of an envelope: SM4-CBC for the key kind "SM2" whatever the name
/// says, else RC4 for "RC4" and DES-EDE3-CBC for "3DES" (all texts without regard to
/// case); null otherwise ("SM4" gives nothing for an RSA key).
const EVP_CIPHER* select_envelope_cipher(std::string_view key_kind, std::string_view cipher_name);

/// An envelope being built and the content types it is written under. The stock
/// library keeps no GM/T type on the object itself, so the types are applied when it
/// is encoded (`encode_envelope`).
struct cms_envelope {
    ossl_ptr<CMS_ContentInfo> cms;
    bool gm_types = false;
};

/// Switches a finished envelope to the GM/T types: pkcs7-sm2envelopedData outside,
/// pkcs7-sm2data for its encrypted content.
void set_sm2_envelope_types(cms_envelope& envelope);

/// DER of the envelope under its types. SEC_E_ENCRYPT_FAILURE when it does not encode.
result_code encode_envelope(const cms_envelope& envelope, std::string& der);

/// Envelope of `data` for the cert_list entry whose subject DN is `subject_dn` (that
/// entry becomes current_cert; no match keeps current_cert), as base64 DER.
/// CORE_E_CERT_NOT_READY (no certificate, or no keyEncipherment), NTE_INVALID_PARAMETER
/// (no cipher for the key and name), SEC_E_ENCRYPT_FAILURE (no envelope: a recipient
/// without subject key identifier, or encoding failed).
result_code envelope_encrypt_data_by_subject(std::string_view subject_dn, std::string_view data,
                                             std::string_view cipher_name, std::string& envelope);

/// Envelope of `data` for the certificate given as base64 DER. Its own public key
/// decides RSA or SM2 (SM4-CBC and the GM/T types for an SM2 key); `cert_type` ("SM2",
/// "RSA", without regard to case) must not contradict it, and any other text leaves
/// the decision to the key. CORE_E_ASN1_DECODE (no certificate), CORE_E_BAD_KEY_ALG
/// (type contradicts the key: "SM2" for a key that is not SM2, "RSA" for one that is
/// not RSA), NTE_INVALID_PARAMETER (no cipher), CORE_E_BAD_CERT_USAGE (no
/// keyEncipherment), SEC_E_ENCRYPT_FAILURE.
result_code envelope_encrypt_data_by_cert(std::string_view cert, std::string_view cert_type,
                                          std::string_view data, std::string_view cipher_name,
                                          std::string& envelope);

/// Opens a base64 envelope with the store certificate its first recipient names by
/// subject key identifier (cert_list is rebuilt for encryption and that entry becomes
/// current_cert). `envelope_type` "SM2" refuses an envelopedData and "RSA" a
/// pkcs7-sm2envelopedData (CORE_E_BAD_ENVELOPE_TYPE); other texts take both.
/// CORE_E_BAD_ENVELOPE_FORMAT (no envelope, no recipient, first recipient not key
/// transport by key identifier), CRYPT_E_NO_DECRYPT_CERT, or what the private-key
/// operation answers.
result_code envelope_decrypt_data_by_store_cert(std::string_view envelope,
                                                std::string_view envelope_type,
                                                secure_string& plaintext);

/// Opens a base64 envelope with a certificate file (`envelope_type` "sm2" in any case
/// reads an SM2 key file, anything else a PKCS#12 file). What load_soft_cert answers,
/// CORE_E_ASN1_DECODE (the file's certificate or key), CORE_E_BAD_ENVELOPE_FORMAT,
/// CORE_E_BAD_ENVELOPE_TYPE, NTE_DECRYPTION_FAILURE (the key does not open it).
result_code envelope_decrypt_data_by_soft_cert(const std::string& cert_file,
                                               std::string_view password, std::string_view envelope,
                                               std::string_view envelope_type,
                                               secure_string& plaintext);

/// File variants: `source` (must exist, not empty) to `destination` (must not exist),
/// with the codes of the data variants and those of prepare_output_file, in the order
/// of the data variant's tests (by subject: usage, cipher, files; by certificate:
/// decoding, key kind, cipher, usage, files; by store certificate: files first; by
/// certificate file: the file's certificate and key, then files). The destination
/// receives the envelope's DER, or the plaintext, only on success.
result_code envelope_encrypt_file_by_subject(std::string_view subject_dn, const std::string& source,
                                             std::string_view cipher_name,
                                             const std::string& destination);
result_code envelope_encrypt_file_by_cert(std::string_view cert, std::string_view cert_type,
                                          const std::string& source, std::string_view cipher_name,
                                          const std::string& destination);
result_code envelope_decrypt_file_by_store_cert(const std::string& source,
                                                std::string_view envelope_type,
                                                const std::string& destination);
result_code envelope_decrypt_file_by_soft_cert(const std::string& cert_file,
                                               std::string_view password, const std::string& source,
                                               std::string_view envelope_type,
                                               const std::string& destination);

}  // namespace velmora
