// Signatures against the openssl command line in both directions: raw signatures
// made here verify with `openssl dgst -verify` (RSA) and `openssl pkeyutl -verify`
// with the default identity (SM2), PKCS#7 made here with `openssl smime -verify`
// (RSA) and by asn1parse plus pkeyutl on the extracted signature (SM2); signatures
// made by openssl verify here, and one changed byte fails.
#include "keys/signatures.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "core/cert_files.h"
#include "keys/cert_list.h"
#include "core/codecs.h"
#include "keys/keys_test_support.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/ossl_ptr.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/module_path.h"
#include "resources/dialog_scripts.h"
#include "skf/pin_dialog.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_pem.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_ok;
using test::shell_quote;
using test::temp_dir;

// Shell-quotes a path for the command lines that run_ok runs, so temp paths with spaces stay one
// argument.
std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

// Copies the certificate's DER bytes into a std::string, the form make_pfx and base64_encode take
// here.
std::string as_string(const test::bytes& b) { return std::string(b.begin(), b.end()); }

// Re-encodes a PEM key as PKCS#8 DER, the private-key form write_sm2_file hands to make_pfx. A key
// that does not load, or does not convert, gives an empty string rather than an error.
std::string pkcs8_of(const std::filesystem::path& pem) {
    ossl_ptr<EVP_PKEY> key = test::load_key(pem);
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
    std::string der;
    if (p8) encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, der);
    return der;
}

// Gives a PEM certificate's DER, which the raw tests base64-encode because verify_p1 takes the
// certificate as base64 text. It is empty when the PEM does not load.
std::string der_of(const std::filesystem::path& cert_pem) {
    ossl_ptr<X509> cert = test::load_cert(cert_pem);
    std::string der;
    if (cert) encode_der(cert.get(), i2d_X509, der);
    return der;
}

// A PKCS#12 without MAC whose certificate bag (with a localKeyID) does not belong
// to the key bag.
void write_mismatched_pfx(const std::filesystem::path& out, const test::test_cert& cert_of,
                          const test::test_cert& key_of) {
    ossl_ptr<X509> cert = test::load_cert(cert_of.cert_pem);
    ossl_ptr<EVP_PKEY> key = test::load_key(key_of.key_pem);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&bags, cert.get());
    ASSERT_NE(bag, nullptr);
    // The certificate bag gets a localKeyID. The key bag holds the other certificate's key under
    // password pw, which SoftSigningErrors passes. The file therefore reads, but its pair fails
    // the check that the key belongs to the certificate.
    ASSERT_EQ(PKCS12_add_localkeyid(
                  bag, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("id")), 2),
              1);
    ASSERT_NE(
        PKCS12_add_key(&bags, key.get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw"),
        nullptr);
    STACK_OF(PKCS7)* safes = nullptr;
    // A nid of -1 with no password packs the bags as a plain data safe. The soft-cert password
    // therefore guards only the shrouded key bag.
    ASSERT_EQ(PKCS12_add_safe(&safes, bags, -1, 0, nullptr), 1);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    ossl_ptr<PKCS12> p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    test::bytes der;
    ASSERT_TRUE(p12 && encode_der(p12.get(), i2d_PKCS12, der));
    test::write_binary(out, der);
}

