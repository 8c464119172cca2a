// PKCS#7 signers for SM2 and RSA: SM2 signatures checked by openssl pkeyutl with the
// default identity (and failing without it), RSA signatures by openssl smime, the
// GM/T labels by asn1parse, and our signer check with and without signed attributes.
#include "gmext/pkcs7_signer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/gm_objects.h"
#include "gmext/ossl_ptr.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_pem.h"

namespace velmora::gmext {
namespace {

using test::shell_quote;

using test::load_cert;
using test::load_key;

// Suite-wide fixture: one SM2 and one RSA test certificate are made once in a shared temporary
// directory and freed in TearDownTestSuite, so each test reuses them instead of generating keys
// again.
class Pkcs7SignerTest : public ::testing::Test {
  protected:
    // gm_init must succeed before any certificate is made; the same options object serves both
    // certificates, with only the key type and subject changed in between.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gm_init());
        dir_ = new test::temp_dir;
        test::test_cert_options o;
        o.key = test::test_key::sm2;
        o.subject = "/CN=SM2 signer";
        sm2_ = new test::test_cert(test::make_test_cert(*dir_, "sm2", o));
        o.key = test::test_key::rsa1024;
        o.subject = "/CN=RSA signer";
        rsa_ = new test::test_cert(test::make_test_cert(*dir_, "rsa", o));
    }
    static void TearDownTestSuite() {
        delete sm2_;
        delete rsa_;
        delete dir_;
    }
    // Written before each test so that openssl commands reading data.bin from the shared directory
    // always see the current data_.
    void SetUp() override { test::write_file(*dir_ / "data.bin", data_); }
    // Keeps the command's output in out_ for failure messages and returns its exit status, where 0
    // means success.
    int openssl(const std::string& args) {
        int status = 0;
        out_ = test::run_openssl(args, status);
        return status;
    }

    // signedData with data content, one signer; `sign_key` null leaves the signature
    // to the caller (the device path: the certificate's public key stands in).
    ossl_ptr<PKCS7> make(const test::test_cert& c, const EVP_MD* md, bool attached,
                         PKCS7_SIGNER_INFO** si_out) {
        // The certificate and its private key are loaded separately because the signer info gets
        // only the public key; the private key is used afterwards to sign.
        ossl_ptr<X509> cert = load_cert(c);
        ossl_ptr<EVP_PKEY> key = load_key(c);
        ossl_ptr<PKCS7> p7(PKCS7_new());
        if (PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
            PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
            return nullptr;
        // The certificate's own public key stands in as the signer key, as on the device path, so
        // pkcs7_add_signer builds the SignerInfo without signing anything.
        PKCS7_SIGNER_INFO* si =
            pkcs7_add_signer(p7.get(), cert.get(), X509_get0_pubkey(cert.get()), md, 0);
        // With no signed attributes the signature covers data_ directly, so it can be made before
        // the content is attached or left out.
        if (si == nullptr || !pkcs7_sign_signer(si, key.get(), data_)) return nullptr;
        // Attached puts data_ into the inner data octet string that PKCS7_content_new created;
        // detached sets the detached-signature control so the content is not encoded.
        if (attached) {
            ASN1_OCTET_STRING* os = p7->d.sign->contents->d.data;
            if (ASN1_STRING_set(os, data_.data(), static_cast<int>(data_.size())) != 1)
                return nullptr;
        } else if (PKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr) != 1) {
            return nullptr;
        }
        if (si_out) *si_out = si;
        return p7;
    }

