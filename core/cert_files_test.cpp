// Certificate files against the openssl command line: PKCS#12 files made by
// `openssl pkcs12 -export` (legacy and current forms) are read, files made here are
// read by `openssl pkcs12 -info -legacy` with the algorithms and iterations asked
// for, SM2 key files decrypt with `openssl enc -sm4-cbc` under SM3 of the password,
// and tampered or wrongly protected files are refused.
#include "core/cert_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/codecs.h"
#include "core/pkcs12_files.h"
#include "core/sm2_key_files.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"
#include "testsupport/pfx_cases.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_pem.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_ok;
using test::shell_quote;
using test::temp_dir;

// Passes the path's string through shell_quote, as every path in the openssl command lines below
// does, so a temporary folder with spaces stays one argument.
std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

// Copies test bytes into a std::string, the form make_pfx, load_soft_cert's certificate output and
// cert_from_der work with.
std::string as_string(const test::bytes& b) { return std::string(b.begin(), b.end()); }

// Decodes PKCS#8 DER and turns it into a key object; null when either step fails, so callers test
// the pointer, not a code. The PKCS8_PRIV_KEY_INFO is freed by its ossl_ptr on return.
ossl_ptr<EVP_PKEY> key_from_pkcs8(gmext::byte_view der) {
    const unsigned char* p = der.data;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size)));
    // EVP_PKCS82PKEY is only reached when the DER decoded; a decode failure gives null instead of
    // passing null on.
    return ossl_ptr<EVP_PKEY>(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
}

// Decodes certificate DER into an owned X509; null for input such as "junk" that is not a
// certificate.
ossl_ptr<X509> cert_from_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return ossl_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Loads a PEM key and re-encodes it as PKCS#8 DER in a wiping buffer, the form make_pfx's key
// takes. If loading or conversion fails the result is empty, which make_pfx refuses as a key that
// does not decode.
gmext::secure_bytes pkcs8_of(const std::filesystem::path& pem) {
    ossl_ptr<EVP_PKEY> key = test::load_key(pem);
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
    gmext::secure_bytes der;
    if (p8) encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, der);
    return der;
}

// Flips the last byte of the first occurrence of `needle` in `file`.
bool flip_inside(test::bytes& file, const test::bytes& needle) {
    // std::search with an empty needle returns file.begin(), so the empty test below is needed
    // before writing. Example: a 3-byte needle found at offset 10 flips the byte at offset 12.
    auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    if (needle.empty() || at == file.end()) return false;
    *(at + static_cast<long>(needle.size()) - 1) ^= 0x01;
    return true;
}

// The MAC value of a PKCS#12 file.
test::bytes mac_value(const test::bytes& file) {
    // Empty when the file is not PKCS#12 or carries no MAC; flip_inside then returns false, so the
    // ASSERT at the caller fails instead of tampering with nothing.
    const unsigned char* p = file.data();
    ossl_ptr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    const ASN1_OCTET_STRING* mac = nullptr;
    if (!p12) return {};
    // Only the MAC value is wanted, so algorithm, salt and iteration outputs are null. `mac`
    // points into p12, so it is copied out before p12 is freed on return.
    PKCS12_get0_mac(&mac, nullptr, nullptr, nullptr, p12.get());
    if (mac == nullptr) return {};
    return test::bytes(ASN1_STRING_get0_data(mac),
                       ASN1_STRING_get0_data(mac) + ASN1_STRING_length(mac));
}

