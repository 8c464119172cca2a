// The /util routes over HTTPS, with curl against a running velmora_host. The response
// code is checked against a computation written here (bytes assembled in the test,
// SHA-1 and SM4 by the openssl command line); certificate fields against openssl x509.
#include <time.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/codecs.h"
#include "testsupport/running_service.h"
#include "testsupport/service_replies.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_ok;
using test::shell_quote;
using test::temp_dir;

// Fixture whose tests all share one running velmora_host, started once for the suite and reached
// only through curl, so a test that changes service state would affect the tests after it.
class UtilRoutes : public ::testing::Test {
  protected:
    // Starts the service before the suite's first test; the assertion stops setup as soon as the
    // service reports it is not running.
    static void SetUpTestSuite() {
        service_ = new test::running_service();
        ASSERT_TRUE(service_->running());
    }
    // Nulling the static pointer after the delete leaves no dangling pointer to a stopped service.
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // POSTs the form fields (each "name=value", URL-encoded by curl) to `path`.
    static std::string post(const std::string& path, const std::vector<std::string>& fields) {
        return service_->post(path, fields);
    }
    static boost::json::object post_json(const std::string& path,
                                         const std::vector<std::string>& fields) {
        return test::post_json(*service_, path, fields);
    }
    // Whether curl could reuse the connection for a second request after the first.
    static bool connection_kept(const std::string& path, const std::string& field) {
        // Wraps the single field in a one-element list, because the service helper takes a field
        // list like post does.
        return service_->connection_kept(path, {field});
    }

    static test::running_service* service_;
};
// Null outside the suite's lifetime; only SetUpTestSuite gives it a value.
test::running_service* UtilRoutes::service_ = nullptr;

// A member's text, or a marker when it is not a string.
std::string str(const boost::json::value& v) {
    // Lets a wrongly typed member fail as a readable mismatch, since as_string on a non-string
    // throws instead of comparing.
    return v.is_string() ? std::string(v.as_string())
                         : "<not a string: " + boost::json::serialize(v) + ">";
}

// Removes only trailing CR and LF from command output, so spaces and other text inside stay part
// of the comparison.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Each row posts form fields and compares the whole reply text, spaces included.
TEST_F(UtilRoutes, B64Encode) {
    struct row {
        const char* name;
        std::vector<std::string> fields;
        const char* expected;
    } rows[] = {
        {"plain by default",
         {"data=abc"},
         R"({"status": 200, "message":"success", "data": "YWJj"})"},
        {"hex",
         {"data=616263", "coding=hex"},
         R"({"status": 200, "message":"success", "data": "YWJj"})"},
        {"base64",
         {"data=YWJj", "coding=base64"},
         R"({"status": 200, "message":"success", "data": "YWJj"})"},
        {"odd hex digit is a high half",
         {"data=616", "coding=hex"},
         R"({"status": 200, "message":"success", "data": "YWA="})"},
        {"unknown coding is plain",
         {"data=abc", "coding=HEX"},
         R"({"status": 200, "message":"success", "data": "YWJj"})"},
        {"missing data",
         {"coding=hex"},
         R"({"status": 400, "message":"Missing Parameter:[data]!"})"},
    };
    // SCOPED_TRACE puts the row name on any failure inside this iteration.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(post("/util/b64encode", r.fields), r.expected);
    }
    // A successful reply keeps the connection open for another request, while a reply with a
    // missing parameter closes it.
    EXPECT_TRUE(connection_kept("/util/b64encode", "data=abc"));
    EXPECT_FALSE(connection_kept("/util/b64encode", "coding=hex"))
        << "a parameter error closes the connection";
}

// The decoded bytes come back as hex in "data", with "text" added only when the bytes are UTF-8.
TEST_F(UtilRoutes, B64Decode) {
    auto text = post_json("/util/b64decode", {"data=YWJj"});
    EXPECT_EQ(text["status"], 200);
    EXPECT_EQ(text["message"], "success");
    EXPECT_EQ(text["data"], "616263");
    EXPECT_EQ(text["text"], "abc");
    // Compares the exact text, so it checks both the member order and the compact form without
    // spaces, unlike the b64encode replies.
    EXPECT_EQ(post("/util/b64decode", {"data=YWJj"}),
              R"({"status":200,"message":"success","data":"616263","text":"abc"})")
        << "members in order";

    // 0xB2 0xE2 is not a valid UTF-8 sequence, so the reply has hex but no "text" member.
    auto gbk = post_json("/util/b64decode", {"data=" + base64_encode("\xB2\xE2")});
    EXPECT_EQ(gbk["data"], "B2E2");
    EXPECT_FALSE(gbk.contains("text")) << "bytes that are not UTF-8 have no text";

    auto chinese = post_json("/util/b64decode", {"data=" + base64_encode("证书")});
    EXPECT_EQ(chinese["text"], "证书");

    // The five bytes "ab", zero, "cd" show that "data" keeps every byte while "text" stops before
    // the zero.
    auto zero = post_json("/util/b64decode", {"data=" + base64_encode(std::string("ab\0cd", 5))});
    EXPECT_EQ(zero["data"], "6162006364");
    EXPECT_EQ(zero["text"], "ab") << "text stops at the first zero byte";

    // Invalid base64 is not an error: the status stays 200, and "data" and "text" are empty.
    auto broken = post_json("/util/b64decode", {"data=YW!j"});
    EXPECT_EQ(broken["status"], 200);
    EXPECT_EQ(broken["data"], "");
    EXPECT_EQ(broken["text"], "");
}

