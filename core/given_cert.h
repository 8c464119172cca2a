// The one reader of the certificates that operations are given as DER: the
// certificate text of verification and of envelopes by certificate, the certificate
// of a cert_list entry and of a certificate file. Every route reads them by the same
// rule, so a certificate one of them accepts no other refuses.
#pragma once

#include <openssl/x509.h>

#include <string_view>

#include "gmext/ossl_ptr.h"

namespace velmora {

/// Largest RSA public key used to verify or to encrypt: a modulus of up to 16384 bits
/// (where the crypto library itself stops) and an exponent of up to 64 bits. The
/// library tests the exponent only above 3072 bits of modulus, and a huge exponent
/// makes one verification cost as much as a thousand.
inline constexpr int k_max_rsa_modulus_bits = 16384;
inline constexpr int k_max_rsa_exponent_bits = 64;

/// The one test of a public key that comes from outside (a given certificate, the
/// signer certificates of a PKCS#7, a recipient certificate) before it verifies or
/// encrypts anything: false for an RSA key past the bounds above, or whose numbers
/// cannot be read. Other keys pass (their cost is bounded by their curve).
bool usable_public_key(const EVP_PKEY* key);

/// Decodes the certificate at the start of `der` with d2i_X509. Bytes after the
/// certificate are not read and do not make it fail (the library's own rule). Null
/// when the bytes do not begin with a certificate; the library's errors are logged
/// and cleared.
gmext::ossl_ptr<X509> read_given_cert(std::string_view der);

}  // namespace velmora
