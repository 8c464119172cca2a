// The PEM files of the test certificates read into OpenSSL objects, for tests that
// hand a certificate or key to the code under test or to the library directly.
// A library of its own (velmora_test_pem), as it needs the GM/T layer's owners.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "gmext/ossl_ptr.h"
#include "testsupport/test_certs.h"

namespace velmora::test {

// The certificate in the PEM file `pem`; null when the file is missing or holds none.
gmext::ossl_ptr<X509> load_cert(const std::filesystem::path& pem);
// The private key in the (unencrypted) PEM file `pem`; null when there is none.
gmext::ossl_ptr<EVP_PKEY> load_key(const std::filesystem::path& pem);

// The certificate and the key of a test certificate.
inline gmext::ossl_ptr<X509> load_cert(const test_cert& c) { return load_cert(c.cert_pem); }
inline gmext::ossl_ptr<EVP_PKEY> load_key(const test_cert& c) { return load_key(c.key_pem); }

// An RSA key from its numbers: the public pair alone (`secret` empty), or with the
// private ones (OSSL_PKEY_PARAM_RSA_* names).
gmext::ossl_ptr<EVP_PKEY> rsa_key_from(
    const BIGNUM* n, const BIGNUM* e,
    std::initializer_list<std::pair<const char*, const BIGNUM*>> secret);
// The primes of the RSA key `base` with a random public exponent of `e_bits` bits and
// its private exponent: a working key pair whose every public operation costs what a
// huge exponent costs.
gmext::ossl_ptr<EVP_PKEY> rsa_key_with_exponent_bits(const EVP_PKEY* base, int e_bits);
// A self-signed certificate of `key` for a day, with a subject key identifier.
gmext::ossl_ptr<X509> self_signed_cert(EVP_PKEY* key, const char* cn);
// The DER of an attached signedData without attributes whose one valid SignerInfo is
// there `signers` times; empty when signing fails.
std::string pkcs7_with_signers(X509* cert, EVP_PKEY* key, const std::string& data, int signers);

}  // namespace velmora::test
