// CMS envelopes against the openssl command line: envelopes made here are opened by
// `openssl cms -decrypt` (RSA with 3DES; SM2 with SM4 after the GM/T labels are put
// back to the stock ones) and read by `openssl asn1parse` at the GM/T labels; the
// refusals come in the order the operations test them; a failing file envelope
// leaves no destination behind.
#include "keys/envelopes.h"

#include <filesystem>

#include "core/cert_files.h"
#include "core/codecs.h"
#include "keys/signatures.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_ok;
using test::shell_quote;
using test::temp_dir;
using test::test_cert;
using test::test_cert_options;
using test::test_key;

std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

class Envelopes : public ::testing::Test {
  protected:
    // The certificates are made once per suite. gm_init has to succeed first, and dir_ has to
    // exist before make runs, because make writes each certificate's files there.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gmext::gm_init());
        dir_ = new temp_dir;
        // rsa_ is the only RSA certificate that passes every recipient test. sm2_ and p256_ carry
        // no keyUsage extension, and X509_get_key_usage treats a missing extension as allowing
        // every usage, so they are refused only by key kind. sign_only_ lacks keyEncipherment.
        // no_skid_ passes every check but leaves CMS_encrypt with CMS_USE_KEYID nothing to name.
        rsa_ = new test_cert(
            make("rsa", test_key::rsa2048, "keyUsage=keyEncipherment\nsubjectKeyIdentifier=hash"));
        sm2_ = new test_cert(make("sm2", test_key::sm2, "subjectKeyIdentifier=hash"));
        p256_ = new test_cert(make("p256", test_key::p256, "subjectKeyIdentifier=hash"));
        sign_only_ = new test_cert(make("signonly", test_key::rsa2048,
                                        "keyUsage=digitalSignature\nsubjectKeyIdentifier=hash"));
        no_skid_ = new test_cert(make("noskid", test_key::rsa2048, "subjectKeyIdentifier=none"));
    }
    // dir_ is deleted last, after the certificates.
    static void TearDownTestSuite() {
        delete rsa_;
        delete sm2_;
        delete p256_;
        delete sign_only_;
        delete no_skid_;
        delete dir_;
    }
    // The name gives both the subject CN and the file names inside dir_. ext is openssl extension
    // text, with one extension per line.
    static test_cert make(const std::string& name, test_key key, const std::string& ext) {
        test_cert_options o;
        o.key = key;
        o.subject = "/CN=" + name;
        o.extensions = ext;
        return test::make_test_cert(*dir_, name, o);
    }
    // Gives the base64 DER text that the by-certificate operations decode.
    static std::string b64(const test_cert& c) {
        return base64_encode(std::string(c.der.begin(), c.der.end()));
    }

    // Opens a DER envelope with openssl cms -decrypt and answers the plaintext.
    static std::string openssl_open(const std::string& der, const test_cert& c) {
        // The file names are fixed, so each call overwrites the files of the previous one.
        const auto in = *dir_ / "in.der";
        const auto out = *dir_ / "out.bin";
        test::write_binary(in, test::to_bytes(der));
        // -binary keeps line endings as they are, matching the CMS_BINARY the envelope was built
        // with.
        run_ok("openssl cms -decrypt -binary -inform DER -in " + q(in) + " -recip " +
               q(c.cert_pem) + " -inkey " + q(c.key_pem) + " -out " + q(out));
        return test::read_file(out);
    }
    // asn1parse prints object names after a colon, so tests search for ":name" to match a whole
    // label.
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
    // Holds 14 bytes: 6 for "binary", a NUL, 4 for "data", CR LF and 0xff. The length argument
    // keeps the embedded NUL.
    const std::string data("binary\0data\r\n\xff", 14);
    std::string envelope;
    // Lower-case "rsa" and "3des" are accepted because every name comparison ignores case.
    ASSERT_EQ(envelope_encrypt_data_by_cert(b64(*rsa_), "rsa", data, "3des", envelope), RESULT_OK);
    const std::string der = base64_decode(envelope);
    const std::string parsed = asn1(der);
    EXPECT_NE(parsed.find(":pkcs7-envelopedData"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":des-ede3-cbc"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":rsaEncryption"), std::string::npos) << parsed;
    EXPECT_EQ(openssl_open(der, *rsa_), data) << "content taken as it is";

    // Also overwrites envelope, so the :rc4 search sees only the new envelope.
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
        // The GM/T identifiers are searched by their dotted numbers.
        EXPECT_NE(parsed.find(":1.2.156.10197.6.1.4.2.3"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(":1.2.156.10197.1.301.3"), std::string::npos) << parsed;
        // The stock labels must be absent both outside and inside, so both content types were
        // switched.
        EXPECT_EQ(parsed.find(":pkcs7-envelopedData"), std::string::npos) << parsed;
        EXPECT_EQ(parsed.find(":pkcs7-data"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(":sm4-cbc"), std::string::npos) << parsed;

        gmext::bytes stock;
        gmext::content_labels found;
        // The GM/T labels are put back to the stock ones so that openssl cms can open the
        // envelope. found is not checked.
        ASSERT_TRUE(gmext::relabel_to_stock(der, stock, found));
        EXPECT_EQ(openssl_open(std::string(stock.begin(), stock.end()), *sm2_), data);
    }
}

