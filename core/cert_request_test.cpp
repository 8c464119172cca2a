// Certificate requests checked by openssl req: the signature verifies (for SM2 only
// with the default identity), the subject is what the text says, version 0.
#include "core/cert_request.h"

#include "core/soft_keys.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::shell_quote;
using test::temp_dir;

// Quotes a path's text for the shell, since every openssl command here is built as one string from
// temporary-directory paths.
std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

// Exit status and text of one command; tests check the status and search the text for openssl's
// messages, such as "verify OK".
struct openssl_answer {
    int status;
    std::string out;
};

openssl_answer run(const std::string& command) {
    openssl_answer a;
    a.status = test::run_command(command, a.out, true);
    return a;
}

class CertRequest : public ::testing::Test {
  protected:
    // Keys are made once and shared by every test of the suite; the 256 key is the one the
    // SM2-with-SM3 test signs with, the 1024 key the RSA one.
    static void SetUpTestSuite() {
        sm2_ = new gmext::secure_bytes;
        rsa_ = new gmext::secure_bytes;
        ASSERT_EQ(generate_keypair(256, *sm2_), RESULT_OK);
        ASSERT_EQ(generate_keypair(1024, *rsa_), RESULT_OK);
    }
    static void TearDownTestSuite() {
        delete sm2_;
        delete rsa_;
    }
    // Writes the request and asks openssl req about it.
    openssl_answer ask(const std::string& request, const std::string& options) {
        // Each call overwrites req.der in this test's directory, so ask, subject_of and parsed
        // only ever see the latest request.
        test::write_file(dir_ / "req.der", request);
        return run("openssl req -inform DER -in " + q(dir_ / "req.der") + " -noout " + options);
    }
    std::string subject_of(const std::string& request) {
        // RFC2253 prints the name in reverse order, so "CN=张三,O=Org,C=CN" comes back as
        // "C=CN,O=Org,CN=张三"; turning esc_msb off keeps UTF-8 bytes unescaped, letting the
        // expected strings be literal text.
        auto a = ask(request, "-subject -nameopt RFC2253,-esc_msb");
        EXPECT_EQ(a.status, 0) << a.out;
        return a.out;
    }
    std::string parsed(const std::string& request) {
        test::write_file(dir_ / "req.der", request);
        return run("openssl asn1parse -inform DER -in " + q(dir_ / "req.der")).out;
    }
    // Held through pointers so the keys outlive single tests; TearDownTestSuite frees them.
    static gmext::secure_bytes* sm2_;
    static gmext::secure_bytes* rsa_;
    temp_dir dir_;
};
gmext::secure_bytes* CertRequest::sm2_ = nullptr;
gmext::secure_bytes* CertRequest::rsa_ = nullptr;

TEST_F(CertRequest, Sm2RequestVerifiesOnlyWithTheIdentity) {
    std::string request;
    ASSERT_EQ(build_csr("CN=张三,O=Org,C=CN", *sm2_, request), RESULT_OK);
    // 1234567812345678 is the identity the request is signed with; the plain -verify below must
    // not report "verify OK", which proves the signature is bound to that identity.
    auto with_id = ask(request, "-verify -vfyopt distid:1234567812345678");
    EXPECT_EQ(with_id.status, 0) << with_id.out;
    EXPECT_NE(with_id.out.find("verify OK"), std::string::npos) << with_id.out;
    auto without = ask(request, "-verify");
    EXPECT_EQ(without.out.find("verify OK"), std::string::npos)
        << "proves the identity is set: " << without.out;

    EXPECT_EQ(subject_of(request), "subject=C=CN,O=Org,CN=张三\n");
    const std::string p = parsed(request);
    // The one-byte INTEGER 00 at depth 2 is the version field inside the request info, so this
    // checks version 0.
    EXPECT_NE(p.find("d=2  hl=2 l=   1 prim: INTEGER           :00"), std::string::npos)
        << "version 0\n"
        << p;
    EXPECT_NE(p.find(":SM2-with-SM3"), std::string::npos) << p;
    // The subject has three attributes, so three UTF8STRING tags show that each value, countryName
    // included, is a UTF8String.
    size_t utf8 = 0;
    for (size_t at = p.find("UTF8STRING"); at != std::string::npos;
         at = p.find("UTF8STRING", at + 1))
        ++utf8;
    EXPECT_EQ(utf8, 3u) << "every value is a UTF8String, countryName included\n" << p;
}

TEST_F(CertRequest, RsaRequestIsSha256WithRsa) {
    std::string request;
    ASSERT_EQ(build_csr("CN=Alice,O=Org", *rsa_, request), RESULT_OK);
    auto verified = ask(request, "-verify");
    EXPECT_NE(verified.out.find("verify OK"), std::string::npos) << verified.out;
    EXPECT_NE(parsed(request).find(":sha256WithRSAEncryption"), std::string::npos);
}

TEST_F(CertRequest, SubjectTextRules) {
    // Each row is a subject text and the line openssl prints for it. Example: in
    // "CN=a,b=,=c,,O=x", "b=" ends in its '=', "=c" names no attribute and the empty piece has no
    // '=', so only CN=a and O=x remain, printed reversed as "O=x,CN=a".
    struct row {
        const char* name;
        const char* subject;
        const char* shown;
    } rows[] = {
        {"empty and broken pieces skipped", "CN=a,b=,=c,,O=x", "subject=O=x,CN=a\n"},
        {"a leading blank names no attribute", "CN=a, O=x", "subject=CN=a\n"},
        {"unknown attribute left out", "CN=a,NOPE=1", "subject=CN=a\n"},
        {"value keeps its '='", "CN=a=b", "subject=CN=a=b\n"},
        {"SERIALNUMBER and dotted OIDs", "SERIALNUMBER=42,2.5.4.3=n",
         "subject=CN=n,serialNumber=42\n"},
        {"long names", "commonName=c,organizationName=o", "subject=O=o,CN=c\n"},
        {"empty subject", "", "subject=\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string request;
        // Every row signs with the SM2 key; only the subject differs.
        ASSERT_EQ(build_csr(r.subject, *sm2_, request), RESULT_OK);
        EXPECT_EQ(subject_of(request), r.shown);
    }
}

TEST_F(CertRequest, KeysThatCannotSign) {
    std::string request;
    // Text that is not DER and empty bytes both fail PKCS#8 decoding, which gives
    // SAR_INVALIDPARAMERR rather than SAR_FAIL.
    EXPECT_EQ(build_csr("CN=a", gmext::byte_view("not a key"), request), SAR_INVALIDPARAMERR);
    EXPECT_EQ(build_csr("CN=a", gmext::byte_view(""), request), SAR_INVALIDPARAMERR);

    test::test_cert_options options;
    options.key = test::test_key::p256;
    test::test_cert p256 = test::make_test_cert(dir_, "p256", options);
    // Turns the P-256 key into unencrypted PKCS#8 DER, the form build_csr reads; that key decodes,
    // so its refusal comes later, as SAR_FAIL.
    auto a = run("openssl pkcs8 -topk8 -nocrypt -in " + q(p256.key_pem) + " -outform DER -out " +
                 q(dir_ / "p.p8"));
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(build_csr("CN=a", test::read_file(dir_ / "p.p8"), request), SAR_FAIL)
        << "an SM2 request with a P-256 key could not be verified by anyone";
}

}  // namespace
}  // namespace velmora
