// PKCS#12 certificate files of the service: reading one into the key (PKCS#8 DER) and
// the certificate (DER) that the signature and envelope operations take, or into
// library objects for use at once, and writing one for an RSA certificate. Reading
// goes through the tree's one PKCS#12 reader (gmext/pkcs12_read.h) and turns its
// answers into the service's codes; cert_files.h chooses between this form and the
// SM2 key file.
//
// The reader's rules hold: the outer safe may carry the GM/T label, the file is one
// PFX with nothing after it, a MAC must verify, the last key bag and the last
// certificate bag with a localKeyID count. The library's PKCS#12 functions need the
// legacy provider for RC2 (gmext::gm_init loads it). Passwords are the bytes
// supplied; decrypted keys are held only in wiping buffers.
#pragma once

#include <openssl/pkcs12.h>

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

/// Reads the key and the certificate of a decoded PKCS#12 with `password`: the key as
/// PKCS#8 DER into `key`, the certificate as DER into `certificate`.
/// Returns 0; CORE_E_ASN1_DECODE (no readable safe list, a key that does not decode,
/// a certificate that does not encode); HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD) =
/// 0x80070056 for a wrong MAC, a safe of another type or one that does not decrypt,
/// a key bag that does not decrypt, and a file without any key. A file without a
/// certificate bag carrying a localKeyID returns 0 with `certificate` left as it was.
/// On a non-zero result `key` is emptied.
result_code parse_pfx(PKCS12* pfx, std::string_view password, gmext::secure_bytes& key,
                      std::string& certificate);

/// parse_pfx for the bytes of a PKCS#12 file, labelled either way. Returns the codes
/// of parse_pfx, and CRYPT_E_BAD_ENCODE when the bytes are not one PKCS#12.
result_code read_pkcs12_file(gmext::byte_view file, std::string_view password,
                             gmext::secure_bytes& key, std::string& certificate);

/// read_pkcs12_file with the results as library objects, for callers that use the
/// key at once: `key` is set, `cert` is null when the file has no certificate bag
/// with a localKeyID. Same codes as read_pkcs12_file.
result_code open_pkcs12_file(gmext::byte_view file, std::string_view password, ossl_ptr<X509>& cert,
                             ossl_ptr<EVP_PKEY>& key);

/// Writes a PKCS#12 of `cert` and `key` into `file` (DER): the key bag under
/// pbeWithSHA1And3-KeyTripleDES-CBC, the certificate safe under
/// pbeWithSHA1And40BitRC2-CBC, 2048 iterations each, the key-usage attribute of the
/// certificate on the key bag, and a SHA-1 MAC of 2048 iterations.
/// Returns 0; SAR_INVALIDPARAMERR for a zero byte in the password or a key that does
/// not decode; SAR_FAIL when the library fails to build, protect or encode the file
/// (also when the key does not belong to the certificate).
result_code write_pkcs12(std::string_view password, PKCS8_PRIV_KEY_INFO* key, X509* cert,
                         std::string& file);

}  // namespace velmora
