// PKCS#10 certificate requests made in software, and the subject text that every
// request of the system (software or USB-key container) is named with.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "gmext/ossl_ptr.h"
#include "base/result_code.h"
#include "gmext/bytes.h"

namespace velmora {

// Builds a name from a subject text of comma-separated key=value pairs. The text is
// split at every ',' (no escaping, no trimming); a piece without '=' or ending in
// its first '=' is skipped; otherwise the text before the first '=' is the
// attribute (short name, long name, dotted OID or "SERIALNUMBER") and the rest the
// value, added in order as its own relative name, stored as a UTF8String with the
// bytes as given (countryName included). A pair the library refuses (an unknown
// attribute, one with a leading blank) is left out without error. Returns null only
// when the name cannot be allocated.
ossl_ptr<X509_NAME> parse_subject_text(std::string_view subject);

// A DER PKCS#10 request, version 0, for the private key `private_key` (unencrypted
// PKCS#8 DER), with the subject of `parse_subject_text` and signed with the key: RSA
// keys with sha256WithRSAEncryption, SM2 keys with SM2-with-SM3 and the default user
// identity (so `openssl req -verify -vfyopt distid:1234567812345678` accepts it).
// SAR_INVALIDPARAMERR when the key does not decode; SAR_FAIL when signing or
// encoding fails, and for an elliptic-curve key that is not on the SM2 curve.
result_code build_csr(std::string_view subject, gmext::byte_view private_key, std::string& request);

}  // namespace velmora
