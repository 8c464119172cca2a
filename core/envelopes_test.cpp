// CMS envelopes against the openssl command line: envelopes made here are opened by
// `openssl cms -decrypt` (RSA with 3DES; SM2 with SM4 after the GM/T labels are put
// back to the stock ones) and read by `openssl asn1parse` at the GM/T labels; the
// refusals come in the order the operations test them; a failing file envelope
// leaves no destination behind.
#include "core/envelopes.h"

#include <filesystem>

#include "core/codecs.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::shell_quote;
using test::temp_dir;
using test::test_cert;
using test::test_cert_options;
using test::test_key;

std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

// Fails the test when the command exits nonzero, reporting the command and its output, and returns
// the output for searching.
std::string run_ok(const std::string& command) {
    std::string out;
    EXPECT_EQ(test::run_command(command, out, true), 0) << command << "\n" << out;
    return out;
}

class Envelopes : public ::testing::Test {
  protected:
    // Each certificate serves one refusal or path: keyEncipherment RSA and SM2 encrypt; P-256 is
    // an EC key that is not SM2; the digitalSignature-only one fails the usage test; the one
    // without a subject key identifier fails at encryption.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gmext::gm_init());
        dir_ = new temp_dir;
        rsa_ = new test_cert(
            make("rsa", test_key::rsa2048, "keyUsage=keyEncipherment\nsubjectKeyIdentifier=hash"));
        sm2_ = new test_cert(make("sm2", test_key::sm2, "subjectKeyIdentifier=hash"));
        p256_ = new test_cert(make("p256", test_key::p256, "subjectKeyIdentifier=hash"));
        sign_only_ = new test_cert(make("signonly", test_key::rsa2048,
                                        "keyUsage=digitalSignature\nsubjectKeyIdentifier=hash"));
        no_skid_ = new test_cert(make("noskid", test_key::rsa2048, "subjectKeyIdentifier=none"));
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete sm2_;
        delete p256_;
        delete sign_only_;
        delete no_skid_;
        delete dir_;
    }
    // The extensions text is passed on as lines of openssl extension settings, and the subject is
    // "/CN=" plus the name.
    static test_cert make(const std::string& name, test_key key, const std::string& ext) {
        test_cert_options o;
        o.key = key;
        o.subject = "/CN=" + name;
        o.extensions = ext;
        return test::make_test_cert(*dir_, name, o);
    }
    // The envelope operations take the recipient certificate as base64 of its DER.
    static std::string b64(const test_cert& c) {
        return base64_encode(std::string(c.der.begin(), c.der.end()));
    }

    // Opens a DER envelope with openssl cms -decrypt and answers the plaintext.
    static std::string openssl_open(const std::string& der, const test_cert& c) {
        const auto in = *dir_ / "in.der";
        const auto out = *dir_ / "out.bin";
        test::write_binary(in, test::to_bytes(der));
        // -binary keeps the content byte for byte, so the CR LF and zero bytes of the test data
        // compare exactly.
        run_ok("openssl cms -decrypt -binary -inform DER -in " + q(in) + " -recip " +
               q(c.cert_pem) + " -inkey " + q(c.key_pem) + " -out " + q(out));
        return test::read_file(out);
    }
    static std::string asn1(const std::string& der) {
        const auto in = *dir_ / "asn1.der";
        test::write_binary(in, test::to_bytes(der));
        return run_ok("openssl asn1parse -inform DER -in " + q(in));
    }

    static temp_dir* dir_;
    static test_cert *rsa_, *sm2_, *p256_, *sign_only_, *no_skid_;
};
temp_dir* Envelopes::dir_ = nullptr;
test_cert *Envelopes::rsa_, *Envelopes::sm2_, *Envelopes::p256_, *Envelopes::sign_only_,
    *Envelopes::no_skid_;

TEST_F(Envelopes, RsaEnvelopeOpensWithOpensslUnderStockTypes) {
    // The explicit length of 14 keeps the bytes after the zero byte, which a C string would cut
    // off.
    const std::string data("binary\0data\r\n\xff", 14);
    std::string envelope;
    ASSERT_EQ(envelope_encrypt_data_by_cert(b64(*rsa_), "rsa", data, "3des", envelope), RESULT_OK);
    const std::string der = base64_decode(envelope);
    const std::string parsed = asn1(der);
    EXPECT_NE(parsed.find(":pkcs7-envelopedData"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":des-ede3-cbc"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":rsaEncryption"), std::string::npos) << parsed;
    EXPECT_EQ(openssl_open(der, *rsa_), data) << "content taken as it is";

    // Upper-case "RSA" and "RC4" work as well as "rsa" and "3des"; RC4 shows up in the parse as
    // rc4.
    ASSERT_EQ(envelope_encrypt_data_by_cert(b64(*rsa_), "RSA", data, "RC4", envelope), RESULT_OK);
    EXPECT_NE(asn1(base64_decode(envelope)).find(":rc4"), std::string::npos);
}