// Builds every certificate and file once per suite in one temp directory. Each test then rewrites
// data.bin in SetUp, so the openssl commands read the same bytes as data_.
class Signatures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Stops the suite set-up when the GM extension does not initialise, before any SM2 key or
        // GM/T label is made.
        ASSERT_TRUE(gmext::gm_init());
        dir_ = new temp_dir;
        // One options object is reused. rsa2_ keeps rsa_'s digitalSignature usage under a new
        // subject, and encipher_ then replaces the usage with keyEncipherment alone. That is the
        // certificate SoftSigningErrors expects to be refused with CORE_E_BAD_CERT_USAGE.
        test::test_cert_options o;
        o.subject = "/CN=Rsa Signer";
        o.extensions = "keyUsage=critical,digitalSignature";
        rsa_ = new test::test_cert(test::make_test_cert(*dir_, "rsa", o));
        o.subject = "/CN=Second Signer";
        rsa2_ = new test::test_cert(test::make_test_cert(*dir_, "rsa2", o));
        o.subject = "/CN=Encipher Only";
        o.extensions = "keyUsage=critical,keyEncipherment";
        encipher_ = new test::test_cert(test::make_test_cert(*dir_, "enc", o));
        // A fresh options set for the SM2 certificates. Only the key type and the subject are
        // chosen; the RSA extensions set above are not carried over.
        test::test_cert_options s;
        s.key = test::test_key::sm2;
        s.subject = "/CN=Sm2 Signer";
        sm2_ = new test::test_cert(test::make_test_cert(*dir_, "sm2", s));
        // An SM2 certificate whose issuer signed it with RSA.
        s.subject = "/CN=Sm2 Under Rsa";
        sm2_by_rsa_ = new test::test_cert(
            test::make_issued_cert(*dir_, "sm2r", s, *rsa_, test::test_key::rsa2048));

        // rsa.p12 is exported with openssl's -legacy algorithms and enc.p12 without them, so
        // load_soft_cert is exercised on both PKCS#12 encryption forms.
        export_pfx(*rsa_, "rsa.p12", "-legacy");
        export_pfx(*encipher_, "enc.p12", "");
        // The SM2 key files come from make_pfx under password pw and are stored as base64 text.
        // That text is what key type "sm2" reads.
        write_sm2_file(*sm2_, "sm2.txt");
        write_sm2_file(*sm2_by_rsa_, "sm2r.txt");
        // mismatch.p12 pairs rsa_'s certificate with rsa2_'s key.
        write_mismatched_pfx(*dir_ / "mismatch.p12", *rsa_, *rsa2_);
        // RSA 3072: its signature does not fit the small room of older builds.
        run_ok("openssl req -x509 -newkey rsa:3072 -nodes -subj /CN=Big -days 2 -keyout " +
               q(*dir_ / "big.key") + " -out " + q(*dir_ / "big.crt"));
        // big.p12 uses the same password pw. The raw tests read it with an empty key type, which
        // counts as a PKCS#12 because it is not "sm2".
        run_ok("openssl pkcs12 -export -in " + q(*dir_ / "big.crt") + " -inkey " +
               q(*dir_ / "big.key") + " -passout pass:pw -out " + q(*dir_ / "big.p12"));
    }
    // The fixtures are static raw pointers so they outlive each test. They are freed only here,
    // after the last test of the suite.
    static void TearDownTestSuite() {
        for (test::test_cert* c : {rsa_, rsa2_, encipher_, sm2_, sm2_by_rsa_}) delete c;
        delete dir_;
    }

    // `options` carries extra openssl flags, and may be empty.
    static void export_pfx(const test::test_cert& c, const std::string& name,
                           const std::string& options) {
        run_ok("openssl pkcs12 -export " + options + " -in " + q(c.cert_pem) + " -inkey " +
               q(c.key_pem) + " -passout pass:pw -out " + q(*dir_ / name));
    }
    static void write_sm2_file(const test::test_cert& c, const std::string& name) {
        std::string file;
        ASSERT_EQ(make_pfx("pw", pkcs8_of(c.key_pem), as_string(c.der), file), RESULT_OK);
        test::write_file(*dir_ / name, base64_encode(file));
    }
    static std::string path(const std::string& name) { return (*dir_ / name).string(); }
    // Gives the certificate as base64 of its DER, the text verify_p1 takes for `certificate`.
    static std::string b64(const test::test_cert& c) { return base64_encode(as_string(c.der)); }

    // The SM2 signature inside a PKCS#7 made here, checked by openssl pkeyutl.
    static void expect_sm2_p7_signature_verifies(const std::string& der,
                                                 const test::test_cert& signer) {
        // decode_pkcs7 accepts either labelling. Only the first SignerInfo is read, since a PKCS#7
        // made here holds one.
        gmext::content_labels labels;
        ossl_ptr<PKCS7> p7 = gmext::decode_pkcs7(der, labels);
        ASSERT_NE(p7, nullptr);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        ASSERT_NE(si, nullptr);
        // enc_digest holds the SM2 signature as DER (r, s), which is the form pkeyutl reads with
        // -sigfile.
        test::write_binary(*dir_ / "p7sig.bin",
                           test::bytes(ASN1_STRING_get0_data(si->enc_digest),
                                       ASN1_STRING_get0_data(si->enc_digest) +
                                           ASN1_STRING_length(si->enc_digest)));
        // Verifies over data.bin with SM3 and the default identity, the same check the raw SM2
        // rows use.
        run_ok("openssl pkeyutl -verify -certin -inkey " + q(signer.cert_pem) +
               " -rawin -digest sm3 -in " + q(*dir_ / "data.bin") + " -sigfile " +
               q(*dir_ / "p7sig.bin") + " -pkeyopt distid:1234567812345678");
    }

    // The openssl commands read data.bin, so it is rewritten from data_ before each test.
    void SetUp() override { test::write_file(*dir_ / "data.bin", data_); }

    // The explicit length 15 keeps the embedded NUL. Built from the bare literal, the string would
    // stop at the NUL and hold only "signed ", so the NUL and the newline after it would never be
    // signed.
    const std::string data_ = std::string("signed \0 bytes\n", 15);

    static temp_dir* dir_;
    static test::test_cert* rsa_;
    static test::test_cert* rsa2_;
    static test::test_cert* encipher_;
    static test::test_cert* sm2_;
    static test::test_cert* sm2_by_rsa_;
};

