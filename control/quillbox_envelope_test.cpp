// The envelope methods through the loaded library: envelopes for the current
// certificate and for a given certificate, opened by openssl and by the control
// with the store's key or a certificate file; file variants and their flags.
#include <gtest/gtest.h>

#include "control/control_test_support.h"
#include "core/codecs.h"
#include "keys/keys_test_support.h"

namespace velmora::control::testing {
namespace {

using keys_test::cert_options;
using test::shell_quote;
using test::test_key;

// Widens each byte to one char16_t, which is correct for ASCII such as base64 and the method
// arguments. A non-ASCII byte would become the Latin-1 code point of the same value.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Keeps only the low byte of each unit. It is used for base64 replies and trace names.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class QuillboxEnvelopes : public control_fixture {
  protected:
    void SetUp() override {
        control_fixture::SetUp();
        create_control();
        // Puts Dana's certificate and key (RSA 2048, serial 0x3C) in the store.
        dana_ =
            store_cert_with_key("dana", cert_options(test_key::rsa2048, "/CN=Dana", "0x3C"), false);
        // Path of the certificate file that the by-soft-cert calls open with k_pfx_password.
        pfx_ = (dir() / "dana.p12").string();
    }
    // openssl opens a DER envelope with Dana's key.
    std::string openssl_decrypt(const std::string& der_path) {
        // Decrypts with openssl and Dana's PEM key rather than through the control, so the
        // control's envelope is checked by a second implementation. A nonzero status fails the
        // test, but the output file is still read.
        int status = 0;
        std::string out_path = (dir() / "openssl_plain.txt").string();
        std::string out = test::run_openssl(
            "cms -decrypt -inform DER -in " + shell_quote(der_path) + " -inkey " +
                shell_quote(dana_.key_pem.string()) + " -out " + shell_quote(out_path),
            status);
        EXPECT_EQ(status, 0) << out;
        return test::read_file(out_path);
    }