// The rows run in the order the checks run, and each row fails exactly one check. For example, the
// first row also names SM4 for RSA, yet decoding fails before the cipher is chosen, giving
// CORE_E_ASN1_DECODE.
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
        // envelope is written only after a whole envelope is encoded, so no refusal may change it.
        std::string envelope = "untouched";
        EXPECT_EQ(envelope_encrypt_data_by_cert(r.cert, r.type, "data", r.cipher, envelope),
                  r.expected);
        EXPECT_EQ(envelope, "untouched");
    }
}

// A given certificate is read by d2i_X509 on every route: bytes after it are not
// read, a certificate cut short is none. Envelopes by certificate (data and file) and
// the raw verification agree on each text.
TEST_F(Envelopes, GivenCertificatesReadAlikeOnEveryRoute) {
    const std::string der(rsa_->der.begin(), rsa_->der.end());
    struct row {
        const char* name;
        std::string cert;
        bool accepted;
    } rows[] = {
        {"the certificate", der, true},
        {"followed by extra bytes", der + std::string("\0\x30\x03junk", 7), true},
        {"followed by a second certificate", der + der, true},
        {"one byte short", der.substr(0, der.size() - 1), false},
    };
    temp_dir d;
    test::write_file(d / "plain.txt", "to the given certificate");
    // n gives each row its own destination (e0.p7e, e1.p7e and so on), because a destination must
    // not exist yet.
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string text = base64_encode(r.cert);
        std::string envelope;
        const result_code data_rc =
            envelope_encrypt_data_by_cert(text, "RSA", "x", "3DES", envelope);
        const std::string dest = (d / ("e" + std::to_string(n++) + ".p7e")).string();
        const result_code file_rc =
            envelope_encrypt_file_by_cert(text, "RSA", (d / "plain.txt").string(), "3DES", dest);
        // A signature that does not verify: only the certificate's reading matters.
        const result_code verify_rc =
            verify_p1(base64_encode("x"), "RSA", "data", "SGD_SHA256", text);
        // An accepted text is read on all three routes. Verification then reaches the signature
        // itself and refuses it with NTE_BAD_SIGNATURE.
        if (r.accepted) {
            ASSERT_EQ(data_rc, RESULT_OK);
            EXPECT_EQ(openssl_open(base64_decode(envelope), *rsa_), "x");
            ASSERT_EQ(file_rc, RESULT_OK);
            EXPECT_EQ(openssl_open(test::read_file(dest), *rsa_), "to the given certificate");
            EXPECT_EQ(verify_rc, NTE_BAD_SIGNATURE);
        } else {
            EXPECT_EQ(data_rc, CORE_E_ASN1_DECODE);
            EXPECT_EQ(file_rc, CORE_E_ASN1_DECODE);
            // The certificate is refused before the files are touched, so no destination is
            // created.
            EXPECT_FALSE(std::filesystem::exists(dest));
            EXPECT_EQ(verify_rc, CORE_E_BASE64_DECODE);
        }
    }
}