temp_dir* Signatures::dir_ = nullptr;
test::test_cert* Signatures::rsa_ = nullptr;
test::test_cert* Signatures::rsa2_ = nullptr;
test::test_cert* Signatures::encipher_ = nullptr;
test::test_cert* Signatures::sm2_ = nullptr;
test::test_cert* Signatures::sm2_by_rsa_ = nullptr;

// Each row signs data_ with a soft certificate, checks the result with openssl, then checks it
// with verify_p1 on the original and on a changed copy.
TEST_F(Signatures, RawSoftSignaturesVerifyAtOpenssl) {
    struct row {
        const char* name;
        const char* file;
        const char* key_type;
        const char* hash;
        std::filesystem::path cert_pem;
        const char* openssl_digest;  // null: SM2 through pkeyutl
    };
    // The key types "pfx", "rsa" and "" all read a PKCS#12, because only "sm2" reads an SM2 file.
    // "SM2" in the last row reads the SM2 file too, since key types are compared without regard to
    // case. The SM2 row naming SHA-256 still signs with SM3.
    const row rows[] = {
        {"RSA SHA-256", "rsa.p12", "pfx", "SGD_SHA256", rsa_->cert_pem, "sha256"},
        {"RSA SHA-1", "rsa.p12", "rsa", "SGD_SHA1", rsa_->cert_pem, "sha1"},
        {"RSA 3072 SHA-512", "big.p12", "", "SGD_SHA512", *dir_ / "big.crt", "sha512"},
        {"SM2 named SHA-256 signs SM3", "sm2.txt", "sm2", "SGD_SHA256", sm2_->cert_pem, nullptr},
        {"SM2 under an RSA issuer", "sm2r.txt", "SM2", "SGD_SM3", sm2_by_rsa_->cert_pem, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string signature;
        ASSERT_EQ(sign_p1_by_soft_cert(path(r.file), "pw", r.key_type, data_, r.hash, signature),
                  RESULT_OK);
        test::write_file(*dir_ / "sig.bin", signature);
        // The RSA signatures are PKCS#1 v1.5, so dgst checks them against the public key taken
        // from the certificate. SM2 needs pkeyutl with SM3 and the default identity.
        if (r.openssl_digest != nullptr) {
            run_ok("openssl x509 -in " + q(r.cert_pem) + " -pubkey -noout -out " +
                   q(*dir_ / "pub.pem"));
            run_ok(std::string("openssl dgst -") + r.openssl_digest + " -verify " +
                   q(*dir_ / "pub.pem") + " -signature " + q(*dir_ / "sig.bin") + " " +
                   q(*dir_ / "data.bin"));
        } else {
            run_ok("openssl pkeyutl -verify -certin -inkey " + q(r.cert_pem) +
                   " -rawin -digest sm3 -in " + q(*dir_ / "data.bin") + " -sigfile " +
                   q(*dir_ / "sig.bin") + " -pkeyopt distid:1234567812345678");
        }
        // And here, by the same certificate; one changed byte of the data fails.
        const std::string cert = base64_encode(der_of(r.cert_pem));
        // Rows with an openssl digest are RSA, and the rest are SM2.
        const char* type = r.openssl_digest ? "RSA" : "SM2";
        // The row's hash name goes through unchanged. The SM2 row's SGD_SHA256 must therefore be
        // accepted while the verification still uses SM3.
        EXPECT_EQ(verify_p1(base64_encode(signature), type, data_, r.hash, cert), RESULT_OK);
        std::string changed = data_;
        // Byte 3 of data_ is 'n' (0x6E); flipping its low bit gives 'o' (0x6F), one changed byte
        // in the fourth place.
        changed[3] ^= 1;
        EXPECT_EQ(verify_p1(base64_encode(signature), type, changed, r.hash, cert),
                  NTE_BAD_SIGNATURE);
    }
}

TEST_F(Signatures, Pkcs7SoftSignaturesVerifyAtOpenssl) {
    // Each form is checked in turn: attached (1) first, then detached (0).
    for (int attached : {1, 0}) {
        SCOPED_TRACE(attached);
        std::string p7;
        ASSERT_EQ(
            sign_p7_by_soft_cert(path("rsa.p12"), "pw", "pfx", data_, "SGD_SHA256", attached, p7),
            RESULT_OK);
        test::write_file(*dir_ / "p7.der", p7);
        // A detached signature carries no content, so smime is given data.bin through -content. An
        // attached one needs nothing extra.
        const std::string content = attached ? "" : " -content " + q(*dir_ / "data.bin");
        // -noverify skips the chain check, which nothing here builds. -binary keeps the NUL and
        // newline bytes as they are.
        run_ok("openssl smime -verify -noverify -binary -inform DER -in " + q(*dir_ / "p7.der") +
               content + " -out " + q(*dir_ / "out.bin"));
        // smime writes the content it verified, which must equal data_ byte for byte in both
        // forms.
        EXPECT_EQ(test::read_file(*dir_ / "out.bin"), data_);
        const std::string parse =
            run_ok("openssl asn1parse -inform DER -in " + q(*dir_ / "p7.der"));
        EXPECT_NE(parse.find(":pkcs7-signedData"), std::string::npos);
        EXPECT_NE(parse.find(":rsaEncryption"), std::string::npos);
        // When attached, an empty content is passed, because verify_p7 ignores the caller's
        // content in that form.
        EXPECT_EQ(verify_p7(base64_encode(p7), "RSA", attached, attached ? "" : data_), RESULT_OK);

        // Both SM2 files sign with key type "SM2" and hash name SGD_SHA1. The structure must still
        // name SM3.
        for (const test::test_cert* signer : {sm2_, sm2_by_rsa_}) {
            ASSERT_EQ(sign_p7_by_soft_cert(path(signer == sm2_ ? "sm2.txt" : "sm2r.txt"), "pw",
                                           "SM2", data_, "SGD_SHA1", attached, p7),
                      RESULT_OK);
            test::write_file(*dir_ / "p7.der", p7);
            const std::string sm2_parse =
                run_ok("openssl asn1parse -inform DER -in " + q(*dir_ / "p7.der"));
            // The two GM/T labels, the SM2 signature algorithm and sm3 must all appear in the
            // parse.
            EXPECT_NE(sm2_parse.find(":1.2.156.10197.6.1.4.2.2"), std::string::npos) << sm2_parse;
            EXPECT_NE(sm2_parse.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << sm2_parse;
            EXPECT_NE(sm2_parse.find(":1.2.156.10197.1.301.1"), std::string::npos) << sm2_parse;
            EXPECT_NE(sm2_parse.find(":sm3"), std::string::npos) << sm2_parse;
            gmext::content_labels labels;
            ossl_ptr<PKCS7> back = gmext::decode_pkcs7(p7, labels);
            ASSERT_NE(back, nullptr);
            // PKCS7_get_detached is 1 when no content is inside, which must match the form that
            // was asked for.
            EXPECT_EQ(PKCS7_get_detached(back.get()), attached ? 0 : 1);
            // The only certificate carried is the signer's.
            EXPECT_EQ(sk_X509_num(back->d.sign->cert), 1);
            expect_sm2_p7_signature_verifies(p7, *signer);
            // Decided by the signer certificate's own key, whoever issued it.
            EXPECT_EQ(verify_p7(base64_encode(p7), "sm2", attached, attached ? "" : data_),
                      RESULT_OK);
        }
    }
}

TEST_F(Signatures, SoftSigningErrors) {
    struct row {
        const char* name;
        const char* file;
        const char* password;
        const char* key_type;
        const char* hash;
        result_code p1;
        result_code p7;
    };
    // The hash name is checked before the file is read, so the rows with a missing file still
    // answer CORE_E_BAD_HASH_ALG. "SGD_" leaves an empty name once four characters are dropped,
    // and "SH" has fewer than four to drop.
    const row rows[] = {
        {"hash name too short, before the file", "missing", "pw", "SM2", "SGD_",
         CORE_E_BAD_HASH_ALG, CORE_E_BAD_HASH_ALG},
        {"hash name shorter than its prefix", "missing", "pw", "pfx", "SH", CORE_E_BAD_HASH_ALG,
         CORE_E_BAD_HASH_ALG},
        {"unknown digest", "rsa.p12", "pw", "pfx", "SGD_NOPE", CORE_E_BAD_HASH_ALG,
         CORE_E_BAD_HASH_ALG},
        {"missing file", "missing", "pw", "pfx", "SGD_SHA256", 0x80070002u, 0x80070002u},
        {"wrong PKCS#12 password", "rsa.p12", "px", "pfx", "SGD_SHA256", 0x80070056u, 0x80070056u},
        {"wrong SM2 file password", "sm2.txt", "px", "sm2", "SGD_SM3", CORE_E_SM2_FILE_DECRYPT,
         CORE_E_SM2_FILE_DECRYPT},
        {"no digitalSignature", "enc.p12", "pw", "pfx", "SGD_SHA256", CORE_E_BAD_CERT_USAGE,
         CORE_E_BAD_CERT_USAGE},
        {"key of another certificate", "mismatch.p12", "pw", "pfx", "SGD_SHA256",
         CORE_E_SIGN_FAILED, CORE_E_SIGN_FAILED},
        {"SM2 file read as PKCS#12", "sm2.txt", "pw", "pfx", "SGD_SHA256", CRYPT_E_BAD_ENCODE,
         CRYPT_E_BAD_ENCODE},
    };
    // Each row runs both signature forms. The PKCS#7 path fails at the same step as the raw one,
    // so both must give the same code.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string signature;
        EXPECT_EQ(
            sign_p1_by_soft_cert(path(r.file), r.password, r.key_type, data_, r.hash, signature),
            r.p1);
        EXPECT_EQ(
            sign_p7_by_soft_cert(path(r.file), r.password, r.key_type, data_, r.hash, 1, signature),
            r.p7);
    }
}

// A certificate file signed with once is used again only while it is the same file
// under the same password: a wrong password still fails as before, a file replaced at
// the same path signs with its new key, a removed one is missing.
TEST_F(Signatures, SoftCertificatesFollowTheirFile) {
    // One path whose content is swapped between rows and rounds. It checks that a signature
    // follows the file as it now stands.
    const std::string file = path("changing");
    // Signs and then verifies against the certificate the caller expects, so a signature made with
    // a stale key would fail the verify_p1 check. Key type "sm2" maps to signature type "SM2",
    // anything else to "RSA".
    const auto signs_for = [&](const char* key_type, const test::test_cert& cert) {
        std::string signature;
        ASSERT_EQ(sign_p1_by_soft_cert(file, "pw", key_type, data_, "SGD_SHA256", signature),
                  RESULT_OK);
        const std::string type = std::string(key_type) == "sm2" ? "SM2" : "RSA";
        EXPECT_EQ(verify_p1(base64_encode(signature), type, data_, "SGD_SHA256", b64(cert)),
                  RESULT_OK);
    };
    struct row {
        const char* key_type;
        const char* first;
        const test::test_cert* first_cert;
        const char* second;
        const test::test_cert* second_cert;
        result_code wrong_password;
    };
    // In the sm2 row the file is replaced by another SM2 file under the same password. In the pfx
    // row it is replaced by mismatch.p12, whose key belongs to no certificate in it.
    const row rows[] = {
        {"sm2", "sm2.txt", sm2_, "sm2r.txt", sm2_by_rsa_, CORE_E_SM2_FILE_DECRYPT},
        {"pfx", "rsa.p12", rsa_, "mismatch.p12", nullptr, 0x80070056u},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key_type);
        test::write_file(file, test::read_file(*dir_ / r.first));
        // The second round signs again with the same file and password.
        for (int round = 0; round < 2; ++round) signs_for(r.key_type, *r.first_cert);
        std::string signature;
        EXPECT_EQ(sign_p1_by_soft_cert(file, "px", r.key_type, data_, "SGD_SHA256", signature),
                  r.wrong_password);
        // "pwx" is yet another wrong password, and the PKCS#7 form must fail the same way.
        EXPECT_EQ(sign_p7_by_soft_cert(file, "pwx", r.key_type, data_, "SGD_SHA256", 1, signature),
                  r.wrong_password);
        // Once the wrong passwords have failed, the right one still signs with the first
        // certificate.
        signs_for(r.key_type, *r.first_cert);
        test::write_file(file, test::read_file(*dir_ / r.second));
        if (r.second_cert != nullptr) {
            signs_for(r.key_type, *r.second_cert);
        } else {
            // The key of another certificate: refused, not signed with the old key.
            EXPECT_EQ(sign_p1_by_soft_cert(file, "pw", r.key_type, data_, "SGD_SHA256", signature),
                      CORE_E_SIGN_FAILED);
        }
        // With the file removed, signing answers the missing-file code and does not fall back on
        // the key read before.
        std::filesystem::remove(file);
        EXPECT_EQ(sign_p1_by_soft_cert(file, "pw", r.key_type, data_, "SGD_SHA256", signature),
                  0x80070002u);
    }
}