// One temporary folder and two test certificates, one RSA and one SM2, are made once for the whole
// suite and shared by every test through the static pointers below.
class CertFiles : public ::testing::Test {
  protected:
    // The GM extensions must be set up before any SM2 key or record is handled; a failed ASSERT
    // here returns early and leaves the later pointers null.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gmext::gm_init());
        dir_ = new temp_dir;
        test::test_cert_options rsa;
        rsa.subject = "/CN=Rsa File";
        // These key-usage bits are what MakesPkcs12ThatOpensslReads later finds in the key bag's
        // key-usage attribute.
        rsa.extensions = "keyUsage=critical,digitalSignature,keyEncipherment";
        rsa_ = new test::test_cert(test::make_test_cert(*dir_, "rsa", rsa));
        test::test_cert_options sm2;
        sm2.key = test::test_key::sm2;
        sm2.subject = "/CN=Sm2 File";
        sm2_ = new test::test_cert(test::make_test_cert(*dir_, "sm2", sm2));
    }
    // Released in the reverse order of creation, the folder last.
    static void TearDownTestSuite() {
        delete rsa_;
        delete sm2_;
        delete dir_;
    }

    // `openssl pkcs12 -export` of the RSA certificate with extra options.
    static std::filesystem::path export_rsa(const std::string& name, const std::string& options,
                                            const std::string& password = "secret") {
        // The password goes into a single shell-quoted pass: argument, so an empty password gives
        // "pass:" with nothing after it.
        std::filesystem::path out = *dir_ / name;
        run_ok("openssl pkcs12 -export " + options + " -in " + q(rsa_->cert_pem) + " -inkey " +
               q(rsa_->key_pem) + " -passout " + shell_quote("pass:" + password) + " -out " +
               q(out));
        return out;
    }

    // Reads a file and checks that it gave the RSA certificate and its key.
    static void expect_rsa_pair(const gmext::secure_bytes& key, const std::string& cert) {
        // The certificate is compared byte for byte; the key is compared as a key object with
        // EVP_PKEY_eq, since only the key, not its PKCS#8 bytes, must match. ASSERT here only
        // leaves this helper.
        EXPECT_PRED_FORMAT2(test::bytes_equal, test::to_bytes(cert), rsa_->der);
        ossl_ptr<EVP_PKEY> got = key_from_pkcs8(key);
        ossl_ptr<EVP_PKEY> want = test::load_key(rsa_->key_pem);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(EVP_PKEY_eq(got.get(), want.get()), 1);
    }

    // Owned by the suite, created in SetUpTestSuite and deleted in TearDownTestSuite.
    static temp_dir* dir_;
    static test::test_cert* rsa_;
    static test::test_cert* sm2_;
};

temp_dir* CertFiles::dir_ = nullptr;
test::test_cert* CertFiles::rsa_ = nullptr;
test::test_cert* CertFiles::sm2_ = nullptr;

