// Reading the test certificates' PEM files; see test_pem.h.
#include "testsupport/test_pem.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

namespace velmora::test {

gmext::ossl_ptr<X509> load_cert(const std::filesystem::path& pem) {
    // A file that cannot be opened gives a null BIO, and the function then returns null without
    // trying to parse.
    gmext::ossl_ptr<BIO> in(BIO_new_file(pem.c_str(), "r"));
    return gmext::ossl_ptr<X509>(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                    : nullptr);
}

gmext::ossl_ptr<EVP_PKEY> load_key(const std::filesystem::path& pem) {
    gmext::ossl_ptr<BIO> in(BIO_new_file(pem.c_str(), "r"));
    return gmext::ossl_ptr<EVP_PKEY>(
        in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

namespace {

// Reads one big-number parameter of a provider key; a missing parameter leaves out null, so the
// caller sees an empty pointer.
gmext::ossl_ptr<BIGNUM> bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* out = nullptr;
    EVP_PKEY_get_bn_param(key, name, &out);
    return gmext::ossl_ptr<BIGNUM>(out);
}

}  // namespace

gmext::ossl_ptr<EVP_PKEY> rsa_key_from(
    const BIGNUM* n, const BIGNUM* e,
    std::initializer_list<std::pair<const char*, const BIGNUM*>> secret) {
    // Every number is copied into a parameter list under the OSSL_PKEY_PARAM_RSA_* names; the
    // selection then asks for a public key when secret is empty, else a full key pair.
    gmext::ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    for (const auto& [name, value] : secret) OSSL_PARAM_BLD_push_BN(bld.get(), name, value);
    gmext::ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    gmext::ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key,
                          secret.size() == 0 ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                          params.get()) != 1)
        return nullptr;
    return gmext::ossl_ptr<EVP_PKEY>(key);
}

gmext::ossl_ptr<EVP_PKEY> rsa_key_with_exponent_bits(const EVP_PKEY* base, int e_bits) {
    gmext::ossl_ptr<BIGNUM> n = bn_param(base, OSSL_PKEY_PARAM_RSA_N);
    // FACTOR1 and FACTOR2 are the primes p and q, and only keys that expose them can be rebuilt
    // with a new exponent.
    gmext::ossl_ptr<BIGNUM> p = bn_param(base, OSSL_PKEY_PARAM_RSA_FACTOR1);
    gmext::ossl_ptr<BIGNUM> q = bn_param(base, OSSL_PKEY_PARAM_RSA_FACTOR2);
    gmext::ossl_ptr<BN_CTX> ctx(BN_CTX_new());
    if (!n || !p || !q || !ctx) return nullptr;
    gmext::ossl_ptr<BIGNUM> p1(BN_dup(p.get())), q1(BN_dup(q.get())), g(BN_new()), lambda(BN_new());
    gmext::ossl_ptr<BIGNUM> e(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    // lambda is lcm(p-1, q-1), found as (p-1)(q-1) divided by their gcd. For p=5 and q=7: 4·6/2 =
    // 12.
    BN_gcd(g.get(), p1.get(), q1.get(), ctx.get());
    BN_mul(lambda.get(), p1.get(), q1.get(), ctx.get());
    BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx.get());
    // BN_RAND_TOP_ONE and BN_RAND_BOTTOM_ODD make e exactly e_bits bits long and odd. Candidates
    // are drawn until gcd(e, lambda) is 1, so an inverse exists. With e_bits=4 and lambda=12, e=9
    // is rejected (gcd 3) and e=11 is kept.
    do {
        BN_rand(e.get(), e_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
        BN_gcd(g.get(), e.get(), lambda.get(), ctx.get());
    } while (!BN_is_one(g.get()));
    // The private exponent is d = e⁻¹ mod lambda, and the CRT values follow from it. For e=11 and
    // lambda=12: d=11, dp = 11 mod 4 = 3, dq = 11 mod 6 = 5, and qinv = 7⁻¹ mod 5 = 3.
    BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx.get());
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
    return rsa_key_from(n.get(), e.get(),
                        {{OSSL_PKEY_PARAM_RSA_D, d.get()},
                         {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                         {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                         {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
                         {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
                         {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()}});
}

gmext::ossl_ptr<X509> self_signed_cert(EVP_PKEY* key, const char* cn) {
    gmext::ossl_ptr<X509> cert(X509_new());
    // Version value 2 encodes X.509 v3, which is needed to carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // notBefore is now and notAfter is now plus 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    // The public key must be set before the extension context is built, because the "hash"
    // identifier is computed from this key.
    X509_set_pubkey(cert.get(), key);
    // An envelope names its recipient by this identifier.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as both issuer and subject in the context, as fits a self-signed
    // certificate.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    gmext::ossl_ptr<X509_EXTENSION> skid(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash"));
    if (!skid || X509_add_ext(cert.get(), skid.get(), -1) != 1) return nullptr;
    // Signing comes last so the signature covers the added extension.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

std::string pkcs7_with_signers(X509* cert, EVP_PKEY* key, const std::string& data, int signers) {
    gmext::ossl_ptr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    gmext::ossl_ptr<PKCS7> p7(
        PKCS7_sign(cert, key, nullptr, in.get(), PKCS7_BINARY | PKCS7_NOATTR));
    if (!p7) return "";
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    // Copies of the first SignerInfo are appended until there are `signers` in all; a count of 1
    // or less adds none.
    for (int i = 1; i < signers; ++i)
        sk_PKCS7_SIGNER_INFO_push(infos, static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(
                                             ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), first)));
    std::string der;
    // The result of encode_der is not checked, so a failed encoding yields whatever der holds.
    gmext::encode_der(p7.get(), i2d_PKCS7, der);
    return der;
}

}  // namespace velmora::test