TEST_F(Signatures, OpensslSignaturesVerifyHere) {
    // Raw: RSA by openssl dgst, SM2 by openssl pkeyutl with the default identity.
    run_ok("openssl dgst -sha384 -sign " + q(rsa_->key_pem) + " -out " + q(*dir_ / "rsa.sig") +
           " " + q(*dir_ / "data.bin"));
    run_ok("openssl pkeyutl -sign -inkey " + q(sm2_->key_pem) + " -rawin -digest sm3 -pkeyopt " +
           "distid:1234567812345678 -in " + q(*dir_ / "data.bin") + " -out " +
           q(*dir_ / "sm2.sig"));
    // The last byte of data_ is '\n' (0x0A), which becomes 0x0B.
    std::string changed = data_;
    changed.back() ^= 1;
    // Both types are checked with SGD_SHA384. RSA was signed with SHA-384, and SM2 verifies with
    // SM3 whatever hash is named.
    for (const auto& [sig, type, cert] :
         {std::tuple{"rsa.sig", "RSA", rsa_}, std::tuple{"sm2.sig", "SM2", sm2_}}) {
        SCOPED_TRACE(type);
        const std::string signature = base64_encode(test::read_file(*dir_ / sig));
        EXPECT_EQ(verify_p1(signature, type, data_, "SGD_SHA384", b64(*cert)), RESULT_OK);
        EXPECT_EQ(verify_p1(signature, type, changed, "SGD_SHA384", b64(*cert)), NTE_BAD_SIGNATURE);
        std::string broken = test::read_file(*dir_ / sig);
        // Flips a byte in the middle of the signature itself, leaving the data as it was.
        broken[broken.size() / 2] ^= 1;
        EXPECT_EQ(verify_p1(base64_encode(broken), type, data_, "SGD_SHA384", b64(*cert)),
                  NTE_BAD_SIGNATURE);
    }
    // The hash name is valid here, so only the certificate text, which decodes to no certificate,
    // decides the answer.
    EXPECT_EQ(verify_p1("x", "RSA", data_, "SGD_SHA384", base64_encode("not a certificate")),
              CORE_E_BASE64_DECODE);
    // "SGD" is shorter than the four characters dropped, so it names no digest.
    EXPECT_EQ(verify_p1("x", "RSA", data_, "SGD", b64(*rsa_)), CORE_E_BAD_HASH_ALG);

    // PKCS#7 by openssl smime: attached and detached, with and without signed
    // attributes; a changed content byte fails.
    const std::string sign = "openssl smime -sign -binary -outform DER -signer " +
                             q(rsa_->cert_pem) + " -inkey " + q(rsa_->key_pem) + " -in " +
                             q(*dir_ / "data.bin") + " -out " + q(*dir_ / "o.p7");
    // The four combinations of attached or detached and with or without signed attributes.
    // verify_p7 must accept the signed attributes openssl adds by default, though signatures made
    // here carry none.
    for (const std::string options : {"-nodetach -noattr", "-nodetach", "-noattr", ""}) {
        SCOPED_TRACE(options);
        run_ok(sign + " " + options);
        const std::string der = test::read_file(*dir_ / "o.p7");
        // The form expected is read from the flags: only -nodetach puts the content inside.
        const int attached = options.find("-nodetach") != std::string::npos ? 1 : 0;
        EXPECT_EQ(verify_p7(base64_encode(der), "RSA", attached, data_), RESULT_OK);
        // Type "any" accepts either labelling, and the content is passed only when detached.
        EXPECT_EQ(verify_p7(base64_encode(der), "any", attached, attached ? "" : data_), RESULT_OK);
        if (attached) {
            std::string tampered = der;
            // data_ begins with "signed", so the search finds the content inside the DER. Flipping
            // that byte changes the signed content without touching the structure.
            const size_t at = tampered.find("signed");
            ASSERT_NE(at, std::string::npos);
            tampered[at] ^= 1;
            EXPECT_EQ(verify_p7(base64_encode(tampered), "RSA", 1, ""), NTE_BAD_SIGNATURE);
        } else {
            // A detached signature checked against content whose last byte differs.
            EXPECT_EQ(verify_p7(base64_encode(der), "RSA", 0, changed), NTE_BAD_SIGNATURE);
        }
    }
}

