// Scoped owners for crypto-library objects, for the whole tree. This is the one
// place where the library's free functions are named; every other file holds objects
// through `ossl_ptr<T>` so that an early return never leaks. Our own ASN.1 types
// register their deleter beside their declaration, with the same template.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmora::gmext {

/// Deleter chosen by the owned type; one registration line per type below.
template <class T>
struct ossl_deleter;

#define VELMORA_OSSL_OWNER(T, F)                       \
    template <>                                        \
    struct ossl_deleter<T> {                           \
        void operator()(T* p) const noexcept { F(p); } \
    }

VELMORA_OSSL_OWNER(BIO, BIO_free_all);
// Numbers may hold private scalars: always cleared before release.
VELMORA_OSSL_OWNER(BIGNUM, BN_clear_free);
VELMORA_OSSL_OWNER(BN_CTX, BN_CTX_free);
VELMORA_OSSL_OWNER(EC_GROUP, EC_GROUP_free);
VELMORA_OSSL_OWNER(EC_POINT, EC_POINT_clear_free);
VELMORA_OSSL_OWNER(ECDSA_SIG, ECDSA_SIG_free);
VELMORA_OSSL_OWNER(EVP_PKEY, EVP_PKEY_free);
VELMORA_OSSL_OWNER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
VELMORA_OSSL_OWNER(EVP_MD_CTX, EVP_MD_CTX_free);
VELMORA_OSSL_OWNER(EVP_MD, EVP_MD_free);
VELMORA_OSSL_OWNER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
VELMORA_OSSL_OWNER(EVP_CIPHER, EVP_CIPHER_free);
VELMORA_OSSL_OWNER(EVP_MAC, EVP_MAC_free);
VELMORA_OSSL_OWNER(EVP_MAC_CTX, EVP_MAC_CTX_free);
VELMORA_OSSL_OWNER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
VELMORA_OSSL_OWNER(OSSL_PARAM, OSSL_PARAM_free);
VELMORA_OSSL_OWNER(X509, X509_free);
VELMORA_OSSL_OWNER(X509_REQ, X509_REQ_free);
VELMORA_OSSL_OWNER(X509_NAME, X509_NAME_free);
VELMORA_OSSL_OWNER(X509_PUBKEY, X509_PUBKEY_free);
VELMORA_OSSL_OWNER(X509_ALGOR, X509_ALGOR_free);
VELMORA_OSSL_OWNER(X509_ATTRIBUTE, X509_ATTRIBUTE_free);
VELMORA_OSSL_OWNER(X509_EXTENSION, X509_EXTENSION_free);
VELMORA_OSSL_OWNER(X509_SIG, X509_SIG_free);
VELMORA_OSSL_OWNER(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free);
VELMORA_OSSL_OWNER(PKCS7, PKCS7_free);
VELMORA_OSSL_OWNER(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free);
VELMORA_OSSL_OWNER(CMS_ContentInfo, CMS_ContentInfo_free);
VELMORA_OSSL_OWNER(PKCS12, PKCS12_free);
VELMORA_OSSL_OWNER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
VELMORA_OSSL_OWNER(ASN1_OBJECT, ASN1_OBJECT_free);
// ASN1_STRING, ASN1_INTEGER, ASN1_OCTET_STRING, ASN1_BIT_STRING and ASN1_TIME are
// one C type.
VELMORA_OSSL_OWNER(ASN1_STRING, ASN1_STRING_free);
VELMORA_OSSL_OWNER(ASN1_TYPE, ASN1_TYPE_free);
// A certificate list handed to CMS_encrypt: frees the list, not the certificates.
VELMORA_OSSL_OWNER(STACK_OF(X509), sk_X509_free);

#undef VELMORA_OSSL_OWNER

template <class T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter<T>>;

/// Takes ownership of a pointer the library handed out (null stays null).
template <class T>
ossl_ptr<T> own(T* p) noexcept {
    return ossl_ptr<T>(p);
}

/// A certificate list that owns its certificates (PKCS12_parse hands one out).
struct x509_stack_deleter {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_deleter>;

/// A PKCS#12 bag list that owns its bags, and a PKCS#12 safe list that owns its safes.
struct safe_bags_deleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const noexcept {
        sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
    }
};
using safe_bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), safe_bags_deleter>;
struct safe_list_deleter {
    void operator()(STACK_OF(PKCS7) * p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
};
using safe_list = std::unique_ptr<STACK_OF(PKCS7), safe_list_deleter>;

/// Memory handed out by the library with OPENSSL_malloc (i2d output, BN_bn2hex text).
struct ossl_free_deleter {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
using ossl_buffer = std::unique_ptr<unsigned char, ossl_free_deleter>;
using ossl_cstring = std::unique_ptr<char, ossl_free_deleter>;
using ossl_bytes = ossl_buffer;

/// Library memory that held a secret (i2d of a private key): wiped, then released.
struct ossl_clear_free_deleter {
    size_t size = 0;
    void operator()(unsigned char* p) const noexcept { OPENSSL_clear_free(p, size); }
};
using ossl_secret_buffer = std::unique_ptr<unsigned char, ossl_clear_free_deleter>;

/// The DER of `object` by the library's encoder `i2d` (i2d_X509, i2d_PKCS7, ...) in
/// `out`, a string or a byte buffer; false, with `out` untouched, when encoding fails.
/// The library's copy is wiped before it is released: the object may hold a key.
/// `object` may be const where the encoder takes it so; an encoder with more arguments
/// (i2d_re_X509_REQ_tbs, ASN1_item_i2d) comes as a lambda of (object, unsigned char**).
/// This is the one place that holds the library's output buffer.
template <class T, class Encoder, class Out>
bool encode_der(T* object, Encoder i2d, Out& out) {
    unsigned char* der = nullptr;
    const int length = i2d(object, &der);
    if (length <= 0 || der == nullptr) {
        OPENSSL_free(der);
        return false;
    }
    ossl_secret_buffer owner(der, ossl_clear_free_deleter{static_cast<size_t>(length)});
    using unit = typename Out::value_type;
    out.assign(reinterpret_cast<const unit*>(der), reinterpret_cast<const unit*>(der + length));
    return true;
}

/// A second owner of a reference-counted key (up-ref); null in, null out.
inline ossl_ptr<EVP_PKEY> share(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
    return ossl_ptr<EVP_PKEY>(key);
}

/// A second owner of a reference-counted certificate (up-ref); null in, null out.
inline ossl_ptr<X509> share(X509* cert) {
    if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
    return ossl_ptr<X509>(cert);
}

}  // namespace velmora::gmext

namespace velmora {
// The owners are the tree's common vocabulary: every layer names them unqualified.
using gmext::encode_der;
using gmext::ossl_buffer;
using gmext::ossl_bytes;
using gmext::ossl_cstring;
using gmext::ossl_ptr;
using gmext::ossl_secret_buffer;
using gmext::own;
using gmext::share;
using gmext::x509_stack_ptr;
}  // namespace velmora