TEST_F(Envelopes, FileEnvelopeIsWholeOrAbsent) {
    temp_dir d;
    const std::string source = (d / "plain.txt").string();
    test::write_file(source, "file content");
    const std::string dest = (d / "plain.p7e").string();

    ASSERT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", source, "3DES", dest), RESULT_OK);
    EXPECT_EQ(openssl_open(test::read_file(dest), *rsa_), "file content");
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", source, "3DES", dest), 0x800700B7u)
        << "an existing destination is refused";

    const std::string failing = (d / "failing.p7e").string();
    // no_skid_ passes every certificate test, so the destination is created. build_envelope then
    // fails, and staged_output removes the file because commit is never reached.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*no_skid_), "RSA", source, "3DES", failing),
              SEC_E_ENCRYPT_FAILURE);
    EXPECT_FALSE(std::filesystem::exists(failing)) << "the destination it created is gone";
    // Only succeeds because the failed attempt removed failing.p7e.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", source, "3DES", failing), RESULT_OK)
        << "a retry does not meet an existing file";

    test::write_file(d / "empty.txt", "");
    // The empty source is refused by the file checks, and e.p7e is not left behind.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*rsa_), "RSA", (d / "empty.txt").string(), "3DES",
                                            (d / "e.p7e").string()),
              CORE_E_EMPTY_FILE);
    // Both the usage and the missing source are wrong. The usage is tested first, and m.p7e is
    // never made.
    EXPECT_EQ(envelope_encrypt_file_by_cert(b64(*sign_only_), "RSA", (d / "missing").string(),
                                            "3DES", (d / "m.p7e").string()),
              CORE_E_BAD_CERT_USAGE)
        << "certificate tests come before the files";
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++files;
    // e.p7e, m.p7e and any staging file beside a destination would each raise this count.
    EXPECT_EQ(files, 4u) << "plain.txt, plain.p7e, failing.p7e, empty.txt and no temporary file";
}

// Certificate files of the recipients: a PKCS#12 made by openssl, an SM2 key file.
class SoftEnvelopes : public Envelopes {
  protected:
    // gtest calls only this static function for this suite, so it chains to the base setup. That
    // rebuilds dir_ and the certificates for this suite.
    static void SetUpTestSuite() {
        Envelopes::SetUpTestSuite();
        // The PKCS#12 file holds rsa_'s certificate and key under the password "pfx-pass".
        pfx_ = new std::string((*dir_ / "rsa.p12").string());
        run_ok("openssl pkcs12 -export -in " + q(rsa_->cert_pem) + " -inkey " + q(rsa_->key_pem) +
               " -passout pass:pfx-pass -out " + q(*pfx_));
        const auto key_der = *dir_ / "sm2.key.der";
        // The SM2 key is turned into unencrypted PKCS#8 DER. make_pfx then packs it with the
        // certificate under "sm2-pass", and the file stores that result as base64 text.
        run_ok("openssl pkcs8 -topk8 -nocrypt -in " + q(sm2_->key_pem) + " -outform DER -out " +
               q(key_der));
        std::string file;
        const test::bytes key = test::read_binary(key_der);
        ASSERT_EQ(make_pfx("sm2-pass", gmext::byte_view(key.data(), key.size()),
                           std::string(sm2_->der.begin(), sm2_->der.end()), file),
                  RESULT_OK);
        sm2_file_ = new std::string((*dir_ / "sm2.key").string());
        test::write_file(*sm2_file_, base64_encode(file));
    }
    // This suite's files go first, then the base fixture's certificates and dir_.
    static void TearDownTestSuite() {
        delete pfx_;
        delete sm2_file_;
        Envelopes::TearDownTestSuite();
    }
    // An envelope made by openssl cms -encrypt (base64 of its DER).
    static std::string openssl_envelope(const std::string& options, const test_cert& to,
                                        const std::string& data) {
        // options chooses the content cipher and, with -keyid, a recipient named by subject key
        // identifier.
        const auto in = *dir_ / "plain.bin";
        const auto out = *dir_ / "openssl.der";
        test::write_binary(in, test::to_bytes(data));
        run_ok("openssl cms -encrypt -binary -outform DER " + options + " -in " + q(in) + " -out " +
               q(out) + " " + q(to.cert_pem));
        return base64_encode(test::read_file(out));
    }
    static std::string* pfx_;
    static std::string* sm2_file_;
};
std::string* SoftEnvelopes::pfx_ = nullptr;
std::string* SoftEnvelopes::sm2_file_ = nullptr;