// The rows below need signatures made here in both labellings and forms: an RSA stock-labelled
// detached one and an SM2 GM/T-labelled attached one.
TEST_F(Signatures, Pkcs7FormsAndSigners) {
    std::string rsa_p7;
    std::string sm2_p7;
    ASSERT_EQ(sign_p7_by_soft_cert(path("rsa.p12"), "pw", "pfx", data_, "SGD_SHA256", 0, rsa_p7),
              RESULT_OK);
    ASSERT_EQ(sign_p7_by_soft_cert(path("sm2.txt"), "pw", "sm2", data_, "SGD_SM3", 1, sm2_p7),
              RESULT_OK);

    // Two signers: both must verify; one broken signature (the last bytes are the
    // second signer's) spoils the whole; a signer without its certificate is refused.
    const std::string two = "openssl smime -sign -binary -noattr -outform DER -signer " +
                            q(rsa_->cert_pem) + " -inkey " + q(rsa_->key_pem) + " -signer " +
                            q(rsa2_->cert_pem) + " -inkey " + q(rsa2_->key_pem) + " -in " +
                            q(*dir_ / "data.bin") + " -out " + q(*dir_ / "two.p7");
    run_ok(two);
    std::string two_der = test::read_file(*dir_ / "two.p7");
    std::string second_bad = two_der;
    second_bad.back() ^= 1;
    // Overwrites two.p7 after two_der has been read. The two signers are the same, but no
    // certificates are inside, so verify_p7 finds no signer certificate.
    run_ok(two + " -nocerts");
    const std::string no_certs = test::read_file(*dir_ / "two.p7");
    // cms with -econtent_type gives attached content of a type other than data.
    run_ok("openssl cms -sign -binary -nodetach -econtent_type 1.2.3.4 -outform DER -signer " +
           q(rsa_->cert_pem) + " -inkey " + q(rsa_->key_pem) + " -in " + q(*dir_ / "data.bin") +
           " -out " + q(*dir_ / "other.p7"));
    const std::string other_content = test::read_file(*dir_ / "other.p7");
    // A signedData with certificates only: no signer, no content.
    run_ok("openssl crl2pkcs7 -nocrl -outform DER -certfile " + q(rsa_->cert_pem) + " -out " +
           q(*dir_ / "certs_only.p7"));
    const std::string certs_only = test::read_file(*dir_ / "certs_only.p7");

    struct row {
        const char* name;
        std::string p7;
        const char* type;
        int attached;
        std::string content;
        result_code expected;
    };
    // Rows giving CORE_E_BAD_SIGN_TYPE pair a type or form with the wrong signature. Rows with no
    // content show that a missing signer or signer certificate is reported before the empty
    // content would give E_INVALIDARG.
    const row rows[] = {
        {"two good signers", two_der, "RSA", 0, data_, RESULT_OK},
        {"second signer broken", second_bad, "RSA", 0, data_, NTE_BAD_SIGNATURE},
        {"signer certificates missing", no_certs, "RSA", 0, data_, CORE_E_BAD_P7_FORMAT},
        {"attached content that is not data", other_content, "RSA", 1, "", CORE_E_BAD_P7_FORMAT},
        {"SM2 type on a stock label", rsa_p7, "SM2", 0, data_, CORE_E_BAD_SIGN_TYPE},
        {"RSA type on a GM/T label", sm2_p7, "rsa", 1, "", CORE_E_BAD_SIGN_TYPE},
        {"attached expected, detached given", rsa_p7, "RSA", 1, data_, CORE_E_BAD_SIGN_TYPE},
        {"detached expected, attached given", sm2_p7, "SM2", 0, data_, CORE_E_BAD_SIGN_TYPE},
        {"detached with empty content", rsa_p7, "RSA", 0, "", E_INVALIDARG},
        // The signers are tested before the content.
        {"no signer and no content", certs_only, "RSA", 0, "", CORE_E_BAD_P7_FORMAT},
        {"no signer certificate and no content", no_certs, "RSA", 0, "", CORE_E_BAD_P7_FORMAT},
        {"attached ignores the caller's content", sm2_p7, "SM2", 1, "other", RESULT_OK},
        {"not a PKCS#7", base64_decode("bm90IGEgcDc="), "RSA", 0, data_, CORE_E_BAD_P7_FORMAT},
        {"a PKCS#12 is no signedData", test::read_file(*dir_ / "rsa.p12"), "RSA", 0, data_,
         CORE_E_BAD_P7_FORMAT},
    };
    // Every row's p7 is base64-encoded first, because verify_p7 takes text.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(verify_p7(base64_encode(r.p7), r.type, r.attached, r.content), r.expected);
    }
}

