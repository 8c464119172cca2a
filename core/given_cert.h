// The one reader of the certificates that operations are given as DER: the
// certificate text of verification and of envelopes by certificate, the certificate
// of a cert_list entry and of a certificate file. Every route reads them by the same
// rule, so a certificate one of them accepts no other refuses.
#pragma once

#include <openssl/x509.h>

#include <string_view>

#include "gmext/ossl_ptr.h"

namespace velmora {

/// Decodes the certificate at the start of `der` with d2i_X509. Bytes after the
/// certificate are not read and do not make it fail (the library's own rule). Null
/// when the bytes do not begin with a certificate; the library's errors are logged
/// and cleared.
gmext::ossl_ptr<X509> read_given_cert(std::string_view der);

}  // namespace velmora
