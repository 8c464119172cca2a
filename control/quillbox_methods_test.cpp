// The methods through the loaded library, called by name as a page's script calls
// them, against a user's store, certificate files and files on disk; signatures
// checked by the openssl command line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/control_test_support.h"
#include "core/codecs.h"
#include "keys/keys_test_support.h"

namespace velmora::control::testing {
namespace {

using keys_test::cert_options;
using test::shell_quote;
using test::test_key;

// Keeps only the low byte of each code unit. That is right only for ASCII, which holds for the
// method names and base64 texts passed here.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += static_cast<char>(c);  // the tests' texts are ASCII
    return out;
}

// Each case starts from control_fixture's state plus one control made in SetUp; call and
// last_error_text use that control unless another is passed.
class QuillboxMethods : public control_fixture {
  protected:
    void SetUp() override {
        control_fixture::SetUp();
        create_control();
    }

    // A method failure arrives as a script exception carrying its code, not as a failing Invoke.
    // Any other Invoke failure is reported with the method name.
    script_result call(const std::u16string& name, std::vector<script_arg> args,
                       IDispatch* on = nullptr) {
        script_result r = script_host::call(on ? on : control_.get(), name, std::move(args));
        EXPECT_TRUE(r.invoke_hr == 0 || r.exception)
            << narrow(name) << " invoke " << std::hex << r.invoke_hr;
        return r;
    }
    // An empty text means GetLastErrorDesc gave none. Reading it leaves last_error unchanged, so
    // it may be read more than once.
    std::u16string last_error_text() {
        script_result r = call(u"GetLastErrorDesc", {});
        EXPECT_FALSE(r.exception);
        return r.text.value_or(u"");
    }

    // A PKCS#12 file with an RSA certificate that may sign and encrypt.
    std::string pfx_file(const std::string& name, test::test_cert& cert) {
        // RSA 2048 key, subject CN equal to name, serial 0x51.
        cert = test::make_test_cert(dir(), name,
                                    cert_options(test_key::rsa2048, "/CN=" + name, "0x51"));
        std::string pfx = (dir() / (name + ".p12")).string();
        int status = 0;
        // openssl reads the export password from the environment variable
        // VELMORA_TEST_PFX_PASSWORD, so the password never appears on the command line.
        std::string out =
            test::run_openssl("pkcs12 -export -in " + shell_quote(cert.cert_pem.string()) +
                                  " -inkey " + shell_quote(cert.key_pem.string()) + " -out " +
                                  shell_quote(pfx) + " -passout env:VELMORA_TEST_PFX_PASSWORD",
                              status);
        EXPECT_EQ(status, 0) << out;
        return pfx;
    }

    // Writes base64 `signature` as bytes and runs openssl on it.
    bool openssl_accepts(const std::string& command_with_sig, const std::u16string& signature_b64) {
        // Always writes the same path, sig.bin in the test directory. Each command passed in must
        // name that file, and every call overwrites it.
        test::write_file(dir() / "sig.bin", base64_decode(narrow(signature_b64)));
        int status = 0;
        std::string out = test::run_openssl(command_with_sig, status);
        if (status != 0) ADD_FAILURE() << out;
        return status == 0;
    }

