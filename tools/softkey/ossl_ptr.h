// Scoped owners for the OpenSSL objects the software key uses, and a byte buffer
// that wipes itself. The *_free calls of the key appear only here.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace softkey {

template <typename T>
struct ossl_deleter;

#define SOFTKEY_OSSL_DELETER(type, fn)            \
    template <>                                   \
    struct ossl_deleter<type> {                   \
        void operator()(type* p) const { fn(p); } \
    }

SOFTKEY_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
SOFTKEY_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
SOFTKEY_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
SOFTKEY_OSSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
SOFTKEY_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
SOFTKEY_OSSL_DELETER(BIGNUM, BN_clear_free);
SOFTKEY_OSSL_DELETER(BN_CTX, BN_CTX_free);
SOFTKEY_OSSL_DELETER(EC_GROUP, EC_GROUP_free);
SOFTKEY_OSSL_DELETER(EC_POINT, EC_POINT_free);
SOFTKEY_OSSL_DELETER(ECDSA_SIG, ECDSA_SIG_free);
SOFTKEY_OSSL_DELETER(X509, X509_free);
SOFTKEY_OSSL_DELETER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
SOFTKEY_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
SOFTKEY_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);

#undef SOFTKEY_OSSL_DELETER

template <typename T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter<T>>;

// Allocator that cleanses memory before it is released, for PINs and key bytes.
template <typename T>
struct cleansing_allocator {
    using value_type = T;
    cleansing_allocator() = default;
    template <typename U>
    cleansing_allocator(const cleansing_allocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const cleansing_allocator<U>&) const {
        return true;
    }
};

using bytes = std::vector<uint8_t>;
using secure_bytes = std::vector<uint8_t, cleansing_allocator<uint8_t>>;

}  // namespace softkey
