// Software certificate requests. SM2 requests are signed through X509_REQ_sign_ctx
// over a context that carries the user identity: X509_REQ_sign would sign with an
// empty identity, which no other implementation verifies.
#include "core/cert_request.h"

#include <openssl/err.h>

#include "gmext/gm_names.h"
#include "gmext/openssl_errors.h"
#include "gmext/sm2_id.h"
#include "gmext/sm2_keys.h"

namespace velmora {

ossl_ptr<X509_NAME> parse_subject_text(std::string_view subject) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    if (!name) return nullptr;
    size_t start = 0;
    while (start <= subject.size()) {
        size_t comma = subject.find(',', start);
        if (comma == std::string_view::npos) comma = subject.size();
        const std::string_view piece = subject.substr(start, comma - start);
        start = comma + 1;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
        const std::string field(piece.substr(0, eq));
        const std::string_view value = piece.substr(eq + 1);
        // The bytes go in as they are, typed UTF8String: no conversion, no check.
        if (gmext::name_add_entry_by_txt(name.get(), field.c_str(), V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) != 1)
            gmext::drain_openssl_errors(
                __func__);  // an attribute the library does not know is left out
    }
    return name;
}

result_code build_csr(std::string_view subject, gmext::byte_view private_key,
                      std::string& request) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<X509_NAME> name = parse_subject_text(subject);
    ossl_ptr<X509_REQ> req(X509_REQ_new());
    if (!name || !req) return SAR_FAIL;
    // Version 0 (v1) is the only version PKCS#10 defines.
    if (X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1)
        return SAR_FAIL;

    if (private_key.size > static_cast<size_t>(LONG_MAX)) return SAR_INVALIDPARAMERR;
    const unsigned char* p = private_key.data;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(private_key.size)));
    ossl_ptr<EVP_PKEY> key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }

    const EVP_MD* md = EVP_sha256();
    if (gmext::is_sm2_key(key.get()) || gmext::is_ec_key(key.get())) {
        // Any elliptic-curve key is signed as SM2, which only keys on the SM2 curve
        // can be: a P-256 key would give a request nobody verifies.
        key = gmext::as_sm2_key(key.get());
        if (!key) return SAR_FAIL;
        md = EVP_sm3();
    }
    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return SAR_FAIL;

    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || !gmext::digest_sign_init(ctx.get(), md, key.get()) ||
        X509_REQ_sign_ctx(req.get(), ctx.get()) <= 0) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    return encode_der(req.get(), i2d_X509_REQ, request) ? RESULT_OK : SAR_FAIL;
}

}  // namespace velmora