TEST_F(SoftEnvelopes, OpensOpensslEnvelopesAndOurOwn) {
    // Holds 15 bytes: 4 for "zero", a NUL, 7 for "inside " and a 3-byte UTF-8 character.
    const std::string data("zero\0inside \xe8\xaf\x81", 15);
    struct row {
        const char* name;
        std::string envelope;
        const std::string* file;
        const char* file_type;
    } rows[] = {
        {"openssl, 3DES", openssl_envelope("-des3 -keyid", *rsa_, data), pfx_, "RSA"},
        {"openssl, AES", openssl_envelope("-aes-256-cbc -keyid", *rsa_, data), pfx_, "pfx"},
        {"ours, RC4",
         [&] {
             std::string e;
             // The result code is not checked here. A failed build would leave e empty and show up
             // as a failed opening below.
             envelope_encrypt_data_by_cert(b64(*rsa_), "RSA", data, "RC4", e);
             return e;
         }(),
         pfx_, ""},
        {"ours, SM2",
         [&] {
             std::string e;
             envelope_encrypt_data_by_cert(b64(*sm2_), "SM2", data, "SM4", e);
             return e;
         }(),
         sm2_file_, "sm2"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row's password follows from which certificate file it uses.
        const std::string password = r.file == pfx_ ? "pfx-pass" : "sm2-pass";
        secure_string plain;
        ASSERT_EQ(
            envelope_decrypt_data_by_soft_cert(*r.file, password, r.envelope, r.file_type, plain),
            RESULT_OK);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), data);
    }
}

