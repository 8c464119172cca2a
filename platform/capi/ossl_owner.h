// Scoped owners for the OpenSSL objects the CryptoAPI stand-in uses: a unique_ptr
// whose deleter picks the library's free function from the type, one line per type.
// The raw *_free calls of this layer appear only here.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmora::capi {

template <typename T>
struct ossl_deleter;

#define VELMORA_CAPI_OWNER(type, free_fn)                  \
    template <>                                            \
    struct ossl_deleter<type> {                            \
        void operator()(type* p) const noexcept { free_fn(p); } \
    };

VELMORA_CAPI_OWNER(EVP_PKEY, EVP_PKEY_free)
VELMORA_CAPI_OWNER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
VELMORA_CAPI_OWNER(EVP_MD_CTX, EVP_MD_CTX_free)
VELMORA_CAPI_OWNER(EVP_MD, EVP_MD_free)
VELMORA_CAPI_OWNER(EVP_CIPHER, EVP_CIPHER_free)
VELMORA_CAPI_OWNER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
VELMORA_CAPI_OWNER(X509, X509_free)
VELMORA_CAPI_OWNER(BIO, BIO_free_all)
VELMORA_CAPI_OWNER(BIGNUM, BN_free)
VELMORA_CAPI_OWNER(PKCS12, PKCS12_free)
VELMORA_CAPI_OWNER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
VELMORA_CAPI_OWNER(ASN1_TIME, ASN1_TIME_free)
VELMORA_CAPI_OWNER(ASN1_TYPE, ASN1_TYPE_free)
VELMORA_CAPI_OWNER(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free)

#undef VELMORA_CAPI_OWNER

template <typename T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter<T>>;

// A second owner of a reference-counted key, taken explicitly.
inline ossl_ptr<EVP_PKEY> up_ref_key(EVP_PKEY* key) {
    if (!key || EVP_PKEY_up_ref(key) != 1) return nullptr;
    return ossl_ptr<EVP_PKEY>(key);
}

// Frees a certificate stack with its certificates (PKCS12_parse hands one out).
struct x509_stack_deleter {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_deleter>;

}  // namespace velmora::capi