    static test::temp_dir* dir_;
    static test::test_cert* sm2_;
    static test::test_cert* rsa_;
    // The signed content, shared by the in-memory checks and by openssl through data.bin.
    std::string data_ = "content signed into a PKCS#7";
    std::string out_;
};

test::temp_dir* Pkcs7SignerTest::dir_ = nullptr;
test::test_cert* Pkcs7SignerTest::sm2_ = nullptr;
test::test_cert* Pkcs7SignerTest::rsa_ = nullptr;

TEST_F(Pkcs7SignerTest, Sm2SignedDataCheckedByOpenssl) {
    // Both content forms are checked; only the presence of the content in the structure differs
    // between them.
    for (bool attached : {true, false}) {
        SCOPED_TRACE(attached);
        PKCS7_SIGNER_INFO* si = nullptr;
        ossl_ptr<PKCS7> p7 = make(*sm2_, EVP_sm3(), attached, &si);
        ASSERT_NE(p7, nullptr);
        bytes gm;
        // encode_pkcs7_gm relabels the stock structure, so asn1parse must show the relabelled
        // content types, k_sm2_sign_oid and sm3.
        ASSERT_TRUE(encode_pkcs7_gm(p7.get(), true, gm));
        test::write_binary(*dir_ / "p7.der", gm);
        ASSERT_EQ(openssl("asn1parse -inform DER -in " + shell_quote(*dir_ / "p7.der")), 0) << out_;
        EXPECT_NE(out_.find(":1.2.156.10197.6.1.4.2.2"), std::string::npos) << out_;
        EXPECT_NE(out_.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << out_;
        EXPECT_NE(out_.find(":1.2.156.10197.1.301.1"), std::string::npos) << out_;
        EXPECT_NE(out_.find(":sm3"), std::string::npos) << out_;

        // The signature inside verifies at the peer with the identity, not without.
        const ASN1_OCTET_STRING* sig = si->enc_digest;
        test::write_binary(*dir_ / "sig.bin",
                           bytes(ASN1_STRING_get0_data(sig),
                                 ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig)));
        std::string verify = "pkeyutl -verify -certin -inkey " + shell_quote(sm2_->cert_pem) +
                             " -rawin -digest sm3 -in " + shell_quote(*dir_ / "data.bin") +
                             " -sigfile " + shell_quote(*dir_ / "sig.bin");
        // distid carries sm2_default_id; a pass here together with a failure without it shows the
        // signature was made over the default identity's Z value.
        EXPECT_EQ(openssl(verify + " -pkeyopt distid:1234567812345678"), 0) << out_;
        EXPECT_NE(openssl(verify), 0);

        // Read back under the GM/T labels: signer found, signature checked by us.
        content_labels found;
        // decode_pkcs7 reports the outer label it read, which must be the SM2 signedData object.
        ossl_ptr<PKCS7> back = decode_pkcs7(gm, found);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(found.outer_nid, gm_nid(gm_object::sm2_signed_data));
        // PKCS7_get_detached gives 1 for the detached form and 0 for the attached one.
        EXPECT_EQ(PKCS7_get_detached(back.get()), attached ? 0 : 1);
        // The signer is found in the structure's own certificate set, which pkcs7_add_signer
        // filled because flags was 0.
        ossl_ptr<STACK_OF(X509)> signers(PKCS7_get0_signers(back.get(), nullptr, 0));
        ASSERT_NE(signers, nullptr);
        ASSERT_EQ(sk_X509_num(signers.get()), 1);
        PKCS7_SIGNER_INFO* bsi = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(back.get()), 0);
        X509* signer = sk_X509_value(signers.get(), 0);
        EXPECT_EQ(pkcs7_verify_signer(back.get(), bsi, signer, data_), 1);
        // Without attributes the signature covers the content itself, so other content is a bad
        // signature, -1, not an error.
        EXPECT_EQ(pkcs7_verify_signer(back.get(), bsi, signer, std::string("changed")), -1);
    }
}

