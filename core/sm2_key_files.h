// The system's own SM2 key file: reading one into the key (PKCS#8 DER) and the
// certificate (DER), or into library objects for use at once, and writing one for an
// SM2 certificate. cert_files.h chooses between this form and PKCS#12.
//
// The file is the base64 text of one DER PKCS12_SM2 (core/sm2_asn1.h) holding
// version 1, the SM2 private scalar encrypted with SM4-CBC (PKCS#7 padding, 48 bytes)
// under a key and IV derived from the password as D = SM3(password || 00 00 00 01),
// IV = D[0..15], key = D[16..31], and the certificate DER as the value of an
// extension labelled pkcs7-sm2data. Readers drop every character outside 0x21..0x7E
// before decoding. Passwords are the bytes supplied; decrypted keys are held only in
// wiping buffers and key objects.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "core/sm2_asn1.h"
#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

/// Decrypts the private scalar of an SM2 key file record with `password` and writes
/// it to `key` as PKCS#8 DER (id-ecPublicKey with the SM2 curve, the ECPrivateKey
/// without its public key: readers recompute it). Writes the record's certificate
/// to `certificate` when the record has one, else leaves `certificate` as it was.
/// Returns 0 or CORE_E_SM2_FILE_DECRYPT (wrong password, broken padding, a
/// ciphertext longer than 48 bytes, a plaintext that is not 32 bytes or no valid
/// scalar, an encoding failure).
result_code decrypt_sm2_key_file(const PKCS12_SM2& record, std::string_view password,
                                 gmext::secure_bytes& key, std::string& certificate);

/// decrypt_sm2_key_file for the text of an SM2 key file. Returns its codes, and
/// CORE_E_SM2_FILE_DECODE when the text is no SM2 key file. On a non-zero result
/// `key` is emptied.
result_code read_sm2_key_file(std::string_view file, std::string_view password,
                              gmext::secure_bytes& key, std::string& certificate);

/// read_sm2_key_file with the results as library objects, the key straight from its
/// scalar: `key` is set, `cert` is null when the record's certificate does not
/// decode. Same codes as read_sm2_key_file.
result_code open_sm2_key_file(std::string_view file, std::string_view password,
                              ossl_ptr<X509>& cert, ossl_ptr<EVP_PKEY>& key);

/// Writes an SM2 key file record (DER; callers base64-encode it) for `cert`, whose
/// DER is `cert_der`, and `key`, which must be the certificate's private key on the
/// SM2 curve. Returns 0; SAR_INVALIDPARAMERR when the key does not decode or cannot
/// go into the file (another curve, another kind, not the certificate's key);
/// SAR_FAIL when the library fails to build or encode the record.
result_code write_sm2_key_file(std::string_view password, PKCS8_PRIV_KEY_INFO* key, X509* cert,
                               std::string_view cert_der, std::string& file);

/// Appends to `out` the characters of [from, to) that are graphic in the "C" locale
/// (0x21 to 0x7E) and returns `out`.
std::string& keep_graphic_chars(const char* from, const char* to, std::string& out);

}  // namespace velmora