    // Widens byte by byte, so only ASCII paths and texts come through unchanged.
    std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
};

TEST_F(QuillboxMethods, SoftCertSignaturesCheckedByOpenssl) {
    test::test_cert cert;
    std::u16string pfx = u16(pfx_file("alice", cert));
    std::u16string pw = u16(keys_test::k_pfx_password);
    std::string pub = (dir() / "pub.pem").string();
    int status = 0;
    // Extracts the certificate's public key, which openssl dgst needs to check raw signatures.
    test::run_openssl("x509 -in " + shell_quote(cert.cert_pem.string()) + " -pubkey -noout -out " +
                          shell_quote(pub),
                      status);
    ASSERT_EQ(status, 0);
    test::write_file(dir() / "data.txt", "hello control");
    std::u16string data_file = u16((dir() / "data.txt").string());
    std::string sig = shell_quote((dir() / "sig.bin").string()),
                data = shell_quote((dir() / "data.txt").string());

    // Raw signatures of data and of the file are the same PKCS#1 signature.
    script_result p1 =
        call(u"SignDataP1BySoftCert", {pfx, pw, u"RSA", u"hello control", u"SGD_SHA256"});
    ASSERT_TRUE(p1.text) << std::hex << p1.code;
    EXPECT_TRUE(openssl_accepts(
        "dgst -sha256 -verify " + shell_quote(pub) + " -signature " + sig + " " + data, *p1.text));
    script_result f1 = call(u"SignFileP1BySoftCert", {pfx, pw, u"RSA", data_file, u"SGD_SHA256"});
    ASSERT_TRUE(f1.text);
    // RSA PKCS#1 v1.5 signing is deterministic, so the text and a file holding the same bytes must
    // give equal base64.
    EXPECT_EQ(*f1.text, *p1.text);

    // PKCS#7: attached with bWithSourceData true, detached with false and for files.
    script_result attached =
        call(u"SignDataP7BySoftCert", {pfx, pw, u"RSA", u"hello control", u"SGD_SHA256", true});
    ASSERT_TRUE(attached.text);
    // -noverify skips the certificate chain, so only the signature and the content are checked.
    // -out writes the content carried in the signature, which the next line compares.
    EXPECT_TRUE(openssl_accepts("cms -verify -noverify -binary -inform DER -in " + sig + " -out " +
                                    shell_quote((dir() / "out.txt").string()),
                                *attached.text));
    EXPECT_EQ(test::read_file(dir() / "out.txt"), "hello control");
    std::vector<script_result> detached = {
        call(u"SignDataP7BySoftCert", {pfx, pw, u"RSA", u"hello control", u"SGD_SHA256", false}),
        call(u"SignFileP7DetachedBySoftCert", {pfx, pw, u"RSA", data_file, u"SGD_SHA256"})};
    for (const auto& r : detached) {
        ASSERT_TRUE(r.text);
        // -content supplies the data that the detached signature does not carry.
        EXPECT_TRUE(openssl_accepts("cms -verify -noverify -binary -inform DER -in " + sig +
                                        " -content " + data + " -out /dev/null",
                                    *r.text));
    }

    // Verification writes its flag whenever it ran.
    std::u16string cert_b64 = u16(base64_encode(std::string(cert.der.begin(), cert.der.end())));
    script_result ok = call(u"VerifyDataSignatureP1",
                            {*p1.text, u"RSA", u"hello control", u"SGD_SHA256", cert_b64});
    EXPECT_EQ(ok.flag, std::optional<bool>(true));
    script_result file_ok =
        call(u"VerifyFileSignatureP1", {*p1.text, u"RSA", data_file, u"SGD_SHA256", cert_b64});
    EXPECT_EQ(file_ok.flag, std::optional<bool>(true));
    script_result wrong =
        call(u"VerifyDataSignatureP1", {*p1.text, u"RSA", u"other data", u"SGD_SHA256", cert_b64});
    // A mismatch is a method failure with NTE_BAD_SIGNATURE, not a false flag with S_OK.
    EXPECT_TRUE(wrong.exception);
    EXPECT_EQ(wrong.code, NTE_BAD_SIGNATURE);
    EXPECT_EQ(call(u"VerifyDataSignatureP7Attached", {*attached.text, u"RSA"}).flag,
              std::optional<bool>(true));
    script_result p7d =
        call(u"SignDataP7BySoftCert", {pfx, pw, u"RSA", u"hello control", u"SGD_SHA256", false});
    ASSERT_TRUE(p7d.text);
    EXPECT_EQ(call(u"VerifyDataSignatureP7Detached", {*p7d.text, u"RSA", u"hello control"}).flag,
              std::optional<bool>(true));
    EXPECT_EQ(call(u"VerifyFileSignatureP7Detached", {*p7d.text, u"RSA", data_file}).flag,
              std::optional<bool>(true));
    script_result p7_wrong =
        call(u"VerifyDataSignatureP7Detached", {*p7d.text, u"RSA", u"changed"});
    EXPECT_EQ(p7_wrong.code, NTE_BAD_SIGNATURE);
    script_result sm2_type = call(u"VerifyDataSignatureP7Attached", {*attached.text, u"SM2"});
    // Checking an RSA attached structure with signature type SM2 fails with CORE_E_BAD_SIGN_TYPE,
    // not with a bad-signature code.
    EXPECT_EQ(sm2_type.code, CORE_E_BAD_SIGN_TYPE) << "an RSA structure is not an SM2 signature";

    // A file that cannot be read ends the method with the file error, no flag.
    std::u16string missing = u16((dir() / "missing.txt").string());
    script_result no_file =
        call(u"VerifyFileSignatureP1", {*p1.text, u"RSA", missing, u"SGD_SHA256", cert_b64});
    EXPECT_TRUE(no_file.exception);
    // 0x80070002 is the Win32 file-not-found error as an HRESULT; the read fails before any
    // verification.
    EXPECT_EQ(no_file.code, 0x80070002u);
    // The description is the system text, then CRLF, then the code in parentheses.
    EXPECT_EQ(last_error_text(), u"The system cannot find the file specified.\r\n(0x80070002)");

    // The core's own checks remain: a hash name that names no digest, a wrong password.
    EXPECT_EQ(call(u"SignDataP1BySoftCert", {pfx, pw, u"RSA", u"x", u"SGD_NONE"}).code,
              CORE_E_BAD_HASH_ALG);
    // Only the failure itself is checked here; its code is left open.
    EXPECT_TRUE(
        call(u"SignDataP1BySoftCert", {pfx, u"wrong", u"RSA", u"x", u"SGD_SHA256"}).exception);
}

TEST_F(QuillboxMethods, StoreCertificateSelectionAndFields) {
    test::test_cert c = store_cert_with_key(
        "bob", cert_options(test_key::rsa2048, "/O=Velmora/CN=Bob", "0x2A"), false);
    // A selection that matches nothing fails, and the next line shows it also leaves no current
    // certificate.
    script_result none = call(u"SelectCertificate", {u"CN=Nobody", u"", u""});
    EXPECT_TRUE(none.exception);
    EXPECT_EQ(none.code, CORE_E_NO_CERT_IN_STORE);
    // No current certificate after a selection that found nothing.
    EXPECT_EQ(call(u"GetSignCertInfo", {u"subjectdn"}).code, CORE_E_CERT_NOT_READY);
    // The code is printed in lower-case hex.
    EXPECT_EQ(last_error_text(), u"Certificate is not ready.\r\n(0xa007001b)");

    // Missing filters are empty texts: every signing certificate is offered.
    script_result picked = call(u"SelectCertificate", {nullptr, nullptr, nullptr});
    ASSERT_TRUE(picked.text) << std::hex << picked.code;
    // The DN comes back with its components in the reverse of the openssl subject
    // /O=Velmora/CN=Bob, CN first.
    EXPECT_EQ(*picked.text, u"CN=Bob,O=Velmora");
    // Info type names work in either case, as subjectdn and SERIALNUMBER show; serial 0x2A comes
    // back as 2A.
    EXPECT_EQ(call(u"GetSignCertInfo", {u"SERIALNUMBER"}).text,
              std::optional<std::u16string>(u"2A"));
    // rawdata is the base64 of the certificate's DER encoding.
    EXPECT_EQ(
        call(u"GetSignCertInfo", {u"rawdata"}).text,
        std::optional<std::u16string>(u16(base64_encode(std::string(c.der.begin(), c.der.end())))));

    // One current certificate for the whole process: a second control sees it.
    velmora::com::com_ptr<IDispatch> second = velmora_library().create();
    EXPECT_EQ(call(u"GetSignCertInfo", {u"subjectcn"}, second.get()).text,
              std::optional<std::u16string>(u"CN=Bob"));
    // Selecting through the second control by serial filter 2A changes what the first control then
    // reports.
    script_result enc = call(u"SelectEncCertificate", {u"", u"", u"2A"}, second.get());
    ASSERT_TRUE(enc.text);
    EXPECT_EQ(call(u"GetEncCertInfo", {u"subjectdn"}).text,
              std::optional<std::u16string>(u"CN=Bob,O=Velmora"));
    // A text all of NULs passes the check and is an empty filter.
    EXPECT_TRUE(call(u"SelectCertificate", {std::u16string(3, u'\0'), u"", u""}).text);
}

TEST_F(QuillboxMethods, StoreSignaturesWithTheCurrentCertificate) {
    test::test_cert bob =
        store_cert_with_key("bob", cert_options(test_key::rsa2048, "/CN=Bob", "0x2A"), false);
    test::test_cert carol =
        store_cert_with_key("carol", cert_options(test_key::rsa2048, "/CN=Carol", "0x2B"), false);
    // Nothing selected: no current certificate.
    call(u"SelectCertificate", {u"CN=Nobody", u"", u""});
    // The failed selection above left no current certificate, so store signing fails.
    EXPECT_EQ(call(u"SignDataP1", {u"data", u"SGD_SHA256"}).code, CORE_E_CERT_NOT_READY);

    test::write_file(dir() / "data.txt", "store data");
    std::u16string data_file = u16((dir() / "data.txt").string());
    std::string sig = shell_quote((dir() / "sig.bin").string()),
                data = shell_quote((dir() / "data.txt").string());
    // Writes the certificate's public key to name in the test directory and returns the quoted
    // path for openssl commands.
    auto pub_of = [&](const test::test_cert& c, const std::string& name) {
        std::string pub = (dir() / name).string();
        int status = 0;
        test::run_openssl("x509 -in " + shell_quote(c.cert_pem.string()) + " -pubkey -noout -out " +
                              shell_quote(pub),
                          status);
        return shell_quote(pub);
    };
    std::string bob_pub = pub_of(bob, "bob.pub"), carol_pub = pub_of(carol, "carol.pub");

    ASSERT_TRUE(call(u"SelectCertificate", {u"CN=Bob", u"", u""}).text);
    script_result p1 = call(u"SignDataP1", {u"store data", u"SGD_SHA256"});
    ASSERT_TRUE(p1.text) << std::hex << p1.code;
    EXPECT_TRUE(openssl_accepts(
        "dgst -sha256 -verify " + bob_pub + " -signature " + sig + " " + data, *p1.text));
    script_result f1 = call(u"SignFileP1", {data_file, u"SGD_SHA256"});
    ASSERT_TRUE(f1.text);
    EXPECT_EQ(*f1.text, *p1.text);

    script_result attached = call(u"SignDataP7", {u"store data", u"SGD_SHA256", true});
    ASSERT_TRUE(attached.text);
    EXPECT_TRUE(openssl_accepts("cms -verify -noverify -binary -inform DER -in " + sig + " -out " +
                                    shell_quote((dir() / "out.txt").string()),
                                *attached.text));
    EXPECT_EQ(test::read_file(dir() / "out.txt"), "store data");
    // Both detached forms, from text and from file, must verify against the same data file and
    // through the control's own detached check.
    for (const auto& r : {call(u"SignDataP7", {u"store data", u"SGD_SHA256", false}),
                          call(u"SignFileP7Detached", {data_file, u"SGD_SHA256"})}) {
        ASSERT_TRUE(r.text);
        EXPECT_TRUE(openssl_accepts("cms -verify -noverify -binary -inform DER -in " + sig +
                                        " -content " + data + " -out /dev/null",
                                    *r.text));
        EXPECT_EQ(call(u"VerifyDataSignatureP7Detached", {*r.text, u"RSA", u"store data"}).flag,
                  std::optional<bool>(true));
    }

    // One slot: selecting for encryption changes the certificate that signs.
    ASSERT_TRUE(call(u"SelectEncCertificate", {u"CN=Carol", u"", u""}).text);
    // Carol's key now signs, and the result is checked against carol_pub.
    script_result carol_sig = call(u"SignDataP1", {u"store data", u"SGD_SHA256"});
    ASSERT_TRUE(carol_sig.text);
    EXPECT_TRUE(openssl_accepts(
        "dgst -sha256 -verify " + carol_pub + " -signature " + sig + " " + data, *carol_sig.text));
    // A missing source file ends store signing with the same file error as the soft-certificate
    // methods.
    EXPECT_EQ(call(u"SignFileP1", {u16((dir() / "none.txt").string()), u"SGD_SHA256"}).code,
              0x80070002u);
}

// Controls of two apartments share the list: the control lock keeps a rebuild in one
// from pulling the entries from under a read in the other.
TEST_F(QuillboxMethods, TwoApartmentsAtOnce) {
    // The store holds one certificate, so every selection in the loop must pick Erik and every
    // info query must name him.
    store_cert_with_key("erik", cert_options(test_key::rsa2048, "/CN=Erik", "0x61"), false);
    ASSERT_TRUE(call(u"SelectCertificate", {u"", u"", u""}).text);
    std::atomic<int> failures{0};
    auto apartment = [&](bool selects) {
        // Each thread makes its own control, while the list and the current certificate stay
        // shared.
        velmora::com::com_ptr<IDispatch> own = velmora_library().create();
        for (int i = 0; i < 40; ++i) {
            script_result r =
                selects ? script_host::call(own.get(), u"SelectCertificate", {u"", u"", u""})
                        : script_host::call(own.get(), u"GetSignCertInfo", {u"subjectdn"});
            // Both threads write this counter, so it is atomic. A missing or different text counts
            // as a failure.
            if (!r.text || *r.text != u"CN=Erik") ++failures;
        }
    };
    std::thread a(apartment, true), b(apartment, false);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// Each case leaves one required argument empty or null. The check runs before any file or key is
// touched, so paths that do not exist, such as f and file, never produce a file error.
TEST_F(QuillboxMethods, ArgumentErrorsWriteNothing) {
    struct {
        const char16_t* method;
        std::vector<script_arg> args;
    } cases[] = {
        {u"GetSignCertInfo", {u""}},
        {u"GetEncCertInfo", {nullptr}},
        {u"SignDataP1BySoftCert", {u"f", u"p", u"RSA", u"", u"SGD_SHA256"}},
        {u"SignDataP7BySoftCert", {u"f", u"", u"RSA", u"d", u"SGD_SHA256", true}},
        {u"VerifyDataSignatureP1", {u"s", u"RSA", u"d", u"SGD_SHA256", u""}},
        {u"VerifyDataSignatureP7Attached", {u"", u"RSA"}},
        {u"VerifyDataSignatureP7Detached", {u"s", u"RSA", u""}},
        {u"SignFileP1BySoftCert", {u"f", u"p", u"", u"file", u"SGD_SHA256"}},
        {u"SignFileP7DetachedBySoftCert", {u"", u"p", u"RSA", u"file", u"SGD_SHA256"}},
        {u"VerifyFileSignatureP1", {u"s", u"", u"file", u"SGD_SHA256", u"c"}},
        {u"VerifyFileSignatureP7Detached", {u"s", u"RSA", u""}},
        {u"SetSM2CSPList", {u""}},
        {u"SignDataP1", {u"", u"SGD_SHA256"}},
        {u"SignDataP7", {u"d", u"", false}},
        {u"SignFileP1", {nullptr, u"SGD_SHA256"}},
        {u"SignFileP7Detached", {u"f", u""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(narrow(c.method));
        script_result r = call(c.method, c.args);
        // E_INVALIDARG ends the method without writing a text or a flag.
        EXPECT_TRUE(r.exception);
        EXPECT_EQ(r.code, E_INVALIDARG);
        EXPECT_FALSE(r.text);
        EXPECT_FALSE(r.flag);
        EXPECT_EQ(last_error_text(), u"The parameter is incorrect.\r\n(0x80070057)");
    }
}

TEST_F(QuillboxMethods, ErrorTextsInEnglishAndChinese) {
    struct {
        const char* language;
        const char16_t* invalid_arg;
        const char16_t* not_ready;
        const char16_t* success;
    } cases[] = {
        {"1033", u"The parameter is incorrect.\r\n(0x80070057)",
         u"Certificate is not ready.\r\n(0xa007001b)",
         u"The operation completed successfully.\r\n(0x0)"},
        {"2052", u"参数错误。\r\n(0x80070057)", u"证书没有准备好\r\n(0xa007001b)",
         u"操作成功完成。\r\n(0x0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // 1033 and 2052 are the Windows language identifiers for English (US) and Chinese (PRC).
        // The variable changes between cases on the same control, and the descriptions follow it.
        setenv("VELMORA_LANG", c.language, 1);
        call(u"GetSignCertInfo", {u""});
        EXPECT_EQ(last_error_text(), c.invalid_arg);
        EXPECT_EQ(last_error_text(), c.invalid_arg) << "reading the text leaves last_error";
        call(u"SelectCertificate", {u"CN=Nobody", u"", u""});
        call(u"GetSignCertInfo", {u"subjectdn"});
        EXPECT_EQ(last_error_text(), c.not_ready);
        // This list is accepted: the flag is true and last_error becomes 0, whose description ends
        // in (0x0).
        EXPECT_TRUE(call(u"SetSM2CSPList", {u"no such provider"}).flag.value_or(false));
        EXPECT_EQ(last_error_text(), c.success);
    }
}

}  // namespace
}  // namespace velmora::control::testing