TEST_F(SoftEnvelopes, RefusalsInTheirOrder) {
    std::string sm2_envelope, rsa_envelope, other_envelope;
    ASSERT_EQ(envelope_encrypt_data_by_cert(b64(*sm2_), "SM2", "x", "SM4", sm2_envelope),
              RESULT_OK);
    ASSERT_EQ(envelope_encrypt_data_by_cert(b64(*rsa_), "RSA", "x", "3DES", rsa_envelope),
              RESULT_OK);
    // other has its own key, so an envelope to it names a recipient that rsa_'s PKCS#12 cannot
    // open.
    test_cert other = make("other", test_key::rsa2048, "subjectKeyIdentifier=hash");
    ASSERT_EQ(envelope_encrypt_data_by_cert(b64(other), "RSA", "x", "3DES", other_envelope),
              RESULT_OK);
    const std::string signed_data = [&] {
        const auto in = *dir_ / "s.txt";
        const auto out = *dir_ / "s.der";
        test::write_file(in, "x");
        run_ok("openssl cms -sign -binary -outform DER -in " + q(in) + " -signer " +
               q(rsa_->cert_pem) + " -inkey " + q(rsa_->key_pem) + " -out " + q(out));
        return base64_encode(test::read_file(out));
    }();
    struct row {
        const char* name;
        const std::string* file;
        const char* password;
        std::string envelope;
        const char* type;
        result_code expected;
    } rows[] = {
        {"wrong SM2 file password", sm2_file_, "bad", sm2_envelope, "SM2", CORE_E_SM2_FILE_DECRYPT},
        {"a PKCS#12 read as SM2 key file", pfx_, "pfx-pass", sm2_envelope, "SM2",
         CORE_E_SM2_FILE_DECODE},
        {"not an envelope", pfx_, "pfx-pass", base64_encode("junk"), "RSA",
         CORE_E_BAD_ENVELOPE_FORMAT},
        {"SM2 type on envelopedData", sm2_file_, "sm2-pass", rsa_envelope, "sm2",
         CORE_E_BAD_ENVELOPE_TYPE},
        {"RSA type on the GM/T type", pfx_, "pfx-pass", sm2_envelope, "rsa",
         CORE_E_BAD_ENVELOPE_TYPE},
        {"signedData", pfx_, "pfx-pass", signed_data, "RSA", CORE_E_BAD_ENVELOPE_FORMAT},
        {"recipient by issuer and serial", pfx_, "pfx-pass", openssl_envelope("-des3", *rsa_, "x"),
         "RSA", CORE_E_BAD_ENVELOPE_FORMAT},
        {"key agreement recipient", pfx_, "pfx-pass", openssl_envelope("-des3 -keyid", *p256_, "x"),
         "RSA", CORE_E_BAD_ENVELOPE_FORMAT},
        {"for another certificate", pfx_, "pfx-pass", other_envelope, "RSA",
         NTE_DECRYPTION_FAILURE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // plain starts as "untouched" and must keep that text on every refusal.
        secure_string plain("untouched");
        EXPECT_EQ(
            envelope_decrypt_data_by_soft_cert(*r.file, r.password, r.envelope, r.type, plain),
            r.expected);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), "untouched");
    }
}

TEST_F(SoftEnvelopes, FileOpeningIsWholeOrAbsent) {
    temp_dir d;
    const std::string plain = (d / "plain.txt").string();
    test::write_file(plain, "file content");
    const std::string sealed = (d / "plain.p7e").string();
    // The SM2 file envelope that the following openings use.
    ASSERT_EQ(envelope_encrypt_file_by_cert(b64(*sm2_), "SM2", plain, "SM4", sealed), RESULT_OK);

    const std::string opened = (d / "opened.txt").string();
    ASSERT_EQ(envelope_decrypt_file_by_soft_cert(*sm2_file_, "sm2-pass", sealed, "SM2", opened),
              RESULT_OK);
    EXPECT_EQ(test::read_file(opened), "file content");
    // opened.txt now exists, so the same call is refused.
    EXPECT_EQ(envelope_decrypt_file_by_soft_cert(*sm2_file_, "sm2-pass", sealed, "SM2", opened),
              0x800700B7u);

    const std::string failed = (d / "failed.txt").string();
    // The empty type accepts the GM/T envelope, but rsa_'s key cannot open it. The destination
    // created for the attempt is removed.
    EXPECT_EQ(envelope_decrypt_file_by_soft_cert(*pfx_, "pfx-pass", sealed, "", failed),
              NTE_DECRYPTION_FAILURE);
    EXPECT_FALSE(std::filesystem::exists(failed)) << "no partial plaintext is left behind";
    // The wrong password is refused while the key file is read, before failed.txt would be
    // created.
    EXPECT_EQ(envelope_decrypt_file_by_soft_cert(*sm2_file_, "bad", sealed, "SM2", failed),
              CORE_E_SM2_FILE_DECRYPT);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++files;
    // Any staging file, or a left-over failed.txt, would raise this count above three.
    EXPECT_EQ(files, 3u) << "plain.txt, plain.p7e, opened.txt and no temporary file";
}

}  // namespace
}  // namespace velmora