// The response code as the unblock scheme defines it, computed here.
std::string expected_response_code(const temp_dir& dir, const std::string& so_pin,
                                   const std::string& challenge, const std::string& user_pin) {
    // Builds S by padding the SO PIN with zeros to 16 bytes. The -r output starts with the hex
    // digest, and its first 32 hex digits are the 16-byte key K.
    std::string s = so_pin;
    s.resize(16, '\0');
    test::write_file(dir / "s", s);
    const std::string sha1 = run_ok("openssl dgst -sha1 -r " + shell_quote((dir / "s").string()));
    const std::string key_hex = sha1.substr(0, 32);

    std::string b1;
    // Writes the length as a low byte followed by a zero high byte. This matches the route's
    // 16-bit little-endian length only because every user PIN here is shorter than 256 bytes.
    b1.push_back(static_cast<char>(user_pin.size()));
    b1.push_back('\0');
    b1 += user_pin;
    b1.push_back('\x80');
    b1.resize(16, '\0');

    // Turns hex pairs into C and stops at 16 bytes. A lone last digit becomes the high half, so
    // the challenge "1" gives 0x10 followed by 15 zeros.
    std::string c(16, '\0');
    for (size_t i = 0; i < challenge.size() && i / 2 < 16; i += 2) {
        std::string pair = challenge.substr(i, 2);
        if (pair.size() == 1) pair += "0";
        c[i / 2] = static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    std::string b2 = user_pin;
    b2.push_back('\x80');
    b2.resize(16, '\0');
    for (size_t i = 0; i < 16; ++i) b2[i] = static_cast<char>(b2[i] ^ c[i]);

    // Each block is exactly 16 bytes, so -nopad encrypts one SM4 block; od and tr turn the
    // ciphertext into lower-case hex without separators.
    auto sm4 = [&](const std::string& block) {
        test::write_file(dir / "block", block);
        return trim(run_ok("openssl enc -sm4-ecb -nopad -K " + key_hex + " -in " +
                           shell_quote((dir / "block").string()) +
                           " | od -An -v -tx1 | tr -d ' \\n'"));
    };
    // All 32 hex digits of E1 plus the first 8 of E2 give 40 digits; upper-casing them matches the
    // route's hex.
    std::string code = sm4(b1) + sm4(b2).substr(0, 8);
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return code;
}

// The rows cover a full 32-digit challenge, short PINs, a 30-digit challenge that leaves C's last
// byte zero, and a single odd digit.
TEST_F(UtilRoutes, GenRspCodeMatchesTheSchemeComputedHere) {
    temp_dir dir;
    struct row {
        const char* so_pin;
        const char* challenge;
        const char* user_pin;
    } rows[] = {
        {"12345678", "0123456789ABCDEF0123456789ABCDEF", "87654321"},
        {"a", "ff", "b"},
        {"admin_1234", "0123456789abcdef0123456789abcd",
         "user_56789"},  // 30 digits: one zero byte after
        {"SO", "1", "123456"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.challenge);
        auto reply = post_json("/util/genrspcode", {std::string("sopin=") + r.so_pin,
                                                    std::string("challenge=") + r.challenge,
                                                    std::string("userpin=") + r.user_pin});
        ASSERT_EQ(reply["status"], 200);
        const std::string code(reply["data"].as_string());
        EXPECT_EQ(code.size(), 40u);
        EXPECT_EQ(code, expected_response_code(dir, r.so_pin, r.challenge, r.user_pin));
    }
    // The same inputs must give the same reply twice, because the code depends only on its inputs.
    const std::vector<std::string> same = {"sopin=12345678", "challenge=00FF", "userpin=1111"};
    EXPECT_EQ(post("/util/genrspcode", same), post("/util/genrspcode", same));

    // The parameters are checked in order, so the first missing one, sopin, is the one named.
    EXPECT_EQ(post("/util/genrspcode", {"challenge=00", "userpin=1"}),
              R"({"status": 400, "message":"Missing Parameter:[sopin]!"})");
    // The reply names the position of the first non-hex character in the challenge, here 2.
    EXPECT_EQ(post("/util/genrspcode", {"sopin=1", "challenge=0G", "userpin=1"}),
              R"({"status": 400, "message":"Parameter:[challenge] bad format at position [2]!"})");
    // An 11-character user PIN goes past the rule's maximum of 10, so the rule rejects it before
    // the route computes anything.
    EXPECT_EQ(post("/util/genrspcode", {"sopin=1", "challenge=00", "userpin=12345678901"}),
              R"({"status": 400, "message":"Parameter:[userpin] exceeds MAX length [10]!"})");
}

// "%Y-%m-%d %H:%M:%S" of openssl's "notBefore=Dec 15 19:00:00 2026 GMT".
std::string openssl_time(const std::string& line) {
    // Parses the text after the first "=", i.e. openssl's month-name date, into the route's
    // numeric layout; a failed parse is recorded but the zeroed tm is still formatted.
    const std::string value = trim(line.substr(line.find('=') + 1));
    struct tm tm {};
    EXPECT_NE(strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << value;
    char out[32];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

// Each row makes a self-signed certificate and compares every reply field with what openssl x509
// prints for the same file.
TEST_F(UtilRoutes, GetCertInfoMatchesOpenssl) {
    temp_dir dir;
    struct row {
        const char* name;
        test::test_key key;
        const char* subject;
        const char* sig_alg;
    } rows[] = {
        {"RSA", test::test_key::rsa2048, "/C=CN/O=Velmora Test/CN=张三", "1.2.840.113549.1.1.11"},
        {"SM2", test::test_key::sm2, "/C=CN/O=Org+OU=Unit/CN=Li\\, Si", "1.2.156.10197.1.501"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::test_cert_options options;
        options.key = r.key;
        options.subject = r.subject;
        // The serial starts with a zero byte, and the reply's serialNumber must read exactly as
        // openssl's -serial line.
        options.serial = "0x00C0FFEE01";
        test::test_cert cert = test::make_test_cert(dir, r.name, options);
        const std::string pem = shell_quote(cert.cert_pem.string());
        // RFC2253 order with -esc_msb leaves UTF-8 names such as 张三 unescaped, so the subject can
        // be compared as text after the "subject=" prefix.
        const std::string subject =
            trim(run_ok("openssl x509 -in " + pem + " -noout -subject -nameopt RFC2253,-esc_msb"));
        const std::string serial = trim(run_ok("openssl x509 -in " + pem + " -noout -serial"));
        // The expected pubKey is the DER public key from openssl pkey, base64-encoded on a single
        // line by -A.
        const std::string pubkey = trim(run_ok("openssl x509 -in " + pem +
                                               " -noout -pubkey | openssl pkey -pubin "
                                               "-outform DER | openssl base64 -A"));
        const std::string not_before = run_ok("openssl x509 -in " + pem + " -noout -startdate");
        const std::string not_after = run_ok("openssl x509 -in " + pem + " -noout -enddate");

        const std::string b64(base64_encode(std::string(cert.der.begin(), cert.der.end())));
        auto reply = post_json("/util/getcertinfo", {"cert=" + b64});
        ASSERT_EQ(reply["status"], 200) << boost::json::serialize(reply);
        EXPECT_EQ(reply["message"], "success");
        EXPECT_EQ(reply["version"], "V3");
        EXPECT_EQ("serial=" + std::string(reply["serialNumber"].as_string()), serial);
        EXPECT_EQ(reply["sigAlg"], r.sig_alg);
        EXPECT_EQ("subject=" + std::string(reply["subjectDN"].as_string()), subject);
        // Because the certificate is self-signed, issuerDN must equal subjectDN.
        EXPECT_EQ(reply["issuerDN"], reply["subjectDN"]) << "self-signed";
        EXPECT_EQ(str(reply["notBefore"]), openssl_time(not_before));
        EXPECT_EQ(str(reply["notAfter"]), openssl_time(not_after));
        EXPECT_EQ(str(reply["pubKey"]), pubkey);

        // The same base64 with line breaks is accepted by the rule and the decoder.
        std::string wrapped;
        // Breaks the base64 every 64 characters with CRLF; the wrapped form must give the same
        // serial.
        for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
        auto again = post_json("/util/getcertinfo", {"cert=" + wrapped});
        EXPECT_EQ(again["serialNumber"], reply["serialNumber"]);

        // Looks at the raw reply text, because member order only shows there.
        const std::string text = post("/util/getcertinfo", {"cert=" + b64});
        EXPECT_LT(text.find("\"status\""), text.find("\"message\""));
        EXPECT_LT(text.find("\"notAfter\""), text.find("\"pubKey\""))
            << "members in the route's order";
    }
}

// Text that is valid base64 but does not parse as a certificate gets the 500 reply, while "AAAA"
// is refused by the parameter rule with a 400.
TEST_F(UtilRoutes, GetCertInfoRefusesWhatIsNoCertificate) {
    EXPECT_EQ(post("/util/getcertinfo", {"cert=MIIBbm90IGEgY2VydGlmaWNhdGU="}),
              R"({"status": 500, "message":"d2i_X509() failed!!!"})");
    // The 500 reply also closes the connection, so a second request cannot reuse it.
    EXPECT_FALSE(connection_kept("/util/getcertinfo", "cert=MIIBbm90IGEgY2VydGlmaWNhdGU="))
        << "the failure closes the connection";
    EXPECT_EQ(post("/util/getcertinfo", {"cert=AAAA"}),
              R"({"status": 400, "message":"Parameter:[cert] bad format at position [1]!"})");
}

}  // namespace
}  // namespace velmora
