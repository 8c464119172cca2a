// Certificate files ("soft certificates"): a certificate with its password-protected
// private key, either a PKCS#12 file or the system's own SM2 key file. Reading hands
// the signature and envelope operations the key as unencrypted PKCS#8 PrivateKeyInfo
// DER and the certificate as DER; writing makes a PKCS#12 for an RSA certificate and
// an SM2 key file for an SM2 certificate.
//
// SM2 key file: base64 text of one DER PKCS12_SM2 (core/sm2_asn1.h) holding version 1,
// the SM2 private scalar encrypted with SM4-CBC (PKCS#7 padding, 48 bytes) under a key
// and IV derived from the password as D = SM3(password || 00 00 00 01), IV = D[0..15],
// key = D[16..31], and the certificate DER as the value of an extension labelled
// pkcs7-sm2data. Readers drop every character outside 0x21..0x7E before decoding.
//
// PKCS#12 files must pass their integrity MAC when they carry one, so a file whose
// certificate was swapped is refused. The PKCS#12 functions of the library need the
// legacy provider for RC2 (gmext::gm_init loads it).
//
// Passwords are used as the bytes supplied (no terminator, no conversion). Decrypted
// key material is held only in wiping buffers; on a non-zero result the outputs are
// not to be used (the key output is emptied).
#pragma once

#include <openssl/pkcs12.h>

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "core/sm2_asn1.h"
#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

/// Reads the certificate file at `path` (UTF-8; the rules of read_file apply: the
/// Windows folder is refused, at most 1 GiB, an empty file is refused). `type` "sm2"
/// in any letter case reads an SM2 key file, any other type (empty included) a
/// PKCS#12 file. Writes the private key (PKCS#8 DER) to `key` and the certificate
/// (DER) to `certificate`.
/// Returns 0; the codes of read_file; CORE_E_SM2_FILE_DECODE (the text is no SM2 key
/// file); CRYPT_E_BAD_ENCODE (the bytes are no PKCS#12); otherwise the codes of
/// decrypt_sm2_key_file and parse_pfx.
result_code load_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, gmext::secure_bytes& key,
                           std::string& certificate);

/// Decrypts the private scalar of an SM2 key file record with `password` and writes
/// it to `key` as PKCS#8 DER (id-ecPublicKey with the SM2 curve, the ECPrivateKey
/// without its public key: readers recompute it). Writes the record's certificate
/// to `certificate` when the record has one, else leaves `certificate` as it was.
/// Returns 0 or CORE_E_SM2_FILE_DECRYPT (wrong password, broken padding, a
/// ciphertext longer than 48 bytes, a plaintext that is not 32 bytes or no valid
/// scalar, an encoding failure).
result_code decrypt_sm2_key_file(const PKCS12_SM2& record, std::string_view password,
                                 gmext::secure_bytes& key, std::string& certificate);

/// Reads the key and the certificate of a decoded PKCS#12. A MAC, when present, must
/// verify with `password`. Each safe of the authenticated safe is read in order
/// (pkcs7-data, or pkcs7-encryptedData under the password); in each, the last
/// shrouded key bag gives the key and the last certificate bag with a localKeyID
/// gives the certificate; a later safe replaces what an earlier one gave.
/// Returns 0; CORE_E_ASN1_DECODE (no authenticated safe, an output that does not
/// encode); HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD) = 0x80070056 for a wrong MAC,
/// a safe of another type or one that does not decrypt, a key bag that does not
/// decrypt, and a file without any key. A file without a certificate bag carrying a
/// localKeyID returns 0 with `certificate` left as it was.
result_code parse_pfx(PKCS12* pfx, std::string_view password, gmext::secure_bytes& key,
                      std::string& certificate);

/// A certificate file opened for use: the certificate and the key as library objects.
struct soft_cert {
    ossl_ptr<X509> cert;     ///< null when the file has none or it does not decode
    ossl_ptr<EVP_PKEY> key;  ///< null when the file's key does not decode
};

/// load_soft_cert with the results decoded, for callers that use the key at once
/// (SM2 key files skip the PKCS#8 round trip). Same codes as load_soft_cert; on 0 the
/// caller still checks that both objects are there. The file is read on every call;
/// the decoded objects of the last few files opened are kept, found by a keyed
/// digest of the type, the password and the file's content, and handed out shared:
/// callers do not change them.
result_code open_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, soft_cert& opened);

/// Appends to `out` the characters of [from, to) that are graphic in the "C" locale
/// (0x21 to 0x7E) and returns `out`.
std::string& keep_graphic_chars(const char* from, const char* to, std::string& out);

/// Writes a certificate file for `certificate` (DER) and `key` (PKCS#8 DER) into
/// `file` (DER; callers base64-encode it where a text is wanted). The certificate's
/// own key chooses the form:
///  - RSA: a PKCS#12 with the key bag under pbeWithSHA1And3-KeyTripleDES-CBC, the
///    certificate safe under pbeWithSHA1And40BitRC2-CBC, 2048 iterations each, the
///    key-usage attribute of the certificate on the key bag, and a SHA-1 MAC of 2048
///    iterations. The password must not contain a zero byte.
///  - any other key: an SM2 key file; the certificate's key must be on the SM2 curve
///    and `key` must be its private key.
/// Returns 0; SAR_INVALIDPARAMERR (0x0A000006) for inputs that do not decode, a zero
/// byte in a PKCS#12 password, or a key that cannot go into an SM2 key file (another
/// curve, another kind, not the certificate's key); SAR_FAIL (0x0A000001) when the
/// library fails to build, protect or encode the file (for a PKCS#12 also when the
/// key does not belong to the certificate).
result_code make_pfx(std::string_view password, gmext::byte_view key, std::string_view certificate,
                     std::string& file);

}  // namespace velmora
