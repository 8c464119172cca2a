// Certificate requests signed in software, and X.509 signature checks. The stock X509_REQ_sign
// takes no SM2 identity, so its SM2 requests verify nowhere else; requests are signed through a
// digest context that carries the default identity (X509_REQ_sign_ctx). An SM2 key
// gives the signature algorithm SM2-with-SM3 (1.2.156.10197.1.501) without parameters.
#pragma once

#include <openssl/x509.h>

namespace velmora::gmext {

/// Signs `req` with `key` under `md` (SM2 keys: SM3 only, with the default identity).
/// Returns false when the library refuses the key or digest or signing fails.
bool sign_request(X509_REQ* req, EVP_PKEY* key, const EVP_MD* md);

/// Verifies a request's signature with its own public key, the default identity
/// for SM2 keys. Returns 1 valid, 0 invalid, -1 when it could not be checked.
int verify_request(X509_REQ* req);

/// Verifies a certificate's signature with the issuer's key; SM2 issuer keys use the
/// default identity (the library checks SM2 certificates over an empty identity
/// unless one is set). Returns 1 valid, 0 invalid, -1 when it could not be checked.
int verify_certificate(X509* cert, EVP_PKEY* issuer_key);

}  // namespace velmora::gmext
