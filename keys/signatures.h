// Signatures over caller data: raw signatures (PKCS#1 v1.5 for RSA keys, SM2 with the
// default user identity for SM2 keys, DER (r, s)) and PKCS#7 signedData without
// signed attributes, with the content inside (attached) or left out (detached);
// made with a certificate of the certificate list (its key in a service provider or a
// USB key) or with a certificate file and its password, and verified against a given
// certificate (raw) or the certificates inside the PKCS#7.
//
// PKCS#7 layout: signedData version 1, one digest algorithm, the signer certificate,
// one SignerInfo (issuer and serial, the digest with a NULL parameter, no attributes,
// rsaEncryption or 1.2.156.10197.1.301.1 for SM2, the signature over the data). SM2
// structures carry the GM/T labels pkcs7-sm2signedData and pkcs7-sm2data and always
// digest with SM3.
//
// Hash names are SGD names ("SGD_SM3", "SGD_SHA256", ...): the first four characters
// are dropped and the rest names the library's digest. Key and signature types "SM2"
// and "RSA" are compared without regard to case. Data is raw bytes; signatures come
// out as raw bytes (callers base64-encode them); signatures and certificates given for
// verification are base64 text.
//
// Each signing and verification also takes a file opened with file_reader in place of
// the data: the file is read piece by piece as the digest takes it, so that it is never
// in memory whole, and the answer is the one for its bytes given as data (a failing
// read answers its own code). With a file, PKCS#7 signatures are detached.
//
// No chain is built and no trust is decided here: a verification says the data is
// unchanged and signed by the key of the certificate given or carried inside.
// The by-subject signatures read cert_list and set current_cert; the rest keeps no
// state. None of these functions takes a lock.
#pragma once

#include <string>
#include <string_view>

#include "base/result_code.h"

namespace velmora {

class file_reader;

/// Raw signature with a certificate of cert_list: the first entry whose subject DN
/// equals `subject_dn` becomes current_cert (a miss keeps the current one), which
/// must exist and allow digitalSignature (an entry without keyUsage allows all). The
/// key signs where it lives (sign_with_current_cert: service provider or USB key,
/// with the PIN dialog when the key wants a login); `hash_name` passes unchanged.
/// Returns 0 with the signature in `signature`; CORE_E_CERT_NOT_READY; the codes of
/// sign_with_current_cert. Callers serialise it (crypto_lock).
result_code sign_p1_by_subject(std::string_view subject_dn, std::string_view data,
                               std::string_view hash_name, std::string& signature);
result_code sign_p1_by_subject(std::string_view subject_dn, file_reader& file,
                               std::string_view hash_name, std::string& signature);

/// PKCS#7 signature with a certificate of cert_list chosen as for sign_p1_by_subject,
/// attached when `attached` is non-zero. An entry of type "SM2" writes the GM/T labels
/// and names SM3 whatever `hash_name` says; the signature itself comes from
/// sign_with_current_cert with `hash_name` unchanged.
/// Returns 0 with the DER in `signature`; CORE_E_CERT_NOT_READY; CORE_E_BAD_HASH_ALG;
/// CORE_E_ASN1_DECODE (the entry's certificate does not decode); CORE_E_CERT_NOT_FOUND
/// (no signer could be added); CORE_E_SIGN_FAILED (the structure does not encode); the
/// codes of sign_with_current_cert. Callers serialise it (crypto_lock).
result_code sign_p7_by_subject(std::string_view subject_dn, std::string_view data,
                               std::string_view hash_name, int attached, std::string& signature);
result_code sign_p7_by_subject(std::string_view subject_dn, file_reader& file,
                               std::string_view hash_name, std::string& signature);

/// Raw signature with the certificate file at `path` (read by load_soft_cert with
/// `key_type` as the file type: "sm2" reads an SM2 key file, anything else a PKCS#12).
/// Key type "SM2" signs SM2 with SM3 whatever the hash name says (it must still name
/// a digest); otherwise the named digest is used with the file's key.
/// Returns 0 with the signature in `signature`; CORE_E_BAD_HASH_ALG (checked before
/// the file is read); the codes of load_soft_cert; CORE_E_ASN1_DECODE (certificate
/// or key of the file does not decode); CORE_E_BAD_CERT_USAGE (the certificate's key
/// usage lacks digitalSignature); CORE_E_SIGN_FAILED (the key does not belong to the
/// certificate, or signing fails).
result_code sign_p1_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, std::string_view data,
                                 std::string_view hash_name, std::string& signature);
result_code sign_p1_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, file_reader& file,
                                 std::string_view hash_name, std::string& signature);

/// PKCS#7 signature with the certificate file at `path`, attached when `attached` is
/// non-zero. Key type "SM2" writes the GM/T labels and digests with SM3.
/// Returns 0 with the DER in `signature`; the codes of sign_p1_by_soft_cert, and
/// CORE_E_CERT_NOT_FOUND when no signer could be added.
result_code sign_p7_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, std::string_view data,
                                 std::string_view hash_name, int attached, std::string& signature);
result_code sign_p7_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, file_reader& file,
                                 std::string_view hash_name, std::string& signature);

/// Verifies the raw `signature` (base64) over `data` with the key of `certificate`
/// (base64 of its DER). Signature type "SM2" verifies SM2 with SM3 whatever the hash
/// name says (it must still name a digest).
/// Returns 0 when the signature is valid; CORE_E_BAD_HASH_ALG; CORE_E_BASE64_DECODE
/// (the certificate text gives no certificate); NTE_BAD_SIGNATURE otherwise.
result_code verify_p1(std::string_view signature, std::string_view signature_type,
                      std::string_view data, std::string_view hash_name,
                      std::string_view certificate);
result_code verify_p1(std::string_view signature, std::string_view signature_type,
                      file_reader& file, std::string_view hash_name, std::string_view certificate);

/// Verifies a PKCS#7 signedData (base64 of its DER, either labelling). `attached`
/// non-zero expects the content inside (the caller's `content` is then ignored),
/// zero expects a detached signature over `content`. Signature type "SM2" requires the
/// GM/T label, "RSA" the stock one, any other type either. Every SignerInfo must
/// verify with its certificate, found inside the PKCS#7; whether a signer is SM2 is
/// decided by its certificate's own key.
/// Returns 0 when every signer is valid; CORE_E_BAD_P7_FORMAT (no signedData, no
/// signer, a signer certificate missing, an attached content that is not data);
/// CORE_E_BAD_SIGN_TYPE (type or attached form does not fit); E_INVALIDARG
/// (detached with empty content); NTE_BAD_SIGNATURE (a signer does not verify).
result_code verify_p7(std::string_view p7, std::string_view signature_type, int attached,
                      std::string_view content);
result_code verify_p7(std::string_view p7, std::string_view signature_type, file_reader& file);

}  // namespace velmora
