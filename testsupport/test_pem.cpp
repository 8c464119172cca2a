// Reading the test certificates' PEM files; see test_pem.h.
#include "testsupport/test_pem.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace velmora::test {

gmext::ossl_ptr<X509> load_cert(const std::filesystem::path& pem) {
    gmext::ossl_ptr<BIO> in(BIO_new_file(pem.c_str(), "r"));
    return gmext::ossl_ptr<X509>(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                    : nullptr);
}

gmext::ossl_ptr<EVP_PKEY> load_key(const std::filesystem::path& pem) {
    gmext::ossl_ptr<BIO> in(BIO_new_file(pem.c_str(), "r"));
    return gmext::ossl_ptr<EVP_PKEY>(
        in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace velmora::test