TEST_F(Pkcs7SignerTest, SignedAttributes) {
    ossl_ptr<X509> cert = load_cert(*sm2_);
    ossl_ptr<EVP_PKEY> key = load_key(*sm2_);
    PKCS7_SIGNER_INFO* si = nullptr;
    ossl_ptr<PKCS7> p7 = make(*sm2_, EVP_sm3(), false, &si);
    ASSERT_NE(p7, nullptr);
    // 32 bytes is the SM3 digest size, enough for the messageDigest value.
    unsigned char hash[32];
    unsigned int hash_len = 0;
    ASSERT_EQ(EVP_Digest(data_.data(), data_.size(), hash, &hash_len, EVP_sm3(), nullptr), 1);
    // Attributes are added after make already signed the content; signing again then covers their
    // DER SET OF instead of the content.
    ASSERT_EQ(PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                         OBJ_nid2obj(NID_pkcs7_data)),
              1);
    ASSERT_EQ(PKCS7_add1_attrib_digest(si, hash, static_cast<int>(hash_len)), 1);
    ASSERT_TRUE(pkcs7_sign_signer(si, key.get(), data_));
    EXPECT_EQ(pkcs7_verify_signer(p7.get(), si, cert.get(), data_), 1);
    // Other content no longer matches the messageDigest attribute: a digest mismatch, -1.
    EXPECT_EQ(pkcs7_verify_signer(p7.get(), si, cert.get(), std::string("x")), -1);

    // The stock check takes no Z value: it does not accept the same signer.
    BIO* content = BIO_new_mem_buf(data_.data(), static_cast<int>(data_.size()));
    ossl_ptr<BIO> chain(PKCS7_dataInit(p7.get(), content));
    ASSERT_NE(chain, nullptr);
    char buf[2048];
    while (BIO_read(chain.get(), buf, sizeof buf) > 0) {
    }
    // The stock check hashes without the SM2 Z value, so it must not report 1 for this signer.
    EXPECT_NE(PKCS7_signatureVerify(chain.get(), p7.get(), si, cert.get()), 1);
    // The stock failure leaves entries on the error queue; clearing them keeps them out of later
    // checks.
    ERR_clear_error();

    // The peer checks the signature over the attributes' DER SET OF.
    const auto encode_attrs = [](const STACK_OF(X509_ATTRIBUTE) * set, unsigned char** der) {
        return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(set), der,
                             ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    };
    bytes attrs;
    ASSERT_TRUE(encode_der(si->auth_attr, encode_attrs, attrs));
    test::write_binary(*dir_ / "attrs.bin", attrs);
    test::write_binary(*dir_ / "sig.bin", bytes(ASN1_STRING_get0_data(si->enc_digest),
                                                ASN1_STRING_get0_data(si->enc_digest) +
                                                    ASN1_STRING_length(si->enc_digest)));
    EXPECT_EQ(openssl("pkeyutl -verify -certin -inkey " + shell_quote(sm2_->cert_pem) +
                      " -rawin -digest sm3 -in " + shell_quote(*dir_ / "attrs.bin") + " -sigfile " +
                      shell_quote(*dir_ / "sig.bin") + " -pkeyopt distid:1234567812345678"),
              0)
        << out_;

    // A changed attribute breaks the signature; without messageDigest it is an error.
    ASSERT_EQ(PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                         OBJ_nid2obj(NID_pkcs7_signed)),
              1);
    // The contentType attribute now names signedData, so the attributes' DER differs from what was
    // signed: -1.
    EXPECT_EQ(pkcs7_verify_signer(p7.get(), si, cert.get(), data_), -1);
    int at = X509at_get_attr_by_NID(si->auth_attr, NID_pkcs9_messageDigest, -1);
    ASSERT_GE(at, 0);
    // The removed attribute is owned and freed by removed; with attributes present but no
    // messageDigest the result is an error, 0.
    ossl_ptr<X509_ATTRIBUTE> removed(X509at_delete_attr(si->auth_attr, at));
    EXPECT_EQ(pkcs7_verify_signer(p7.get(), si, cert.get(), data_), 0);
}

TEST_F(Pkcs7SignerTest, RsaSignedDataCheckedByOpensslSmime) {
    for (const EVP_MD* md : {EVP_sha256(), EVP_sha1()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        PKCS7_SIGNER_INFO* si = nullptr;
        // Detached RSA signers go through PKCS7_sign_add_signer and keep stock labels, so openssl
        // smime reads them as they are.
        ossl_ptr<PKCS7> p7 = make(*rsa_, md, false, &si);
        ASSERT_NE(p7, nullptr);
        bytes stock;
        ASSERT_TRUE(encode_der(p7.get(), i2d_PKCS7, stock));
        test::write_binary(*dir_ / "p7.der", stock);
        // -noverify skips the certificate chain, so only the signature over data.bin is checked.
        EXPECT_EQ(openssl("smime -verify -noverify -binary -inform DER -in " +
                          shell_quote(*dir_ / "p7.der") + " -content " +
                          shell_quote(*dir_ / "data.bin") + " -out /dev/null"),
                  0)
            << out_;
        ossl_ptr<X509> cert = load_cert(*rsa_);
        EXPECT_EQ(pkcs7_verify_signer(p7.get(), si, cert.get(), data_), 1);
        // A signer certificate that is not the signer's: invalid.
        ossl_ptr<X509> other = load_cert(*sm2_);
        // The SM2 certificate's key cannot check the RSA signature, which is reported as invalid,
        // -1.
        EXPECT_EQ(pkcs7_verify_signer(p7.get(), si, other.get(), data_), -1);
    }
    // Not a signedData.
    ossl_ptr<PKCS7> data(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(data.get(), NID_pkcs7_data), 1);
    ossl_ptr<X509> cert = load_cert(*rsa_);
    // A plain data structure is not a signedData, so no signer can be added to it.
    EXPECT_EQ(
        pkcs7_add_signer(data.get(), cert.get(), X509_get0_pubkey(cert.get()), EVP_sha256(), 0),
        nullptr);
}

}  // namespace
}  // namespace velmora::gmext