// Signatures with certificates of the list: a store certificate whose key lives in
// the software provider, and an SM2 certificate on a software USB key whose PIN the
// scripted dialog driver types.
class SignaturesBySubject : public keys_test::user_fixture {
  protected:
    // Alice is a store certificate allowing digitalSignature, and Bob one with keyEncipherment
    // alone. Erin is an SM2 certificate on the USB key DEV1. Certificates are enumerated before
    // any by-subject signature reads cert_list.
    void SetUp() override {
        user_fixture::SetUp();
        ASSERT_TRUE(gmext::gm_init());
        ASSERT_TRUE(skf_test::dialog_templates_registered());
        alice_ =
            store_cert_with_key("alice",
                                keys_test::cert_options(test::test_key::rsa2048, "/CN=Alice",
                                                        "0x01", "digitalSignature,keyEncipherment"),
                                true, "--keyspec signature");
        bob_ = store_cert_with_key(
            "bob",
            keys_test::cert_options(test::test_key::rsa2048, "/CN=Bob", "0x02", "keyEncipherment"),
            false);
        make_device("DEV1", "SN0001", keys_test::k_usb_module, "--label PinKey");
        erin_ = usb_cert("DEV1", "C1", "erin",
                         keys_test::cert_options(test::test_key::sm2, "/CN=Erin", "0x03"));
        set_sm2_csp_list(keys_test::k_usb_csp);
        ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
        test::write_file(dir() / "data.bin", data_);
    }

