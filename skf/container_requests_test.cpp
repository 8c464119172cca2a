// Requests and PKCS#7 signatures made with a container of the software USB key,
// checked by openssl: `req -verify` (with the SM2 default identity), a CA that
// issues the container's certificate from the request, `smime -verify` for RSA
// signatures and `pkeyutl -verify` on the SM2 signature taken out of the PKCS#7.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/gm_objects.h"
#include "skf/skf_test_support.h"

namespace velmora {
namespace {

using namespace skf_test;

// Each test runs logged in. gm_init must succeed before the base SetUp so the GM algorithms are
// available to everything after it.
class ContainerRequests : public logged_in_fixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gmext::gm_init());
        logged_in_fixture::SetUp();
    }
    // The expected status lets a test require openssl to fail, as the detached check with other
    // content does with 4.
    std::string openssl(const std::string& args, int expected_status = 0) {
        int status = 0;
        std::string out = test::run_openssl(args, status);
        EXPECT_EQ(status, expected_status) << args << "\n" << out;
        return out;
    }

    // A request from the container, checked by openssl, then a certificate for it
    // issued by a test CA and imported into the signing slot.
    void certify(const std::string& subject, test::test_key ca_key) {
        std::string request;
        ASSERT_EQ(c1_->gen_csr(subject, request), RESULT_OK);
        put("req.der", request);
        // The last argument follows whether the key is SM2. The SM2 test shows that the same
        // request fails verification with it false.
        ASSERT_TRUE(
            test::openssl_request_verifies(dir() / "req.der", true, ca_key == test::test_key::sm2));
        test::test_cert_options o;
        o.key = ca_key;
        o.subject = "/CN=Test CA";
        o.extensions = "basicConstraints=critical,CA:true";
        const auto ca = test::make_test_cert(dir(), "ca", o);
        // For an SM2 CA, the issued certificate is signed with SM3 and the default SM2 identity.
        // The request is verified with that same identity.
        const std::string sm2 = ca_key == test::test_key::sm2
                                    ? " -sm3 -sigopt distid:1234567812345678 -vfyopt "
                                      "distid:1234567812345678"
                                    : " -sha256";
        openssl("x509 -req -inform DER -in " + path("req.der") + " -CA " +
                shell_quote(ca.cert_pem.string()) + " -CAkey " + shell_quote(ca.key_pem.string()) +
                " -set_serial 7 -days 30" + sm2 + " -outform DER -out " + path("holder.der"));
        holder_ = test::read_file(dir() / "holder.der");
        // The PEM copy yields holder.pub, the key the SM2 test hands to pkeyutl -verify.
        openssl("x509 -inform DER -in " + path("holder.der") + " -out " + path("holder.pem"));
        openssl("x509 -in " + path("holder.pem") + " -pubkey -noout -out " + path("holder.pub"));
        // Slot 1 is the one pkcs7_sign exports its certificate from, so later signatures name this
        // holder.
        ASSERT_EQ(c1_->import_certificate(1, holder_), RESULT_OK);
    }

    // Test-only decode, with no bound on the length cast.
    static gmext::ossl_ptr<X509_REQ> decode_request(const std::string& der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        return gmext::ossl_ptr<X509_REQ>(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    }

    std::string holder_;
};

TEST_F(ContainerRequests, Sm2RequestAndPkcs7VerifyWithOpenssl) {
    std::string public_key;
    ASSERT_EQ(c1_->gen_sign_key_pair(256, public_key), RESULT_OK);
    // The blank after the comma makes the second attribute name unknown: left out.
    std::string request;
    // Only CN and O survive parsing, which is checked by the entry count of 2.
    ASSERT_EQ(c1_->gen_csr("CN=Alice,O=Org, OU=Dropped", request), RESULT_OK);
    auto req = decode_request(request);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), gmext::gm_nid(gmext::gm_object::sm2_with_sm3));
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 2);
    put("alice.der", request);
    EXPECT_TRUE(test::openssl_request_verifies(dir() / "alice.der", true, true));
    EXPECT_FALSE(test::openssl_request_verifies(dir() / "alice.der", true, false));
    // A new key pair signs the next request (no decoded key outlives its replacement).
    std::string replaced;
    ASSERT_EQ(c1_->gen_sign_key_pair(256, replaced), RESULT_OK);
    ASSERT_NE(replaced, public_key);
    ASSERT_EQ(c1_->gen_csr("CN=Alice", request), RESULT_OK);
    // The tail of the new public key blob must appear in the request. This shows gen_csr exports
    // the key afresh and does not reuse the one it decoded before.
    EXPECT_NE(request.find(replaced.substr(replaced.size() - 64)), std::string::npos);
    put("again.der", request);
    EXPECT_TRUE(test::openssl_request_verifies(dir() / "again.der", true, true));

    certify("CN=Holder", test::test_key::sm2);
    const std::string data = "signed in the key";
    put("data.txt", data);
    // Both the attached (1) and detached (0) forms are checked with the same certificate and data.
    for (ULONG attached : {1u, 0u}) {
        std::string p7;
        // Any hash name: an SM2 certificate signs with SM3.
        ASSERT_EQ(c1_->pkcs7_sign("SGD_SHA1", data, attached, p7), RESULT_OK);
        put("p7.der", p7);
        // The raw dump must show the GM labels, sm3 and the SM2 signature algorithm, even though
        // SHA1 was named.
        const std::string dump = openssl("asn1parse -inform DER -in " + path("p7.der"));
        EXPECT_NE(dump.find(":1.2.156.10197.6.1.4.2.2"), std::string::npos) << dump;
        EXPECT_NE(dump.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << dump;
        EXPECT_NE(dump.find(":sm3"), std::string::npos) << dump;
        EXPECT_NE(dump.find(":1.2.156.10197.1.301.1"), std::string::npos) << dump;

        gmext::content_labels labels;
        // decode_pkcs7 maps the GM labels back, so the standard PKCS7 accessors below work.
        auto decoded = gmext::decode_pkcs7(p7, labels);
        ASSERT_TRUE(decoded);
        ASSERT_TRUE(PKCS7_type_is_signed(decoded.get()));
        ASN1_OCTET_STRING* content = decoded->d.sign->contents->d.data;
        if (attached) {
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(content)),
                                  ASN1_STRING_length(content)),
                      data);
        } else {
            EXPECT_EQ(content, nullptr);
        }
        auto* signers = PKCS7_get_signer_info(decoded.get());
        ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
        // sk_X509_ATTRIBUTE_num returns -1 for a null stack, so LE 0 accepts an absent attribute
        // set.
        EXPECT_LE(sk_X509_ATTRIBUTE_num(si->auth_attr), 0);  // none, not even an empty set
        put("sig.der",
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
                        ASN1_STRING_length(si->enc_digest)));
        // Verifying the bare signature over data.txt with SM3 and the default ID shows the
        // signature covers the content itself, with no attribute set in between.
        const std::string verdict =
            openssl("pkeyutl -verify -pubin -inkey " + path("holder.pub") +
                    " -rawin -digest sm3 -in " + path("data.txt") + " -sigfile " + path("sig.der") +
                    " -pkeyopt distid:1234567812345678");
        EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
        STACK_OF(X509)* certs = decoded->d.sign->cert;
        ASSERT_EQ(sk_X509_num(certs), 1);
    }
}