// Each form is exported by openssl and read back with the right password, then with a wrong one.
TEST_F(CertFiles, ReadsPkcs12FilesOfOpensslInBothForms) {
    struct form {
        const char* name;
        const char* options;
        const char* type;
    };
    // The name doubles as the file name and trace; the types show that "pfx", "rsa" and the empty
    // type all take the PKCS#12 way, since only "sm2" selects the other form.
    const form forms[] = {
        {"legacy", "-legacy", "pfx"},
        {"current", "", ""},
        {"certificate safe in the clear", "-certpbe NONE", "rsa"},
        {"empty password", "", ""},
    };
    // A wrong password leaves the library's queue empty, and its log lines do not
    // carry the password.
    std::vector<std::string> lines;
    // Collects every library log line emitted during the loop; the sink is cleared at 351 before
    // `lines` goes out of scope.
    gmext::set_openssl_error_sink([&](std::string_view line) { lines.emplace_back(line); });
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        // Only the "empty password" form is exported without a password; its wrong-password check
        // below is skipped.
        const std::string password = std::string(f.name) == "empty password" ? "" : "secret";
        std::filesystem::path file = export_rsa(std::string(f.name) + ".p12", f.options, password);
        gmext::secure_bytes key;
        std::string cert;
        ASSERT_EQ(load_soft_cert(file.string(), password, f.type, key, cert), RESULT_OK);
        expect_rsa_pair(key, cert);
        if (!password.empty()) {
            // "secreT" differs from the right password in one letter's case only, showing
            // passwords are used as bytes. The same `key` that was just filled must come back
            // emptied.
            EXPECT_EQ(load_soft_cert(file.string(), "secreT", f.type, key, cert), 0x80070056u);
            EXPECT_TRUE(key.empty());
            // After the failure nothing is left on the library's error queue.
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
    gmext::set_openssl_error_sink({});
    for (const std::string& line : lines) EXPECT_EQ(line.find("secreT"), std::string::npos) << line;
}

// The PKCS#12 table every reader shares, read as the service reads it: a file
// without a key is a wrong password to its callers, one without a certificate
// reads with the certificate left empty.
TEST_F(CertFiles, ReadsThePkcs12CaseTable) {
    // The shared case table is written into the suite's folder; each case's bytes are written in
    // turn to one path.
    const test::pfx_table table = test::make_pfx_table(*dir_);
    const test::test_cert& user = table.user;
    ossl_ptr<EVP_PKEY> user_key = test::load_key(user.key_pem);
    ASSERT_NE(user_key, nullptr);
    for (const test::pfx_case& c : table.cases) {
        SCOPED_TRACE(c.name);
        result_code expected = RESULT_OK;
        // no_key reports the same code as bad_password, and ok_without_certificate still succeeds.
        switch (c.expected) {
            case test::pfx_outcome::ok:
            case test::pfx_outcome::ok_without_certificate:
                expected = RESULT_OK;
                break;
            case test::pfx_outcome::not_pkcs12:
                expected = CRYPT_E_BAD_ENCODE;
                break;
            case test::pfx_outcome::malformed:
                expected = CORE_E_ASN1_DECODE;
                break;
            case test::pfx_outcome::bad_password:
            case test::pfx_outcome::no_key:
                expected = 0x80070056u;
                break;
        }
        // The same path is overwritten for every case; open_soft_cert's kept results are found by
        // a tag over the content and password, not by path, so an earlier case is not handed back.
        const std::filesystem::path path = *dir_ / "table.p12";
        test::write_binary(path, c.file);
        gmext::secure_bytes key;
        std::string cert;
        EXPECT_EQ(load_soft_cert(path.string(), c.password, "", key, cert), expected)
            << test::pfx_outcome_name(c.expected);
        soft_cert opened;
        // The "pfx" type takes the same PKCS#12 way as the empty type above, so both readers must
        // agree on every code.
        EXPECT_EQ(open_soft_cert(path.string(), c.password, "pfx", opened), expected);
        // On failure only the emptied key output is checked; nothing more is compared for that
        // case.
        if (expected != RESULT_OK) {
            EXPECT_TRUE(key.empty());
            continue;
        }
        ossl_ptr<EVP_PKEY> got = key_from_pkcs8(key);
        EXPECT_TRUE(got && EVP_PKEY_eq(got.get(), user_key.get()) == 1);
        EXPECT_TRUE(opened.key && EVP_PKEY_eq(opened.key.get(), user_key.get()) == 1);
        // Only plain ok cases carry a certificate; ok_without_certificate must leave the DER
        // string empty and the certificate object null while the key still matches.
        if (c.expected == test::pfx_outcome::ok) {
            EXPECT_PRED_FORMAT2(test::bytes_equal, test::to_bytes(cert), user.der);
            EXPECT_NE(opened.cert, nullptr);
        } else {
            EXPECT_TRUE(cert.empty());
            EXPECT_EQ(opened.cert, nullptr);
        }
    }
}

// With -certpbe NONE the certificate safe is not encrypted, so the certificate's DER appears
// verbatim in the file and flip_inside can find it.
TEST_F(CertFiles, RefusesTamperedPkcs12Files) {
    // A changed MAC, and a changed certificate in a safe that is not encrypted: the
    // MAC no longer verifies with the right password.
    test::bytes file = test::read_binary(export_rsa("tamper.p12", "-certpbe NONE"));
    test::bytes bad_mac = file;
    // Flips the last byte of the stored MAC value.
    ASSERT_TRUE(flip_inside(bad_mac, mac_value(file)));
    test::bytes bad_cert = file;
    ASSERT_TRUE(flip_inside(bad_cert, rsa_->der));
    // Both tampered copies are written in turn to one path and read with the right password.
    for (const auto& [name, bytes] :
         {std::pair{"mac", bad_mac}, std::pair{"certificate", bad_cert}}) {
        SCOPED_TRACE(name);
        test::write_binary(*dir_ / "tampered.p12", bytes);
        gmext::secure_bytes key;
        std::string cert;
        // Either change makes the MAC check fail, which is reported with the wrong-password code.
        EXPECT_EQ(load_soft_cert((*dir_ / "tampered.p12").string(), "secret", "", key, cert),
                  0x80070056u);
    }
}

TEST_F(CertFiles, Pkcs12EdgeCases) {
    gmext::secure_bytes key;
    std::string cert;
    // No key at all.
    std::filesystem::path nokey = export_rsa("nokey.p12", "-nokeys");
    EXPECT_EQ(load_soft_cert(nokey.string(), "secret", "", key, cert), 0x80070056u);

    // Not a PKCS#12, a missing file, the outer safe labelled pkcs7-sm2data.
    test::write_file(*dir_ / "junk.p12", "not a pfx");
    // Plain text is not PKCS#12, while a missing file gives read_file's own code.
    EXPECT_EQ(load_soft_cert((*dir_ / "junk.p12").string(), "secret", "", key, cert),
              CRYPT_E_BAD_ENCODE);
    EXPECT_EQ(load_soft_cert((*dir_ / "missing.p12").string(), "secret", "", key, cert),
              0x80070002u);
    gmext::bytes gm;
    // The relabelled outer safe still reads as the same certificate and key.
    ASSERT_TRUE(gmext::relabel_pfx_to_gm(test::read_binary(export_rsa("gm.p12", "")), gm));
    test::write_binary(*dir_ / "gm.p12", gm);
    ASSERT_EQ(load_soft_cert((*dir_ / "gm.p12").string(), "secret", "", key, cert), RESULT_OK);
    expect_rsa_pair(key, cert);

    // Built here without a MAC: a certificate bag without localKeyID gives no
    // certificate; of two key bags in two safes, the later one wins.
    ossl_ptr<EVP_PKEY> rsa = test::load_key(rsa_->key_pem);
    ossl_ptr<EVP_PKEY> sm2 = test::load_key(sm2_->key_pem);
    ossl_ptr<X509> rsa_cert = cert_from_der(as_string(rsa_->der));
    STACK_OF(PKCS12_SAFEBAG)* first = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* second = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    ASSERT_NE(PKCS12_add_cert(&first, rsa_cert.get()), nullptr);
    // Key usage 0, 2048 iterations, the key bag encrypted with triple-DES under "pw".
    ASSERT_NE(
        PKCS12_add_key(&first, rsa.get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw"),
        nullptr);
    ASSERT_NE(
        PKCS12_add_key(&second, sm2.get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw"),
        nullptr);
    // A safe type of -1 stores each safe as plain data, not encrypted.
    ASSERT_EQ(PKCS12_add_safe(&safes, first, -1, 0, nullptr), 1);
    ASSERT_EQ(PKCS12_add_safe(&safes, second, -1, 0, nullptr), 1);
    // The safes hold their own encoding of the bags, so the bag stacks are freed here; the same
    // holds for the safes stack after 464.
    sk_PKCS12_SAFEBAG_pop_free(first, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(second, PKCS12_SAFEBAG_free);
    // Content type 0 takes the default, and no MAC is ever added, so the password is first checked
    // at the key bag.
    ossl_ptr<PKCS12> built(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ASSERT_NE(built, nullptr);
    // Cleared so the checks below cannot pass on values left from the read at 442.
    key.clear();
    cert.clear();
    // parse_pfx takes the decoded structure directly, without any file read.
    ASSERT_EQ(parse_pfx(built.get(), "pw", key, cert), RESULT_OK);
    EXPECT_TRUE(cert.empty());
    ossl_ptr<EVP_PKEY> got = key_from_pkcs8(key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(got.get(), sm2.get()), 1);
    // Without a MAC a wrong password is met at the key bag.
    EXPECT_EQ(parse_pfx(built.get(), "px", key, cert), 0x80070056u);
}

// The file made here is checked by openssl for its protection settings, the key-usage attribute
// and the certificate, then read back through load_soft_cert.
TEST_F(CertFiles, MakesPkcs12ThatOpensslReads) {
    gmext::secure_bytes key = pkcs8_of(rsa_->key_pem);
    std::string file;
    // A password with a space and '@' also shows the single-quoted pass: argument reaches openssl
    // whole.
    ASSERT_EQ(make_pfx("p@ss word", key, as_string(rsa_->der), file), RESULT_OK);
    test::write_file(*dir_ / "made.p12", file);
    const std::string info =
        run_ok("openssl pkcs12 -info -legacy -noout -passin 'pass:p@ss word' -in " +
               q(*dir_ / "made.p12"));
    // Expected settings: a SHA-1 MAC, a triple-DES shrouded key bag and a 40-bit RC2 certificate
    // safe, each with 2048 iterations; -legacy lets openssl read the RC2 safe.
    EXPECT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"),
              std::string::npos)
        << info;
    // The key-usage attribute holds the certificate's low key-usage bits
    // (digitalSignature | keyEncipherment).
    const std::string dump =
        run_ok("openssl pkcs12 -legacy -nocerts -nodes -passin 'pass:p@ss word' -in " +
               q(*dir_ / "made.p12"));
    EXPECT_NE(dump.find("X509v3 Key Usage: A0"), std::string::npos) << dump;
    run_ok("openssl pkcs12 -legacy -nokeys -passin 'pass:p@ss word' -in " + q(*dir_ / "made.p12") +
           " -out " + q(*dir_ / "made.crt"));
    // The certificate extracted by openssl carries the test subject.
    EXPECT_NE(test::read_file(*dir_ / "made.crt").find("Rsa File"), std::string::npos);

    gmext::secure_bytes back;
    std::string cert;
    ASSERT_EQ(load_soft_cert((*dir_ / "made.p12").string(), "p@ss word", "pfx", back, cert),
              RESULT_OK);
    expect_rsa_pair(back, cert);

    // The empty password works both ways too.
    ASSERT_EQ(make_pfx("", key, as_string(rsa_->der), file), RESULT_OK);
    test::write_file(*dir_ / "empty.p12", file);
    run_ok("openssl pkcs12 -info -legacy -noout -passin pass: -in " + q(*dir_ / "empty.p12"));
    ASSERT_EQ(load_soft_cert((*dir_ / "empty.p12").string(), "", "pfx", back, cert), RESULT_OK);
    expect_rsa_pair(back, cert);
}

// The SM2 key file is checked by structure, by decrypting its scalar with the openssl command
// line, and by reading it back as base64 text.
TEST_F(CertFiles, Sm2KeyFileRoundTripAndOpensslDecryptsIt) {
    gmext::secure_bytes key = pkcs8_of(sm2_->key_pem);
    std::string file;
    ASSERT_EQ(make_pfx("123456", key, as_string(sm2_->der), file), RESULT_OK);

    // The record, read by openssl: version 1, the GM/T labels, 48 bytes of ciphertext,
    // the certificate as the extension's value.
    test::write_file(*dir_ / "sm2.bin", file);
    const std::string parse = run_ok("openssl asn1parse -inform DER -in " + q(*dir_ / "sm2.bin"));
    // No BOOLEAN anywhere means the extension carries no critical flag.
    EXPECT_NE(parse.find("INTEGER           :01"), std::string::npos) << parse;
    EXPECT_NE(parse.find(":1.2.156.10197.6.1.4.2.1"), std::string::npos) << parse;
    EXPECT_NE(parse.find(":1.2.156.10197.1.104"), std::string::npos) << parse;
    EXPECT_EQ(parse.find("BOOLEAN"), std::string::npos) << parse;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    // The DER decodes as the SM2 record type, giving direct access to the ciphertext and
    // extension.
    ossl_ptr<PKCS12_SM2> record(d2i_PKCS12_SM2(nullptr, &p, static_cast<long>(file.size())));
    ASSERT_NE(record, nullptr);
    const ASN1_OCTET_STRING* enc = record->enc_data->enc_data;
    // 48 bytes: the 32-byte scalar plus one full 16-byte block of CBC padding, which openssl enc
    // removes below.
    ASSERT_EQ(ASN1_STRING_length(enc), 48);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(record->extension);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          ASN1_STRING_length(value)),
              as_string(sm2_->der));

    // openssl decrypts the scalar with SM4-CBC under SM3(password || 00000001).
    test::write_file(*dir_ / "z.bin", std::string("123456") + std::string("\0\0\0\1", 4));
    // With -r the hex digest comes first; the first 64 characters are the 32-byte SM3 digest.
    std::string d = run_ok("openssl dgst -sm3 -r " + q(*dir_ / "z.bin"));
    d = d.substr(0, 64);
    test::write_binary(*dir_ / "enc.bin",
                       test::bytes(ASN1_STRING_get0_data(enc), ASN1_STRING_get0_data(enc) + 48));
    // The digest's first 16 bytes (hex 0 to 31) are the IV and its last 16 bytes (hex 32 to 63)
    // the SM4 key.
    run_ok("openssl enc -d -sm4-cbc -K " + d.substr(32) + " -iv " + d.substr(0, 32) + " -in " +
           q(*dir_ / "enc.bin") + " -out " + q(*dir_ / "scalar.bin"));
    gmext::secure_bytes scalar;
    ossl_ptr<EVP_PKEY> original = test::load_key(sm2_->key_pem);
    // The scalar is taken at a fixed width of 32 bytes for a byte-for-byte comparison with
    // openssl's output.
    ASSERT_TRUE(gmext::key_private_scalar(original.get(), 32, scalar));
    EXPECT_PRED_FORMAT2(test::bytes_equal, test::read_binary(*dir_ / "scalar.bin"),
                        test::bytes(scalar.begin(), scalar.end()));

    // Read back as base64 text, on one line and in CR LF lines of 64, by every case
    // of the type; openssl reads the key that comes out.
    const std::string text = base64_encode(file);
    std::string lines;
    for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\r\n";
    for (const auto& [form, type] :
         {std::pair{text, "sm2"}, std::pair{lines, "SM2"}, std::pair{lines, "Sm2"}}) {
        SCOPED_TRACE(type);
        test::write_file(*dir_ / "sm2file.txt", form);
        gmext::secure_bytes back;
        std::string cert;
        ASSERT_EQ(load_soft_cert((*dir_ / "sm2file.txt").string(), "123456", type, back, cert),
                  RESULT_OK);
        EXPECT_EQ(cert, as_string(sm2_->der));
        test::write_file(*dir_ / "back.p8", std::string(back.begin(), back.end()));
        const std::string shown =
            run_ok("openssl pkey -inform DER -in " + q(*dir_ / "back.p8") + " -text -noout");
        EXPECT_NE(shown.find("ASN1 OID: SM2"), std::string::npos) << shown;
        ossl_ptr<EVP_PKEY> key_back = key_from_pkcs8(back);
        ossl_ptr<X509> x = cert_from_der(cert);
        ASSERT_TRUE(key_back && x);
        EXPECT_EQ(X509_check_private_key(x.get(), key_back.get()), 1);
        // A wrong password for an SM2 key file gives its own decrypt code, not the PKCS#12
        // wrong-password code.
        EXPECT_EQ(load_soft_cert((*dir_ / "sm2file.txt").string(), "654321", type, back, cert),
                  CORE_E_SM2_FILE_DECRYPT);
    }
    // A short text that does not decode as a record gives CORE_E_SM2_FILE_DECODE.
    test::write_file(*dir_ / "bad.key", "bm90IGEgcmVjb3Jk");
    gmext::secure_bytes back;
    std::string cert;
    EXPECT_EQ(load_soft_cert((*dir_ / "bad.key").string(), "123456", "sm2", back, cert),
              CORE_E_SM2_FILE_DECODE);
    // An SM2 key file is no PKCS#12.
    EXPECT_EQ(load_soft_cert((*dir_ / "sm2file.txt").string(), "123456", "pfx", back, cert),
              CRYPT_E_BAD_ENCODE);
}

// The PKCS#8 form decrypt_sm2_key_file writes, byte for byte: version 0,
// id-ecPublicKey with the SM2 curve as its parameter, and an ECPrivateKey of version
// 1 with the 32-byte scalar and neither parameters nor public key; openssl reads it
// as the key of the file's certificate.
TEST_F(CertFiles, Sm2KeyFileDecryptsToBarePkcs8) {
    std::string file;
    ASSERT_EQ(make_pfx("123456", pkcs8_of(sm2_->key_pem), as_string(sm2_->der), file), RESULT_OK);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    ossl_ptr<PKCS12_SM2> record(d2i_PKCS12_SM2(nullptr, &p, static_cast<long>(file.size())));
    ASSERT_NE(record, nullptr);
    gmext::secure_bytes key;
    std::string cert;
    // decrypt_sm2_key_file works on the decoded record, without the file read or base64 step.
    ASSERT_EQ(decrypt_sm2_key_file(*record, "123456", key, cert), RESULT_OK);
    EXPECT_EQ(cert, as_string(sm2_->der));

    gmext::secure_bytes scalar;
    ossl_ptr<EVP_PKEY> original = test::load_key(sm2_->key_pem);
    ASSERT_TRUE(gmext::key_private_scalar(original.get(), 32, scalar));
    // The last byte 0x20 is the length of the scalar appended at 612: 35 prefix bytes plus 32 make
    // 67, the 0x41 body plus the two header bytes.
    test::bytes want = test::from_hex(
        "3041020100"                                  // PKCS#8, version 0
        "301306072A8648CE3D020106082A811CCF5501822D"  // id-ecPublicKey, SM2 curve
        "0427302502010104"                            // ECPrivateKey, version 1
        "20");
    want.insert(want.end(), scalar.begin(), scalar.end());
    EXPECT_PRED_FORMAT2(test::bytes_equal, test::bytes(key.begin(), key.end()), want);

    const std::filesystem::path p8 = *dir_ / "decrypted.p8";
    test::write_file(p8, std::string(key.begin(), key.end()));
    const std::string parsed = run_ok("openssl asn1parse -inform DER -in " + q(p8));
    EXPECT_NE(parsed.find(":id-ecPublicKey"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":sm2"), std::string::npos) << parsed;
    // The public key openssl derives from the decrypted key must equal the certificate's public
    // key, compared as PEM text.
    EXPECT_EQ(run_ok("openssl pkcs8 -nocrypt -inform DER -in " + q(p8) + " | openssl pkey -pubout"),
              run_ok("openssl x509 -in " + q(sm2_->cert_pem) + " -pubkey -noout"));
}

// A scalar whose first byte is zero must keep its full 32-byte width through make_pfx and
// load_soft_cert.
TEST_F(CertFiles, Sm2ScalarWithLeadingZeroKeepsIt) {
    ossl_ptr<EVP_PKEY> key;
    gmext::secure_bytes scalar;
    // On the first pass `key` is null, so scalar[0] is not read. Each try has about a 1 in 256
    // chance, so 4000 tries miss with a probability near e^-15.6, about 2 in 10 million.
    for (int i = 0; i < 4000 && !(key && scalar[0] == 0); ++i) {
        key = gmext::sm2_generate_key();
        ASSERT_TRUE(key && gmext::key_private_scalar(key.get(), 32, scalar));
    }
    ASSERT_EQ(scalar[0], 0);
    gmext::secure_bytes p8;
    ASSERT_TRUE(gmext::sm2_key_to_pkcs8(key.get(), true, p8));
    test::write_file(*dir_ / "zero.p8", std::string(p8.begin(), p8.end()));
    // openssl makes a certificate for that key, signed with SM3 under the given SM2 ID, so
    // make_pfx has a matching certificate.
    run_ok("openssl req -new -x509 -keyform DER -key " + q(*dir_ / "zero.p8") +
           " -subj /CN=Zero -sm3 -sigopt distid:1234567812345678 -outform DER -out " +
           q(*dir_ / "zero.der"));
    std::string file;
    ASSERT_EQ(make_pfx("pw", p8, test::read_file(*dir_ / "zero.der"), file), RESULT_OK);
    test::write_file(*dir_ / "zero.key", base64_encode(file));
    gmext::secure_bytes back;
    std::string cert;
    ASSERT_EQ(load_soft_cert((*dir_ / "zero.key").string(), "pw", "sm2", back, cert), RESULT_OK);
    gmext::secure_bytes scalar_back;
    ossl_ptr<EVP_PKEY> key_back = key_from_pkcs8(back);
    ASSERT_TRUE(key_back && gmext::key_private_scalar(key_back.get(), 32, scalar_back));
    // Equality includes the leading zero byte, so a shortened scalar would fail here.
    EXPECT_TRUE(scalar_back == scalar);
}

// The form chosen by make_pfx follows the certificate's own key, and the bad inputs below show
// which codes each refusal gives.
TEST_F(CertFiles, MakePfxFormFollowsTheCertificatesKey) {
    // An SM2 certificate issued by an RSA CA still gives an SM2 key file, an RSA
    // certificate issued by an SM2 CA a PKCS#12.
    test::test_cert_options sm2_leaf;
    sm2_leaf.key = test::test_key::sm2;
    sm2_leaf.subject = "/CN=Sm2 By Rsa";
    test::test_cert sm2_by_rsa =
        test::make_issued_cert(*dir_, "sm2r", sm2_leaf, *rsa_, test::test_key::rsa2048);
    test::test_cert_options rsa_leaf;
    rsa_leaf.subject = "/CN=Rsa By Sm2";
    test::test_cert rsa_by_sm2 =
        test::make_issued_cert(*dir_, "rsas", rsa_leaf, *sm2_, test::test_key::sm2);

    std::string file;
    ASSERT_EQ(make_pfx("pw", pkcs8_of(sm2_by_rsa.key_pem), as_string(sm2_by_rsa.der), file),
              RESULT_OK);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    // The SM2 certificate's file decodes as the SM2 record type; the RSA certificate's file
    // decodes as PKCS#12.
    EXPECT_NE(ossl_ptr<PKCS12_SM2>(d2i_PKCS12_SM2(nullptr, &p, static_cast<long>(file.size()))),
              nullptr);
    ASSERT_EQ(make_pfx("pw", pkcs8_of(rsa_by_sm2.key_pem), as_string(rsa_by_sm2.der), file),
              RESULT_OK);
    p = reinterpret_cast<const unsigned char*>(file.data());
    EXPECT_NE(ossl_ptr<PKCS12>(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()))), nullptr);

    test::test_cert_options p256;
    p256.key = test::test_key::p256;
    test::test_cert ec = test::make_test_cert(*dir_, "p256", p256);
    test::test_cert_options other_sm2;
    other_sm2.key = test::test_key::sm2;
    test::test_cert sm2_other = test::make_test_cert(*dir_, "sm2b", other_sm2);
    test::test_cert rsa_other = test::make_test_cert(*dir_, "rsab", test::test_cert_options{});

    // Only "other RSA key" reaches the PKCS#12 build, where the library fails with SAR_FAIL; the
    // other cases are refused earlier with SAR_INVALIDPARAMERR, and the P-256 certificate takes
    // the SM2 way because its key is not RSA.
    struct bad_case {
        const char* name;
        gmext::secure_bytes key;
        std::string cert;
        std::string password;
        result_code expected;
    };
    const bad_case cases[] = {
        {"certificate does not decode", pkcs8_of(rsa_->key_pem), "junk", "pw", SAR_INVALIDPARAMERR},
        {"key does not decode", gmext::secure_bytes{1, 2, 3}, as_string(rsa_->der), "pw",
         SAR_INVALIDPARAMERR},
        {"RSA key for an SM2 certificate", pkcs8_of(rsa_->key_pem), as_string(sm2_->der), "pw",
         SAR_INVALIDPARAMERR},
        {"other SM2 key", pkcs8_of(sm2_other.key_pem), as_string(sm2_->der), "pw",
         SAR_INVALIDPARAMERR},
        {"P-256 certificate", pkcs8_of(ec.key_pem), as_string(ec.der), "pw", SAR_INVALIDPARAMERR},
        {"zero byte in a PKCS#12 password", pkcs8_of(rsa_->key_pem), as_string(rsa_->der),
         std::string("p\0w", 3), SAR_INVALIDPARAMERR},
        {"other RSA key", pkcs8_of(rsa_other.key_pem), as_string(rsa_->der), "pw", SAR_FAIL},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(make_pfx(c.password, c.key, c.cert, out), c.expected);
    }
}

// keep_graphic_chars appends to `out`, keeping its "x", and returns `out` itself; blanks, control
// characters, 0x7f, bytes above 0x7f and the zero byte are dropped.
TEST(KeepGraphicChars, KeepsOnlyPrintableNonBlankAscii) {
    // The explicit length of 12 keeps the bytes up to 0xff; the zero byte and "Z" are appended
    // separately so the string is not cut at the zero.
    const std::string in = std::string("a b\r\n\tc~!\x7f\x80\xff", 12) + std::string(1, '\0') + "Z";
    std::string out = "x";
    EXPECT_EQ(&keep_graphic_chars(in.data(), in.data() + in.size(), out), &out);
    EXPECT_EQ(out, "xabc~!Z");
}

}  // namespace
}  // namespace velmora
