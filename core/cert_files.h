// Certificate files ("soft certificates"): a certificate with its password-protected
// private key, either a PKCS#12 file (core/pkcs12_files.h) or the system's own SM2
// key file (core/sm2_key_files.h). This is the entry the signature and envelope
// operations use: the file type or the certificate's key chooses the form. Reading
// hands over the key as unencrypted PKCS#8 PrivateKeyInfo DER and the certificate as
// DER, or both as library objects; writing makes a PKCS#12 for an RSA certificate
// and an SM2 key file for an SM2 certificate.
//
// Passwords are used as the bytes supplied (no terminator, no conversion). Decrypted
// key material is held only in wiping buffers; on a non-zero result the outputs are
// not to be used (the key output is emptied).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

/// Reads the certificate file at `path` (UTF-8; the rules of read_file apply: the
/// Windows folder is refused, at most 1 GiB, an empty file is refused). `type` "sm2"
/// in any letter case reads an SM2 key file, any other type (empty included) a
/// PKCS#12 file. Writes the private key (PKCS#8 DER) to `key` and the certificate
/// (DER) to `certificate`.
/// Returns 0; the codes of read_file; otherwise the codes of read_sm2_key_file or of
/// read_pkcs12_file.
result_code load_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, gmext::secure_bytes& key,
                           std::string& certificate);

/// A certificate file opened for use: the certificate and the key as library objects.
struct soft_cert {
    ossl_ptr<X509> cert;     ///< null when the file has none or it does not decode
    ossl_ptr<EVP_PKEY> key;  ///< null when the file's key does not decode
};

/// load_soft_cert with the results decoded, for callers that use the key at once
/// (SM2 key files skip the PKCS#8 round trip). Same codes as load_soft_cert; on 0 the
/// caller still checks that both objects are there. The file is read on every call;
/// the decoded objects of the last few files opened are kept (cert_file_cache.h) and
/// handed out shared: callers do not change them.
result_code open_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, soft_cert& opened);

/// Writes a certificate file for `certificate` (DER) and `key` (PKCS#8 DER) into
/// `file` (DER; callers base64-encode it where a text is wanted). The certificate's
/// own key chooses the form: RSA a PKCS#12 (write_pkcs12; the password must not
/// contain a zero byte), any other key an SM2 key file (write_sm2_key_file; the
/// certificate's key must be on the SM2 curve and `key` must be its private key).
/// Returns 0; SAR_INVALIDPARAMERR (0x0A000006) for inputs that do not decode, a zero
/// byte in a PKCS#12 password, or a key that cannot go into an SM2 key file (another
/// curve, another kind, not the certificate's key); SAR_FAIL (0x0A000001) when the
/// library fails to build, protect or encode the file (for a PKCS#12 also when the
/// key does not belong to the certificate).
result_code make_pfx(std::string_view password, gmext::byte_view key, std::string_view certificate,
                     std::string& file);

}  // namespace velmora
