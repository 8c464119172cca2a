// Requests signed in software, verified by `openssl req -verify` with the default
// identity (and refused without it, which shows the identity is there).
#include "gmext/gm_request.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "gmext/gm_init.h"
#include "gmext/gm_names.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

using test::shell_quote;

// Builds an unsigned request: version value 0, subject CN "Request", and a SERIALNUMBER holding
// the first 3 bytes of the same buffer ("Req"), then the public key of `key`. Any failed step
// gives null.
ossl_ptr<X509_REQ> new_request(EVP_PKEY* key) {
    ossl_ptr<X509_REQ> req(X509_REQ_new());
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    const unsigned char cn[] = "Request";
    if (!req || !name || X509_REQ_set_version(req.get(), 0) != 1 ||
        name_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, cn, 7, -1, 0) != 1 ||
        name_add_entry_by_txt(name.get(), "SERIALNUMBER", MBSTRING_UTF8, cn, 3, -1, 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1)
        return nullptr;
    return req;
}

class GmRequestTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gm_init()); }
    // 0 when the peer accepts the self-signature.
    int openssl_verify(X509_REQ* req, bool with_id) {
        test::bytes der;
        EXPECT_TRUE(encode_der(req, i2d_X509_REQ, der));
        test::write_binary(dir_ / "req.der", der);
        return test::openssl_request_verifies(dir_ / "req.der", true, with_id) ? 0 : 1;
    }
    test::temp_dir dir_;
};

// The peer accepts the signature with the default identity and refuses it without one. That shows
// the identity went into the signature. The algorithm must also carry no parameters.
TEST_F(GmRequestTest, Sm2RequestCarriesTheIdentity) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    ossl_ptr<X509_REQ> req = new_request(key.get());
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(sign_request(req.get(), key.get(), EVP_sm3()));
    EXPECT_EQ(openssl_verify(req.get(), true), 0);
    EXPECT_NE(openssl_verify(req.get(), false), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_SM2_with_SM3);
    // SM2-with-SM3 without parameters.
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req.get(), nullptr, &alg);
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    EXPECT_EQ(ptype, V_ASN1_UNDEF);
    EXPECT_EQ(verify_request(req.get()), 1);
}

// The library's plain request signing ignores the identity.
TEST_F(GmRequestTest, StockRequestSigningHasNoIdentity) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    ossl_ptr<X509_REQ> req = new_request(key.get());
    // X509_REQ_sign signs without the identity, so the peer with the identity and verify_request,
    // which sets the default one, both refuse it.
    ASSERT_GT(X509_REQ_sign(req.get(), key.get(), EVP_sm3()), 0);
    EXPECT_NE(openssl_verify(req.get(), true), 0);
    EXPECT_EQ(verify_request(req.get()), 0);
    ERR_clear_error();
}

TEST_F(GmRequestTest, RsaRequestAndRefusals) {
    // A 1024-bit RSA key takes no identity: the peer check runs without one, and the null key and
    // null request cases are refused.
    ossl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    ossl_ptr<X509_REQ> req = new_request(key.get());
    ASSERT_TRUE(sign_request(req.get(), key.get(), EVP_sha256()));
    EXPECT_EQ(openssl_verify(req.get(), false), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(verify_request(req.get()), 1);
    EXPECT_FALSE(sign_request(req.get(), nullptr, EVP_sha256()));
    EXPECT_EQ(verify_request(nullptr), -1);
}

TEST_F(GmRequestTest, CertificateSignaturesWithTheIdentity) {
    test::test_cert_options o;
    o.key = test::test_key::sm2;
    o.subject = "/CN=SM2 CA";
    test::test_cert ca = test::make_test_cert(dir_, "ca", o);
    o.subject = "/CN=Leaf";
    o.serial = "7";
    // The CA is self-signed SM2. The RSA leaf is still issued by the SM2 CA, so its check also
    // takes the SM2 branch.
    test::test_cert leaf = test::make_issued_cert(dir_, "leaf", o, ca, test::test_key::sm2);
    o.key = test::test_key::rsa1024;
    test::test_cert rsa_leaf = test::make_issued_cert(dir_, "rsaleaf", o, ca, test::test_key::sm2);
    auto decode = [](const test::test_cert& c) {
        const unsigned char* p = c.der.data();
        return ossl_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    };
    ossl_ptr<X509> ca_cert = decode(ca), leaf_cert = decode(leaf), rsa_cert = decode(rsa_leaf);
    EVP_PKEY* ca_key = X509_get0_pubkey(ca_cert.get());
    EXPECT_EQ(verify_certificate(leaf_cert.get(), ca_key), 1);
    EXPECT_EQ(verify_certificate(rsa_cert.get(), ca_key), 1);
    // The leaf was signed by the CA key, so checking it against its own key gives 0, not -1.
    EXPECT_EQ(verify_certificate(leaf_cert.get(), X509_get0_pubkey(leaf_cert.get())), 0);
    EXPECT_EQ(verify_certificate(leaf_cert.get(), nullptr), -1);
    ERR_clear_error();
}

}  // namespace
}  // namespace velmora::gmext