    // Queues the eight-character user PIN for the PIN edit box of the next dialog the driver
    // meets.
    void type_pin() {
        driver_->answer(
            {{k_pin_edit_id, std::u16string(skf_test::k_user_pin, skf_test::k_user_pin + 8)}});
    }

    // openssl pkeyutl -verify of a raw signature over the data.
    void expect_peer_verifies(const test::test_cert& cert, const std::string& signature,
                              const std::string& digest) {
        test::write_file(dir() / "raw.sig", signature);
        run_ok("openssl pkeyutl -verify -certin -inkey " + q(cert.cert_pem) + " -rawin -digest " +
               digest + " -in " + q(dir() / "data.bin") + " -sigfile " + q(dir() / "raw.sig") +
               (digest == "sm3" ? " -pkeyopt distid:1234567812345678" : ""));
    }

    const std::string data_ = "by subject\n";
    test::test_cert alice_, bob_, erin_;
};

TEST_F(SignaturesBySubject, ProviderKeySignsRawAndPkcs7) {
    std::string signature;
    ASSERT_EQ(sign_p1_by_subject("CN=Alice", data_, "SGD_SHA256", signature), RESULT_OK);
    expect_peer_verifies(alice_, signature, "sha256");
    // A subject hit becomes current_cert, and the test checks it is Alice.
    ASSERT_NE(current_cert(), nullptr);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Alice");

    for (int attached : {1, 0}) {
        SCOPED_TRACE(attached);
        ASSERT_EQ(sign_p7_by_subject("CN=Alice", data_, "SGD_SHA1", attached, signature),
                  RESULT_OK);
        test::write_file(dir() / "p7.der", signature);
        const std::string content = attached ? "" : " -content " + q(dir() / "data.bin");
        run_ok("openssl smime -verify -noverify -binary -inform DER -in " + q(dir() / "p7.der") +
               content + " -out " + q(dir() / "out.bin"));
        EXPECT_EQ(test::read_file(dir() / "out.bin"), data_);
        EXPECT_EQ(verify_p7(base64_encode(signature), "RSA", attached, attached ? "" : data_),
                  RESULT_OK);
    }
    // The PKCS#7 path checks the hash name itself, so "SGD_" fails there with CORE_E_BAD_HASH_ALG.
    EXPECT_EQ(sign_p7_by_subject("CN=Alice", data_, "SGD_", 1, signature), CORE_E_BAD_HASH_ALG);
}