TEST_F(ContainerRequests, RsaRequestAndPkcs7VerifyWithOpenssl) {
    std::string public_key;
    ASSERT_EQ(c1_->gen_sign_key_pair(2048, public_key), RESULT_OK);
    certify("CN=RSA Holder,O=Org", test::test_key::rsa2048);
    auto req = decode_request(test::read_file(dir() / "req.der"));
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);

    const std::string data = "rsa content";
    put("data.txt", data);
    std::string p7;
    // For RSA the named hash is kept: SHA1 here shows up as sha1 in the dump.
    ASSERT_EQ(c1_->pkcs7_sign("SGD_SHA1", data, 1, p7), RESULT_OK);
    put("att.p7", p7);
    // -noverify skips the certificate chain, so only the signature and the embedded certificate
    // are checked.
    std::string out = openssl("smime -verify -noverify -inform DER -in " + path("att.p7"));
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    EXPECT_NE(out.find(data), std::string::npos) << out;
    const std::string dump = openssl("asn1parse -inform DER -in " + path("att.p7"));
    EXPECT_NE(dump.find(":pkcs7-signedData"), std::string::npos);
    EXPECT_NE(dump.find(":sha1"), std::string::npos);
    EXPECT_NE(dump.find(":rsaEncryption"), std::string::npos);

    ASSERT_EQ(c1_->pkcs7_sign("SGD_SHA256", data, 0, p7), RESULT_OK);
    put("det.p7", p7);
    out = openssl("smime -verify -noverify -inform DER -in " + path("det.p7") + " -content " +
                  path("data.txt"));
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    put("other.txt", "other content");
    // The detached signature must not verify over different content; openssl reports that with
    // exit status 4.
    openssl("smime -verify -noverify -inform DER -in " + path("det.p7") + " -content " +
                path("other.txt"),
            4);
}

TEST_F(ContainerRequests, FailuresLeaveNoMessage) {
    std::string public_key;
    ASSERT_EQ(c1_->gen_sign_key_pair(256, public_key), RESULT_OK);
    std::string out = "unchanged";
    // Unknown hash names are refused before the device is asked for anything.
    for (const char* name : {"SGD", "SGD_NOSUCH", ""}) {
        clear_journal();
        EXPECT_EQ(c1_->pkcs7_sign(name, "x", 1, out), SAR_INVALIDPARAMERR) << name;
        EXPECT_TRUE(journal("SKF_ExportCertificate").empty()) << name;
    }
    // No signing certificate yet: the module's answer.
    EXPECT_NE(c1_->pkcs7_sign("SGD_SM3", "x", 1, out), RESULT_OK);
    certify("CN=Holder", test::test_key::sm2);
    // Both calls below hit the injected SKF_ECCSignData failure and return its code.
    fault("SKF_ECCSignData", SAR_USER_NOT_LOGGED_IN, 2);
    EXPECT_EQ(c1_->pkcs7_sign("SGD_SM3", "x", 1, out), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(c1_->gen_csr("CN=x", out), SAR_USER_NOT_LOGGED_IN);
    // Neither failure touched the output string.
    EXPECT_EQ(out, "unchanged");
    // An empty container has no key to sign with.
    ASSERT_EQ(app_->create_container("EMPTY"), RESULT_OK);
    // The container was never given a key pair, so exporting its public key fails before any
    // request is built.
    EXPECT_EQ(app_->find_container("EMPTY")->gen_csr("CN=x", out), SAR_KEYNOTFOUNTERR);
}

}  // namespace
}  // namespace velmora