TEST_F(Envelopes, Sm2EnvelopeCarriesTheGmTypesAndSm4) {
    const std::string data = "SM2 envelope content";
    // The key decides: SM4-CBC whatever the name, also when the type names neither kind.
    for (const char* type : {"SM2", "sm2", ""}) {
        SCOPED_TRACE(type);
        std::string envelope;
        ASSERT_EQ(envelope_encrypt_data_by_cert(b64(*sm2_), type, data, "RC4", envelope),
                  RESULT_OK);
        const std::string der = base64_decode(envelope);
        const std::string parsed = asn1(der);
        // The GM/T identifiers are searched as dotted numbers, and the stock envelopedData and
        // data names must be absent.
        EXPECT_NE(parsed.find(":1.2.156.10197.6.1.4.2.3"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(":1.2.156.10197.1.301.3"), std::string::npos) << parsed;
        EXPECT_EQ(parsed.find(":pkcs7-envelopedData"), std::string::npos) << parsed;
        EXPECT_EQ(parsed.find(":pkcs7-data"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(":sm4-cbc"), std::string::npos) << parsed;

        gmext::bytes stock;
        gmext::content_labels found;
        // openssl cms only opens the stock labels, so the envelope is relabelled first; the labels
        // reported in found are not checked.
        ASSERT_TRUE(gmext::relabel_to_stock(der, stock, found));
        EXPECT_EQ(openssl_open(std::string(stock.begin(), stock.end()), *sm2_), data);
    }
}

// Rows follow the order of the checks: certificate decoding, key against type, cipher against key,
// cipher name, key usage, subject key identifier. "M!!" passes the base64 filter but fails
// decoding, which makes the certificate empty; the sign-only key with AES shows that the cipher
// name is tested before the usage.
TEST_F(Envelopes, RefusalsInTheirOrder) {
    struct row {
        const char* name;
        std::string cert;
        const char* type;
        const char* cipher;
        result_code expected;
    } rows[] = {
        {"not a certificate", base64_encode("nothing"), "RSA", "SM4", CORE_E_ASN1_DECODE},
        {"not base64", "M!!", "RSA", "3DES", CORE_E_ASN1_DECODE},
        {"SM2 type for an RSA key", b64(*rsa_), "SM2", "SM4", CORE_E_BAD_KEY_ALG},
        {"RSA type for an SM2 key", b64(*sm2_), "RSA", "3DES", CORE_E_BAD_KEY_ALG},
        {"SM2 type for a P-256 key", b64(*p256_), "SM2", "SM4", CORE_E_BAD_KEY_ALG},
        {"SM4 for an RSA key", b64(*rsa_), "RSA", "SM4", NTE_INVALID_PARAMETER},
        {"unknown cipher before the usage", b64(*sign_only_), "RSA", "AES", NTE_INVALID_PARAMETER},
        {"no keyEncipherment", b64(*sign_only_), "RSA", "3DES", CORE_E_BAD_CERT_USAGE},
        {"no subject key identifier", b64(*no_skid_), "RSA", "3DES", SEC_E_ENCRYPT_FAILURE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Preset to "untouched" so each refusal is also shown to leave the output as it was.
        std::string envelope = "untouched";
        EXPECT_EQ(envelope_encrypt_data_by_cert(r.cert, r.type, "data", r.cipher, envelope),
                  r.expected);
        EXPECT_EQ(envelope, "untouched");
    }
}

TEST_F(Envelopes, FileEnvelopeIsWholeOrAbsent) {
    temp_dir d;
    const std::string source = (d / "plain.txt").string();
    test::write_file(source, "file content");
    const std::string dest = (d / "plain.p7e").string();

    ASSERT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", source, "3DES", dest), RESULT_OK);
    EXPECT_EQ(openssl_open(test::read_file(dest), *rsa_), "file content");
    // The first call left the destination in place, so the same call is now refused instead of
    // overwriting it.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", source, "3DES", dest), 0x800700B7u)
        << "an existing destination is refused";

    const std::string failing = (d / "failing.p7e").string();
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*no_skid_), "RSA", source, "3DES", failing),
              SEC_E_ENCRYPT_FAILURE);
    // The failing envelope removes the destination it had created, so a retry to the same path
    // succeeds.
    EXPECT_FALSE(std::filesystem::exists(failing)) << "the destination it created is gone";
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", source, "3DES", failing), RESULT_OK)
        << "a retry does not meet an existing file";

    test::write_file(d / "empty.txt", "");
    // An empty source file is refused with its own code rather than producing an envelope of
    // nothing.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", (d / "empty.txt").string(), "3DES",
                                            (d / "e.p7e").string()),
              CORE_E_EMPTY_FILE);
    // The source does not exist, yet the usage error comes back, so the certificate is checked
    // before any file is opened.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*sign_only_), "RSA", (d / "missing").string(),
                                            "3DES", (d / "m.p7e").string()),
              CORE_E_BAD_CERT_USAGE)
        << "certificate tests come before the files";
    // Exactly four entries: e.p7e and m.p7e were never created, failing.p7e is the retry's output,
    // and no temporary file remains.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++files;
    EXPECT_EQ(files, 4u) << "plain.txt, plain.p7e, failing.p7e, empty.txt and no temporary file";
}

}  // namespace
}  // namespace velmora