    test::test_cert dana_;
    std::string pfx_;
};

TEST_F(QuillboxEnvelopes, DataEnvelopesBothWays) {
    // The envelope below is made for Dana because EncDataCMSEnvelope encrypts for this selection.
    ASSERT_TRUE(call(u"SelectEncCertificate", {u"CN=Dana", u"", u""}).text);
    script_result env = call(u"EncDataCMSEnvelope", {u"secret text", u"3DES"});
    ASSERT_TRUE(env.text) << std::hex << env.code;
    // The control answers in base64; decoding it gives the DER that openssl reads with -inform
    // DER.
    test::write_file(dir() / "env.der", base64_decode(narrow(*env.text)));
    EXPECT_EQ(openssl_decrypt((dir() / "env.der").string()), "secret text");

    // Opened with the store's key, the certificate chosen from the envelope.
    call(u"SelectCertificate", {u"CN=Nobody", u"", u""});
    // Dana's envelope opens even though the selection just made names no stored subject.
    EXPECT_EQ(call(u"DecDataCMSEnvelope", {*env.text, u"RSA"}).text,
              std::optional<std::u16string>(u"secret text"));
    EXPECT_EQ(call(u"GetEncCertInfo", {u"subjectdn"}).text,
              std::optional<std::u16string>(u"CN=Dana"))
        << "the decryption certificate stays current";

    // For a given certificate, opened with the certificate file.
    std::u16string cert_b64 = u16(base64_encode(std::string(dana_.der.begin(), dana_.der.end())));
    std::u16string pw = u16(keys_test::k_pfx_password);
    script_result by_cert =
        call(u"EncDataCMSEnvelopeByCert", {cert_b64, u"RSA", u"given cert", u"RC4"});
    ASSERT_TRUE(by_cert.text) << std::hex << by_cert.code;
    EXPECT_EQ(call(u"DecDataCMSEnvelopeBySoftCert", {u16(pfx_), pw, *by_cert.text, u"RSA"}).text,
              std::optional<std::u16string>(u"given cert"));

    // Decrypted text is cut at its first NUL and invalid UTF-8 is replaced; openssl
    // makes the envelope.
    test::write_file(dir() / "odd.txt", std::string("ok\xFF\xFEz\0hidden", 12));
    int status = 0;
    // -keyid names the recipient by subject key identifier rather than by issuer and serial
    // number.
    std::string out = test::run_openssl("cms -encrypt -binary -des3 -keyid -outform DER -in " +
                                            shell_quote((dir() / "odd.txt").string()) + " -out " +
                                            shell_quote((dir() / "odd.der").string()) + " " +
                                            shell_quote(dana_.cert_pem.string()),
                                        status);
    ASSERT_EQ(status, 0) << out;
    std::u16string odd = u16(base64_encode(test::read_file(dir() / "odd.der")));
    EXPECT_EQ(call(u"DecDataCMSEnvelopeBySoftCert", {u16(pfx_), pw, odd, u"RSA"}).text,
              std::optional<std::u16string>(u"ok\uFFFD\uFFFDz"));

    // Base64 of text that is not a certificate: the core's decode error comes back as the call's
    // code.
    EXPECT_EQ(call(u"EncDataCMSEnvelopeByCert", {u"bm90IGEgY2VydA==", u"RSA", u"x", u"RC4"}).code,
              CORE_E_ASN1_DECODE);
}

TEST_F(QuillboxEnvelopes, FileEnvelopesAndTheirFlags) {
    ASSERT_TRUE(call(u"SelectEncCertificate", {u"CN=Dana", u"", u""}).text);
    test::write_file(dir() / "plain.txt", "file secret");
    std::u16string plain = u16((dir() / "plain.txt").string()),
                   env = u16((dir() / "plain.env").string());
    EXPECT_EQ(call(u"EncFileCMSEnvelope", {plain, u"3DES", env}).flag, std::optional<bool>(true));
    EXPECT_EQ(openssl_decrypt((dir() / "plain.env").string()), "file secret");

    // An existing destination: the file error, no flag.
    script_result again = call(u"EncFileCMSEnvelope", {plain, u"3DES", env});
    // The failure reaches the script as an exception carrying the HRESULT, and file_out leaves the
    // flag unwritten.
    EXPECT_TRUE(again.exception);
    EXPECT_EQ(again.code, 0x800700B7u);
    EXPECT_FALSE(again.flag);

    std::u16string out1 = u16((dir() / "out1.txt").string()),
                   out2 = u16((dir() / "out2.txt").string());
    // Decrypting with the store key writes out1.txt, which must hold the original text.
    EXPECT_EQ(call(u"DecFileCMSEnvelope", {env, u"RSA", out1}).flag, std::optional<bool>(true));
    EXPECT_EQ(test::read_file(dir() / "out1.txt"), "file secret");

    std::u16string cert_b64 = u16(base64_encode(std::string(dana_.der.begin(), dana_.der.end())));
    std::u16string env2 = u16((dir() / "by_cert.env").string());
    EXPECT_EQ(call(u"EncFileCMSEnvelopeByCert", {cert_b64, u"RSA", plain, u"RC4", env2}).flag,
              std::optional<bool>(true));
    EXPECT_EQ(call(u"DecFileCMSEnvelopeBySoftCert",
                   {u16(pfx_), u16(keys_test::k_pfx_password), env2, u"RSA", out2})
                  .flag,
              std::optional<bool>(true));
    EXPECT_EQ(test::read_file(dir() / "out2.txt"), "file secret");
}

TEST_F(QuillboxEnvelopes, ArgumentErrorsWriteNothing) {
    // Each case has exactly one empty or null argument. A null BSTR is rejected with E_INVALIDARG
    // just like an empty one.
    struct {
        const char16_t* method;
        std::vector<script_arg> args;
    } cases[] = {
        {u"EncDataCMSEnvelope", {u"", u"3DES"}},
        {u"EncDataCMSEnvelopeByCert", {u"c", u"RSA", u"m", u""}},
        {u"DecDataCMSEnvelope", {u"e", nullptr}},
        {u"DecDataCMSEnvelopeBySoftCert", {u"f", u"", u"e", u"RSA"}},
        {u"EncFileCMSEnvelope", {u"s", u"3DES", u""}},
        {u"EncFileCMSEnvelopeByCert", {u"", u"RSA", u"s", u"3DES", u"d"}},
        {u"DecFileCMSEnvelope", {u"", u"RSA", u"d"}},
        {u"DecFileCMSEnvelopeBySoftCert", {u"f", u"p", u"s", u"RSA", u""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(narrow(c.method));
        script_result r = call(c.method, c.args);
        EXPECT_TRUE(r.exception);
        EXPECT_EQ(r.code, E_INVALIDARG);
        // A rejected call returns before any output is written, so neither text nor flag may
        // appear.
        EXPECT_FALSE(r.text);
        EXPECT_FALSE(r.flag);
    }
}

}  // namespace
}  // namespace velmora::control::testing
