// Software-signed certificate requests; see gm_request.h.
#include "gmext/gm_request.h"

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_id.h"
#include "gmext/sm2_keys.h"

namespace velmora::gmext {

// A null request, key or digest gives false before any allocation. Short-circuiting means
// X509_REQ_sign_ctx runs only after digest_sign_init succeeds. A positive return counts as signed,
// and the context is freed on every path.
bool sign_request(X509_REQ* req, EVP_PKEY* key, const EVP_MD* md) {
    openssl_error_scope errors(__func__);
    if (req == nullptr || key == nullptr || md == nullptr) return false;
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    return ctx && digest_sign_init(ctx.get(), md, key) && X509_REQ_sign_ctx(req, ctx.get()) > 0;
}

namespace {

// An octet string holding the sm2_default_id bytes; null when allocation or setting fails.
ossl_ptr<ASN1_STRING> default_id() {
    ossl_ptr<ASN1_STRING> id(ASN1_OCTET_STRING_new());
    if (!id ||
        ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(sm2_default_id),
                              static_cast<int>(sm2_default_id_len)) != 1)
        return nullptr;
    return id;
}

}  // namespace

// The identity is attached to the certificate itself and stays there after return. It is chosen by
// the issuer key's type, not the certificate's own key. Any X509_verify result other than 1 is
// reported as 0.
int verify_certificate(X509* cert, EVP_PKEY* issuer_key) {
    openssl_error_scope errors(__func__);
    if (cert == nullptr || issuer_key == nullptr) return -1;
    if (is_sm2_key(issuer_key)) {
        ossl_ptr<ASN1_STRING> id = default_id();
        if (!id) return -1;
        X509_set0_distinguishing_id(cert, id.release());  // the certificate owns it now
    }
    return X509_verify(cert, issuer_key) == 1 ? 1 : 0;
}

// The key comes from the request itself. A null request, or one without a public key, gives -1.
int verify_request(X509_REQ* req) {
    openssl_error_scope errors(__func__);
    EVP_PKEY* key = req ? X509_REQ_get0_pubkey(req) : nullptr;
    if (key == nullptr) return -1;
    if (is_sm2_key(key)) {
        ossl_ptr<ASN1_STRING> id = default_id();
        if (!id) return -1;
        X509_REQ_set0_distinguishing_id(req, id.release());  // the request owns it now
    }
    return X509_REQ_verify(req, key) == 1 ? 1 : 0;
}

}  // namespace velmora::gmext