TEST_F(SignaturesBySubject, UsbKeySignsSm2AfterThePin) {
    type_pin();
    std::string signature;
    // The key signs SM3 whatever hash is named; the PKCS#7 names SM3 too.
    ASSERT_EQ(sign_p7_by_subject("CN=Erin", data_, "SGD_SHA256", 1, signature), RESULT_OK);
    // One dialog was seen: the PIN login that Erin's key needs.
    EXPECT_EQ(driver_->seen().size(), 1u);
    test::write_file(dir() / "p7.der", signature);
    const std::string parse = run_ok("openssl asn1parse -inform DER -in " + q(dir() / "p7.der"));
    EXPECT_NE(parse.find(":1.2.156.10197.6.1.4.2.2"), std::string::npos) << parse;
    EXPECT_NE(parse.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << parse;
    EXPECT_NE(parse.find(":1.2.156.10197.1.301.1"), std::string::npos) << parse;
    EXPECT_NE(parse.find(":sm3"), std::string::npos) << parse;
    gmext::content_labels labels;
    ossl_ptr<PKCS7> p7 = gmext::decode_pkcs7(signature, labels);
    ASSERT_NE(p7, nullptr);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASSERT_NE(si, nullptr);
    expect_peer_verifies(
        erin_,
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
                    static_cast<size_t>(ASN1_STRING_length(si->enc_digest))),
        "sm3");
    // The attached GM/T signature verifies here with type "SM2", and the caller's content is
    // empty.
    EXPECT_EQ(verify_p7(base64_encode(signature), "SM2", 1, ""), RESULT_OK);

    // The login lasts for the raw signature.
    ASSERT_EQ(sign_p1_by_subject("CN=Erin", data_, "SGD_SM3", signature), RESULT_OK);
    expect_peer_verifies(erin_, signature, "sm3");
    // Still one dialog after the raw signature, so the login from the PKCS#7 signature was used
    // again.
    EXPECT_EQ(driver_->seen().size(), 1u);
}

TEST_F(SignaturesBySubject, CertificateChoice) {
    std::string signature;
    // Clears the current certificate, so a subject that names nothing has no certificate to fall
    // back on.
    set_current_cert(std::nullopt);
    EXPECT_EQ(sign_p1_by_subject("CN=Nobody", data_, "SGD_SHA256", signature),
              CORE_E_CERT_NOT_READY);
    EXPECT_EQ(sign_p7_by_subject("CN=Nobody", data_, "SGD_SHA256", 1, signature),
              CORE_E_CERT_NOT_READY);
    // A DN that names nothing signs with the current certificate.
    ASSERT_EQ(sign_p1_by_subject("CN=Alice", data_, "SGD_SHA256", signature), RESULT_OK);
    // "CN=Nobody" misses, so Alice stays current and signs again, this time with SHA-512.
    ASSERT_EQ(sign_p1_by_subject("CN=Nobody", data_, "SGD_SHA512", signature), RESULT_OK);
    expect_peer_verifies(alice_, signature, "sha512");
    // A hit becomes current even when its key usage then refuses it.
    EXPECT_EQ(sign_p7_by_subject("CN=Bob", data_, "SGD_SHA256", 0, signature),
              CORE_E_CERT_NOT_READY);
    ASSERT_NE(current_cert(), nullptr);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Bob");
    // A cancelled PIN dialog ends the signature with its code.
    driver_->cancel();
    EXPECT_EQ(sign_p7_by_subject("CN=Erin", data_, "SGD_SM3", 0, signature), NTE_PERM);
}

}  // namespace
}  // namespace velmora
