// The PEM files of the test certificates read into OpenSSL objects, for tests that
// hand a certificate or key to the code under test or to the library directly.
// A library of its own (velmora_test_pem), as it needs the GM/T layer's owners.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>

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

}  // namespace velmora::test
