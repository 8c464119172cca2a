// The /crypto routes over HTTPS with curl against a running velmora_host: a user with
// an RSA certificate and key in the store "MY" (imported by certstore from a PKCS#12
// file of openssl), an SM2 certificate on a software USB key, and certificate files
// (a PKCS#12 and an SM2 key file). Replies are compared as exact bytes where they are
// deterministic (RSA PKCS#1 signatures are computed by openssl dgst); signatures and
// envelopes the routes make are checked by openssl, and openssl's by the routes.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/cert_files.h"
#include "core/codecs.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "testsupport/browser_page.h"
#include "testsupport/running_service.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_envelopes.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_pem.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_ok;
using test::shell_quote;
using test::temp_dir;
using test::test_cert;
using test::test_key;

// Quotes a path through shell_quote, so that the command lines given to run_ok and run_command
// keep each path as one argument, even when it holds spaces.
std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

// The module name must agree in three places: the environment variable that names the soft key
// folder, make_soft_device and run_softkey.
constexpr char k_module[] = "CFCA_UKEY_GMAPI";
// This name is listed through /crypto/setsm2csplist. It is also the expected CSPName of the USB
// key's certificate in the enumcertificate reply.
constexpr char k_csp[] = "CFCA FOR UKEY CSP v1.1.0";
// The expected CSPName of the store's RSA certificate in the enumcertificate reply.
constexpr char k_soft_csp[] = "Microsoft Enhanced Cryptographic Provider v1.0";
// Replies are compared byte for byte, so the space after the comma matters here; the sourcedata
// replies elsewhere have none.
constexpr char k_ok[] = R"({"status":200, "message":"操作成功完成。"})";

// The text is inserted as is, with no JSON escaping, so only texts without quotes or backslashes
// can be expected this way. For "x" it gives {"status":500, "message":"x"}.
std::string error(const std::string& text) {
    return R"({"status":500, "message":")" + text + "\"}";
}
// Unlike error, this format has a space after "status":. For "csplist" it gives {"status": 400,
// "message":"Missing Parameter:[csplist]!"}. The cases show that an empty value such as
// certpassword= is answered the same way as an absent one.
std::string missing(const std::string& name) {
    return R"({"status": 400, "message":"Missing Parameter:[)" + name + "]!\"}";
}
// Positions count from 1. A value refused as a whole gives 1, and a zero byte gives its offset
// plus one: "a\0b" gives 2, and a path of n bytes followed by a zero byte gives n + 1.
std::string bad_format(const std::string& name, int position) {
    return R"({"status": 400, "message":"Parameter:[)" + name + "] bad format at position [" +
           std::to_string(position) + "]!\"}";
}

// The user and the files every test of this program uses, and the service.
class CryptoRoutes : public ::testing::Test {
  protected:
    // Runs once before the suite, and its order matters. The folders and every environment value
    // must exist before the service starts, since they reach it only at start. The store import
    // and the soft key writes come after the start, so the tests rely on the service finding them
    // when a request comes.
    static void SetUpTestSuite() {
        // Stops the setup when gm_init reports failure, before any folder or service exists.
        ASSERT_TRUE(gmext::gm_init());
        dir_ = new temp_dir;
        std::filesystem::create_directories(*dir_ / "home");
        std::filesystem::create_directories(*dir_ / "softkey");
        test::service_options o;
        o.env["VELMORA_HOME"] = (*dir_ / "home").string();
        // The variable name is built from k_module, so the service looks for this module's soft
        // devices in the folder the test writes to.
        o.env[std::string("VELMORA_SOFTKEY_DIR_") + k_module] = (*dir_ / "softkey").string();
        // The PIN dialog of the USB key, answered with Erin's user PIN.
        o.env["VELMORA_PINENTRY"] = test::write_pinentry(*dir_ / "pinentry", "87654321");
        // The key's fault table, empty until a test writes it.
        o.env["VELMORA_SOFTKEY_FAULTS"] = (*dir_ / "faults").string();
        // Started only after o is complete, because the env map is how the test folders reach the
        // service.
        service_ = new test::running_service(o);
        ASSERT_TRUE(service_->running());

        test::test_cert_options a;
        a.subject = "/O=Velmora/CN=Alice";
        // The serial 0x0A1B comes back as "0A1B" from getcertinfo and enumcertificate.
        a.serial = "0x0A1B";
        // subjectKeyIdentifier=hash gives the certificate the key ID by which openssl -keyid
        // envelopes name their recipient, and which subject_key_id compares in the two-recipient
        // test. keyEncipherment lets the key take RSA envelopes.
        a.extensions =
            "subjectKeyIdentifier=hash\nkeyUsage=critical,digitalSignature,keyEncipherment";
        alice_ = new test_cert(test::make_test_cert(*dir_, "alice", a));
        // The PKCS#12 password pfx-pass is the certpassword that every bysoftcert request on
        // alice.p12 sends.
        run_ok("openssl pkcs12 -export -in " + q(alice_->cert_pem) + " -inkey " +
               q(alice_->key_pem) + " -passout pass:pfx-pass -out " + q(*dir_ / "alice.p12"));
        // printf feeds the password on standard input, which --password-file - reads. VELMORA_HOME
        // points at the same home the service was given, so the import lands in the store the
        // service reads.
        run_ok("printf 'pfx-pass\\n' | VELMORA_HOME=" + q(*dir_ / "home") + " " +
               q(test::bin_dir() / "certstore") + " import-pfx " + q(*dir_ / "alice.p12") +
               " --password-file -");

        test::test_cert_options e;
        e.key = test_key::sm2;
        e.subject = "/CN=Erin";
        // The serial 0x0E comes back as "0E" in the enumcertificate list.
        e.serial = "0x0E";
        erin_ = new test_cert(test::make_test_cert(*dir_, "erin", e));
        // The user PIN here must be the one the pinentry script answers, or every signature and
        // envelope opening through the USB key fails its login.
        test::make_soft_device(*dir_ / "softkey", k_module,
                               {.serial = "SN0001",
                                .auth_key_hex = "0011223344556677",
                                .admin_pin = "12345678",
                                .user_pin = "87654321"});
        // The private key goes in first, then its certificate. Both form the signing pair of
        // container C1 of application APP on device DEV1.
        softkey("import-key DEV1 APP C1 sign " + q(erin_->key_pem));
        softkey("import-cert DEV1 APP C1 sign " + q(erin_->cert_pem));

        test::test_cert_options s;
        s.key = test_key::sm2;
        s.subject = "/CN=Sam";
        sam_ = new test_cert(test::make_test_cert(*dir_, "sam", s));
        // Converts the key to unencrypted DER PKCS#8, the form that make_pfx takes as key bytes.
        run_ok("openssl pkcs8 -topk8 -nocrypt -in " + q(sam_->key_pem) + " -outform DER -out " +
               q(*dir_ / "sam.p8"));
        const test::bytes key = test::read_binary(*dir_ / "sam.p8");
        std::string file;
        // make_pfx seals the key and certificate under sm2-pass. The base64 of the result is the
        // sam.sm2 file that SM2 bysoftcert requests name, together with certpassword=sm2-pass.
        ASSERT_EQ(make_pfx("sm2-pass", gmext::byte_view(key.data(), key.size()), der(*sam_), file),
                  RESULT_OK);
        test::write_file(*dir_ / "sam.sm2", base64_encode(file));
    }
    // The service is deleted before the certificates and the folder, so it stops before the files
    // it reads go away.
    static void TearDownTestSuite() {
        delete service_;
        delete alice_;
        delete erin_;
        delete sam_;
        delete dir_;
    }
    // Runs the soft key tool against the same folder and module the service was given.
    static void softkey(const std::string& args) {
        test::run_softkey(*dir_ / "softkey", k_module, args);
    }
    // The certificate's DER bytes as a std::string, the form that base64_encode and make_pfx take.
    static std::string der(const test_cert& c) { return std::string(c.der.begin(), c.der.end()); }
    // The value of every cert= field.
    static std::string b64(const test_cert& c) { return base64_encode(der(c)); }
    static std::string path(const std::string& name) { return (*dir_ / name).string(); }

    // POSTs the form fields ("name=value", URL-encoded by curl) and answers the body.
    static std::string post(const std::string& route, const std::vector<std::string>& fields) {
        // Every test shares this one service. State that a route keeps, such as the current
        // certificate or the provider list, therefore carries from case to case and from test to
        // test.
        return service_->post(route, fields);
    }
    // The value of a string member of a reply ("" when it has none).
    static std::string member(const std::string& reply, const std::string& name) {
        // The error_code overload is used, so a reply that is not JSON sets ec instead of
        // throwing.
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(reply, ec);
        // A reply that is not JSON, not an object, or lacks the string member gives "". An error
        // reply asked for "signature" therefore yields an empty string, which later checks catch.
        if (ec || !v.is_object() || !v.as_object().contains(name) ||
            !v.as_object().at(name).is_string())
            return {};
        return std::string(v.as_object().at(name).as_string());
    }
    // A file in the test folder holding `content`.
    static std::string file_with(const std::string& name, const std::string& content) {
        // Overwrites any earlier file of that name and returns the full path, which is the value
        // the form fields carry.
        test::write_binary(*dir_ / name, test::to_bytes(content));
        return path(name);
    }

    // Raw pointers created in SetUpTestSuite and deleted in TearDownTestSuite, shared by every
    // test of the suite.
    static temp_dir* dir_;
    static test::running_service* service_;
    static test_cert *alice_, *erin_, *sam_;
};
temp_dir* CryptoRoutes::dir_ = nullptr;
test::running_service* CryptoRoutes::service_ = nullptr;
// These have static storage, so they stay null until SetUpTestSuite sets them.
test_cert *CryptoRoutes::alice_, *CryptoRoutes::erin_, *CryptoRoutes::sam_;

// The signing route of the browser page: the current certificate's key in the store
// ("bysoftcert" would take the same key from its PKCS#12 file).
const char* signing_route_suffix() { return ""; }

// One request and the exact reply bytes it must get; name only labels failures.
struct reply_case {
    const char* name;
    const char* route;
    std::vector<std::string> fields;
    std::string expected;
};

// Posts the cases one after another, in the given order. A later case may depend on the current
// certificate that an earlier one set or cleared.
void expect_replies(
    const std::vector<reply_case>& cases,
    const std::function<std::string(const std::string&, const std::vector<std::string>&)>& post) {
    for (const reply_case& c : cases) {
        // Labels every failure inside the loop with the route and case name, since all cases share
        // one EXPECT_EQ line.
        SCOPED_TRACE(std::string(c.route) + ": " + c.name);
        EXPECT_EQ(post(c.route, c.fields), c.expected);
    }
}

// Provider list, enumeration, selection and getcertinfo, run against both the store certificate
// and the USB key certificate.
TEST_F(CryptoRoutes, CertificateListRoutes) {
    const std::string alice_dn = "CN=Alice,O=Velmora";
    // The cases depend on their order. "select by subject" makes Alice current for the getcertinfo
    // cases after it. A selection with no subject that nobody answers leaves no certificate
    // current, so the last getcertinfo is refused. The csplist value holds an empty entry and an
    // unknown name and is still accepted. An info type the route does not know gets an empty
    // InfoContent, not an error.
    expect_replies(
        {
            {"missing list", "/crypto/setsm2csplist", {}, missing("csplist")},
            {"module list",
             "/crypto/setsm2csplist",
             {std::string("csplist=|unknown|") + k_csp},
             k_ok},
            {"nothing matches",
             "/crypto/enumcertificate",
             {"subjectdn=Nobody"},
             error("证书库中没有可用的证书")},
            {"select by subject",
             "/crypto/selectcertificate",
             {"subjectdn=Alice"},
             R"({"status":200, "subjectDN":")" + alice_dn + "\"}"},
            {"missing info type", "/crypto/getcertinfo", {}, missing("infotype")},
            {"field of the current",
             "/crypto/getcertinfo",
             {"infotype=SubjectCN"},
             R"({"status":200, "InfoContent":"CN=Alice"})"},
            {"serial",
             "/crypto/getcertinfo",
             {"infotype=serialnumber"},
             R"({"status":200, "InfoContent":"0A1B"})"},
            {"unknown info type",
             "/crypto/getcertinfo",
             {"infotype=subject"},
             R"({"status":200, "InfoContent":""})"},
            {"by subject for encryption",
             "/crypto/getcertinfo",
             {"infotype=certtype", "sign=0", "subjectdn=CN=Erin"},
             R"({"status":200, "InfoContent":"RSA"})"},
            {"several match, nobody chooses",
             "/crypto/selectcertificate",
             {},
             error("用户取消选择证书")},
            {"none current after a cancel",
             "/crypto/getcertinfo",
             {"infotype=subjectdn"},
             error("证书没有准备好")},
        },
        post);

    // The provider list set above includes k_csp, so the signing list holds exactly two
    // certificates: the store's RSA certificate first, then the USB key's SM2 certificate.
    const std::string list = post("/crypto/enumcertificate", {"sign=1"});
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(list, ec);
    ASSERT_FALSE(ec) << list;
    const auto& certs = v.at("certs").as_array();
    ASSERT_EQ(certs.size(), 2u) << list;
    EXPECT_EQ(certs[0].at("CSPName"), k_soft_csp);
    EXPECT_EQ(certs[0].at("subjectDN"), alice_dn.c_str());
    EXPECT_EQ(certs[1].at("CSPName"), k_csp);
    EXPECT_EQ(certs[1].at("certType"), "SM2");
    EXPECT_EQ(certs[1].at("serialNumber"), "0E");
    // notBefore depends on when the certificate was made, so only the bytes up to it are compared.
    // This prefix fixes the members' order, spelling and spacing; notAfter is only checked to be
    // present.
    const std::string head = R"({"status":200,"message":"success","certs":[{"CSPName":")" +
                             std::string(k_soft_csp) +
                             R"(","certType":"RSA","serialNumber":"0A1B","subjectDN":")" +
                             alice_dn + R"(","issuerDN":")" + alice_dn + R"(","notBefore":")";
    EXPECT_EQ(list.substr(0, head.size()), head) << "members in order";
    EXPECT_NE(list.find(R"(","notAfter":")"), std::string::npos);
}

// RSA PKCS#1 v1.5 is deterministic: openssl dgst makes the exact expected signature.
std::string openssl_rsa_signature(const test_cert& c, const std::string& data,
                                  const std::string& digest) {
    // Each call works in its own temp_dir, so repeated calls share no files.
    temp_dir d;
    test::write_binary(d / "data", test::to_bytes(data));
    // openssl dgst -sign with an RSA key makes a PKCS#1 v1.5 signature. That scheme has no random
    // part, so the base64 of these bytes is exactly what a route must answer for the same key,
    // data and digest.
    run_ok("openssl dgst -" + digest + " -sign " + q(c.key_pem) + " -out " + q(d / "sig") + " " +
           q(d / "data"));
    return base64_encode(test::read_file(d / "sig"));
}

// openssl verdicts on the signatures the routes made.
bool openssl_sm2_verifies(const test_cert& c, const std::string& data,
                          const std::string& signature_b64) {
    // Gives openssl's verdict on an SM2 signature that a route made.
    temp_dir d;
    test::write_binary(d / "data", test::to_bytes(data));
    test::write_binary(d / "sig", test::to_bytes(base64_decode(signature_b64)));
    // openssl verifies against a bare public key, so the key is taken out of the certificate
    // first.
    run_ok("openssl x509 -in " + q(c.cert_pem) + " -pubkey -noout -out " + q(d / "pub"));
    std::string out;
    // The distid option sets the signer identity that enters the SM3 digest; a signature made with
    // another identity fails here.
    test::run_command("openssl dgst -sm3 -verify " + q(d / "pub") +
                          " -sigopt distid:1234567812345678 -signature " + q(d / "sig") + " " +
                          q(d / "data"),
                      out, true);
    // The verdict is read from openssl's output rather than from run_ok.
    return out.find("Verified OK") != std::string::npos;
}
std::string openssl_p7_content(const std::string& p7_b64,
                               const std::string& detached_content = "") {
    temp_dir d;
    test::write_binary(d / "p7", test::to_bytes(base64_decode(p7_b64)));
    std::string content;
    // An empty detached_content means an attached signature, so this helper cannot check a
    // detached signature of empty content.
    if (!detached_content.empty()) {
        test::write_binary(d / "content", test::to_bytes(detached_content));
        content = " -content " + q(d / "content");
    }
    // -noverify skips the certificate chain check, since the test certificates are self-signed.
    // Only the signature is judged, and the content written to out is what was signed.
    run_ok("openssl cms -verify -noverify -binary -inform DER -in " + q(d / "p7") + content +
           " -out " + q(d / "out"));
    return test::read_file(d / "out");
}

TEST_F(CryptoRoutes, SigningWithCertificateFiles) {
    // alice.p12 and sam.sm2 were written by SetUpTestSuite.
    const std::string pfx = path("alice.p12");
    const std::string sm2 = path("sam.sm2");
    const std::string hello_file = file_with("hello.txt", "hello file");
    const std::string empty_file = file_with("empty.txt", "");
    // Builds the three certificate-file fields that every bysoftcert route here takes.
    const auto soft = [&](const std::string& file, const std::string& pw, const std::string& type) {
        return std::vector<std::string>{"certfilename=" + file, "certpassword=" + pw,
                                        "certtype=" + type};
    };
    // Takes v by value, so each call appends to its own copy.
    const auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const std::string sig = R"({"status":200, "signature":")";
    // The certtype values "rsa" and "sm2" show that the type is matched without regard to case. An
    // empty password is answered as a missing one. A wrong password gets different texts for a
    // PKCS#12 file and for an SM2 file.
    expect_replies(
        {
            {"RSA PKCS#1", "/crypto/signdatap1bysoftcert",
             with(soft(pfx, "pfx-pass", "RSA"), {"sourcedata=hello", "hashalg=SGD_SHA256"}),
             sig + openssl_rsa_signature(*alice_, "hello", "sha256") + "\"}"},
            {"RSA PKCS#1 of a file", "/crypto/signfilep1bysoftcert",
             with(soft(pfx, "pfx-pass", "rsa"), {"sourcefile=" + hello_file, "hashalg=SGD_SHA1"}),
             sig + openssl_rsa_signature(*alice_, "hello file", "sha1") + "\"}"},
            {"empty password", "/crypto/signdatap1bysoftcert",
             with(soft(pfx, "", "RSA"), {"sourcedata=x", "hashalg=SGD_SHA256"}),
             missing("certpassword")},
            {"no certificate type",
             "/crypto/signdatap7bysoftcert",
             {"certfilename=" + pfx, "certpassword=x", "sourcedata=x", "hashalg=SGD_SHA256"},
             missing("certtype")},
            {"unknown type", "/crypto/signdatap1bysoftcert",
             with(soft(pfx, "pfx-pass", "ecc"), {"sourcedata=x", "hashalg=SGD_SHA256"}),
             bad_format("certtype", 1)},
            {"unknown hash", "/crypto/signdatap1bysoftcert",
             with(soft(pfx, "pfx-pass", "RSA"), {"sourcedata=x", "hashalg=MD5"}),
             bad_format("hashalg", 1)},
            {"wrong password", "/crypto/signdatap1bysoftcert",
             with(soft(pfx, "wrong", "RSA"), {"sourcedata=x", "hashalg=SGD_SHA256"}),
             error("指定的网络密码错误。")},
            {"wrong SM2 file password", "/crypto/signdatap7bysoftcert",
             with(soft(sm2, "wrong", "SM2"), {"sourcedata=x", "hashalg=SGD_SM3"}),
             error("解密SM2文件证书失败")},
            {"missing file", "/crypto/signdatap1bysoftcert",
             with(soft(path("none.p12"), "x", "RSA"), {"sourcedata=x", "hashalg=SGD_SHA256"}),
             error("系统找不到指定的文件。")},
            {"empty source file", "/crypto/signfilep7bysoftcert",
             with(soft(pfx, "pfx-pass", "RSA"), {"sourcefile=" + empty_file, "hashalg=SGD_SHA256"}),
             error("文件为空")},
        },
        post);

    // hashalg names SGD_SHA256 for the SM2 file, yet openssl verifies the result with SM3 below.
    // For SM2, the raw signature's digest is therefore SM3 whatever hashalg names.
    const std::string sm2_p1 =
        member(post("/crypto/signdatap1bysoftcert",
                    with(soft(sm2, "sm2-pass", "sm2"), {"sourcedata=hello", "hashalg=SGD_SHA256"})),
               "signature");
    EXPECT_TRUE(openssl_sm2_verifies(*sam_, "hello", sm2_p1)) << "SM3 with the default identity";

    // With no attach field, the data route makes an attached signature, and openssl gets the
    // content out of it alone.
    const std::string attached = member(
        post("/crypto/signdatap7bysoftcert",
             with(soft(pfx, "pfx-pass", "RSA"), {"sourcedata=p7 data", "hashalg=SGD_SHA256"})),
        "signature");
    EXPECT_EQ(openssl_p7_content(attached), "p7 data");
    // attach=0 makes the signature detached, so openssl needs the content supplied.
    const std::string detached =
        member(post("/crypto/signdatap7bysoftcert",
                    with(soft(pfx, "pfx-pass", "RSA"),
                         {"sourcedata=p7 data", "hashalg=SGD_SHA256", "attach=0"})),
               "signature");
    EXPECT_EQ(openssl_p7_content(detached, "p7 data"), "p7 data");
    // The file route gets no attach field and still answers a detached signature, which is checked
    // with the content supplied.
    const std::string file_p7 = member(
        post(
            "/crypto/signfilep7bysoftcert",
            with(soft(pfx, "pfx-pass", "RSA"), {"sourcefile=" + hello_file, "hashalg=SGD_SHA256"})),
        "signature");
    EXPECT_EQ(openssl_p7_content(file_p7, "hello file"), "hello file")
        << "file signatures are detached";
    const std::string sm2_p7 =
        member(post("/crypto/signdatap7bysoftcert",
                    with(soft(sm2, "sm2-pass", "SM2"), {"sourcedata=gm data", "hashalg=SGD_SM3"})),
               "signature");
    // Parses the SM2 signedData into text, so that its object identifiers can be searched for.
    const std::string parsed = [&] {
        temp_dir d;
        test::write_binary(d / "p7", test::to_bytes(base64_decode(sm2_p7)));
        return run_ok("openssl asn1parse -inform DER -in " + q(d / "p7"));
    }();
    // The SM2 PKCS#7 must carry both of these object identifiers in openssl's asn1parse output.
    EXPECT_NE(parsed.find(":1.2.156.10197.6.1.4.2.2"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":1.2.156.10197.1.301.1"), std::string::npos) << parsed;
    // The routes verify what they made (the SM2 signer's key decides).
    EXPECT_EQ(post("/crypto/verifydatasignaturep7", {"signature=" + sm2_p7, "sigtype=SM2"}), k_ok);
}

TEST_F(CryptoRoutes, SigningWithTheStoreCertificate) {
    const std::string alice_dn = "CN=Alice,O=Velmora";
    const std::string file = file_with("store-signed.txt", "store file");
    const std::string sig = R"({"status":200, "signature":")";
    // The current certificate carries through these cases. A failed selection leaves none, so the
    // signature after it is refused. Once Alice is selected, signatures use her key, and a
    // subjectdn field picks the certificate for a single request. SM3 through the provider is
    // refused with a hash error, although the certificate-file route accepts SGD_SM3 for RSA in a
    // later test.
    expect_replies(
        {
            {"a failed selection leaves none current",
             "/crypto/selectcertificate",
             {"subjectdn=Nobody"},
             error("证书库中没有可用的证书")},
            {"nothing current",
             "/crypto/signdatap1",
             {"sourcedata=x", "hashalg=SGD_SHA256"},
             error("证书没有准备好")},
            {"select",
             "/crypto/selectcertificate",
             {"subjectdn=Alice"},
             R"({"status":200, "subjectDN":")" + alice_dn + "\"}"},
            {"the current certificate",
             "/crypto/signdatap1",
             {"sourcedata=hello", "hashalg=SGD_SHA256"},
             sig + openssl_rsa_signature(*alice_, "hello", "sha256") + "\"}"},
            {"by subject",
             "/crypto/signdatap1",
             {"sourcedata=hello", "hashalg=SGD_SHA512", "subjectdn=" + alice_dn},
             sig + openssl_rsa_signature(*alice_, "hello", "sha512") + "\"}"},
            {"a file",
             "/crypto/signfilep1",
             {"sourcefile=" + file, "hashalg=SGD_SHA1"},
             sig + openssl_rsa_signature(*alice_, "store file", "sha1") + "\"}"},
            {"SM3 through a provider",
             "/crypto/signdatap1",
             {"sourcedata=x", "hashalg=SGD_SM3"},
             error("无效的散列算法")},
            {"missing hash", "/crypto/signdatap7", {"sourcedata=x"}, missing("hashalg")},
            {"empty file",
             "/crypto/signfilep7",
             {"sourcefile=" + file_with("empty2.txt", ""), "hashalg=SGD_SHA256"},
             error("文件为空")},
        },
        post);
    // Alice is still current after the cases above, so these PKCS#7 signatures use her store key.
    const std::string attached = member(
        post("/crypto/signdatap7", {"sourcedata=p7 store", "hashalg=SGD_SHA256"}), "signature");
    EXPECT_EQ(openssl_p7_content(attached), "p7 store");
    const std::string detached = member(
        post("/crypto/signdatap7", {"sourcedata=p7 store", "hashalg=SGD_SHA256", "attach=0"}),
        "signature");
    EXPECT_EQ(openssl_p7_content(detached, "p7 store"), "p7 store");
    const std::string file_p7 = member(
        post("/crypto/signfilep7", {"sourcefile=" + file, "hashalg=SGD_SHA256"}), "signature");
    EXPECT_EQ(openssl_p7_content(file_p7, "store file"), "store file");
    // The detached file signature verifies against the same file through the file route.
    EXPECT_EQ(post("/crypto/verifyfilesignaturep7",
                   {"signature=" + file_p7, "sigtype=RSA", "sourcefile=" + file}),
              k_ok);
}

// The PIN login of a signature on a full disk: the key refuses the PIN whose count it
// cannot save, and the route answers that code's text, as /skf/verifypin does.
TEST_F(CryptoRoutes, APinLoginOnAFullDiskAnswersTheKeysCode) {
    // Only the USB key's provider is listed, so selecting Erin finds the SM2 certificate there.
    // Erin stays current for later tests that do not select again.
    ASSERT_EQ(post("/crypto/setsm2csplist", {std::string("csplist=") + k_csp}), k_ok);
    ASSERT_EQ(post("/crypto/selectcertificate", {"subjectdn=Erin"}),
              R"({"status":200, "subjectDN":"CN=Erin"})");
    // The key asks for a login once; from then on no state of the key can be written.
    test::write_file(*dir_ / "faults", "SKF_ECCSignData 0x0A00002D 1\nstore.save 0x0A000008 *\n");
    const std::string reply = post("/crypto/signdatap1", {"sourcedata=x", "hashalg=SGD_SM3"});
    // Removed before the check, so that a failing EXPECT_EQ still leaves the soft key working for
    // the tests after it.
    std::filesystem::remove(*dir_ / "faults");
    EXPECT_EQ(reply, error("写文件错误"));
}

TEST_F(CryptoRoutes, VerificationOfOpensslSignatures) {
    const std::string data = "signed by openssl";
    const std::string data_file = file_with("signed.txt", data);
    // openssl's RSA-SHA256 signature over data, the same bytes a route would make.
    const std::string rsa_sig = openssl_rsa_signature(*alice_, data, "sha256");
    // openssl makes the SM2 signature with the same identity that openssl_sm2_verifies uses, so
    // the routes are judged against an outside signer.
    const std::string sm2_sig = [&] {
        temp_dir d;
        test::write_binary(d / "data", test::to_bytes(data));
        run_ok("openssl dgst -sm3 -sign " + q(sam_->key_pem) +
               " -sigopt distid:1234567812345678 -out " + q(d / "sig") + " " + q(d / "data"));
        return base64_encode(test::read_file(d / "sig"));
    }();
    // openssl cms -sign detaches by default, so "-nodetach" gives the attached form and "" the
    // detached one.
    const auto p7 = [&](const std::string& options) {
        temp_dir d;
        test::write_binary(d / "data", test::to_bytes(data));
        run_ok("openssl cms -sign -binary -outform DER " + options + " -in " + q(d / "data") +
               " -signer " + q(alice_->cert_pem) + " -inkey " + q(alice_->key_pem) + " -out " +
               q(d / "p7"));
        return base64_encode(test::read_file(d / "p7"));
    };
    const std::string attached = p7("-nodetach");
    const std::string detached = p7("");
    // Flips the low bit of one signature byte, making a signature that must fail.
    std::string tampered = base64_decode(rsa_sig);
    tampered[10] = static_cast<char>(tampered[10] ^ 1);
    const std::string bad_sig = error("签名无效。");
    // "certificate not MII" is refused by a format check at position 1, while "MIIabc" in a later
    // test passes that check and fails ASN.1 decoding. A detached signature without content is a
    // parameter error. Type SM2 on an RSA-made signedData is a signature type error. A raw
    // signature sent as PKCS#7 is a format error. The file route needs no attach=0: it takes the
    // file as the detached content.
    expect_replies(
        {
            {"RSA",
             "/crypto/verifydatasignaturep1",
             {"signature=" + rsa_sig, "sigtype=RSA", "sourcedata=" + data, "hashalg=SGD_SHA256",
              "cert=" + b64(*alice_)},
             k_ok},
            {"RSA, one changed byte",
             "/crypto/verifydatasignaturep1",
             {"signature=" + base64_encode(tampered), "sigtype=RSA", "sourcedata=" + data,
              "hashalg=SGD_SHA256", "cert=" + b64(*alice_)},
             bad_sig},
            {"RSA, other data",
             "/crypto/verifydatasignaturep1",
             {"signature=" + rsa_sig, "sigtype=RSA", "sourcedata=" + data + "!",
              "hashalg=SGD_SHA256", "cert=" + b64(*alice_)},
             bad_sig},
            {"SM2",
             "/crypto/verifydatasignaturep1",
             {"signature=" + sm2_sig, "sigtype=SM2", "sourcedata=" + data, "hashalg=SGD_SM3",
              "cert=" + b64(*sam_)},
             k_ok},
            {"SM2 of a file",
             "/crypto/verifyfilesignaturep1",
             {"signature=" + sm2_sig, "sigtype=sm2", "sourcefile=" + data_file, "hashalg=SGD_SM3",
              "cert=" + b64(*sam_)},
             k_ok},
            {"certificate not MII",
             "/crypto/verifydatasignaturep1",
             {"signature=" + rsa_sig, "sigtype=RSA", "sourcedata=x", "hashalg=SGD_SHA256",
              "cert=QUJD"},
             bad_format("cert", 1)},
            {"attached PKCS#7",
             "/crypto/verifydatasignaturep7",
             {"signature=" + attached, "sigtype=RSA"},
             k_ok},
            {"detached PKCS#7",
             "/crypto/verifydatasignaturep7",
             {"signature=" + detached, "sigtype=RSA", "attach=0", "sourcedata=" + data},
             k_ok},
            {"detached PKCS#7, other data",
             "/crypto/verifydatasignaturep7",
             {"signature=" + detached, "sigtype=RSA", "attach=0", "sourcedata=other"},
             bad_sig},
            {"detached PKCS#7 of a file",
             "/crypto/verifyfilesignaturep7",
             {"signature=" + detached, "sigtype=RSA", "sourcefile=" + data_file},
             k_ok},
            {"detached without content",
             "/crypto/verifydatasignaturep7",
             {"signature=" + detached, "sigtype=RSA", "attach=0"},
             error("参数错误。")},
            {"SM2 type on a stock signedData",
             "/crypto/verifydatasignaturep7",
             {"signature=" + attached, "sigtype=SM2"},
             error("无效的签名类型")},
            {"not a PKCS#7",
             "/crypto/verifydatasignaturep7",
             {"signature=" + rsa_sig, "sigtype=RSA"},
             error("无效的P7签名格式")},
            {"missing signature type",
             "/crypto/verifydatasignaturep7",
             {"signature=" + attached},
             missing("sigtype")},
            {"missing file",
             "/crypto/verifyfilesignaturep7",
             {"signature=" + detached, "sigtype=RSA", "sourcefile=" + path("none.txt")},
             error("系统找不到指定的文件。")},
        },
        post);
}

// Content of several reading pieces that a data route still takes as a form value.
std::string piecewise_content() {
    // Built the same way on every call: the seed is fixed, so the 60001 bytes repeat exactly.
    std::string content;
    uint32_t x = 12345;
    while (content.size() < 60001) {
        // A linear congruential step on 32-bit unsigned arithmetic, whose wraparound is well
        // defined.
        x = x * 1103515245u + 12345u;
        // Only letters and digits are picked, so curl's URL encoding leaves the value as it is and
        // both routes see the same bytes.
        content.push_back(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(x >> 16) % 62]);
    }
    return content;
}

// A file route reads its file piece by piece as the digest takes it; it answers what
// the data route answers for the same bytes (the signature bytes where they are
// deterministic, the verdicts always), and openssl verifies what it signed.
TEST_F(CryptoRoutes, FileRoutesAnswerAsDataRoutesForTheSameBytes) {
    // Built once, then used both as file content and as the sourcedata value.
    const std::string content = piecewise_content();
    const std::string file = file_with("pieces.txt", content);
    const std::vector<std::string> pfx = {"certfilename=" + path("alice.p12"),
                                          "certpassword=pfx-pass", "certtype=RSA"};
    const std::vector<std::string> sm2 = {"certfilename=" + path("sam.sm2"),
                                          "certpassword=sm2-pass", "certtype=SM2"};
    const auto with = [](std::vector<std::string> v, const std::vector<std::string>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // The two lambdas send the same fields and differ only in how the bytes arrive.
    const auto by_file = [&](const char* route, const std::vector<std::string>& fields) {
        return post(route, with(fields, {"sourcefile=" + file}));
    };
    const auto by_data = [&](const char* route, const std::vector<std::string>& fields) {
        return post(route, with(fields, {"sourcedata=" + content}));
    };
    // The store cases sign with the current certificate, so Alice is selected first.
    ASSERT_EQ(post("/crypto/selectcertificate", {"subjectdn=Alice"}),
              R"({"status":200, "subjectDN":"CN=Alice,O=Velmora"})");

    struct signing_case {
        const char* name;
        const char* file_route;
        const char* data_route;
        std::vector<std::string> fields;
        // data_only holds the fields that only the data route needs. attach=0 makes the data
        // route's PKCS#7 detached, as the file route's always is, so that the two replies can be
        // byte-equal.
        std::vector<std::string> data_only;
    };
    // The indices into signatures follow this order: 0 raw SHA-256 from the file, 1 raw SM3 with
    // RSA, 2 PKCS#7 SHA-1 from the file, 3 raw SHA-512 from the store, 4 PKCS#7 SHA-256 from the
    // store.
    const std::vector<signing_case> deterministic = {
        {"raw, certificate file",
         "/crypto/signfilep1bysoftcert",
         "/crypto/signdatap1bysoftcert",
         with(pfx, {"hashalg=SGD_SHA256"}),
         {}},
        {"raw, certificate file, RSA with SM3",
         "/crypto/signfilep1bysoftcert",
         "/crypto/signdatap1bysoftcert",
         with(pfx, {"hashalg=SGD_SM3"}),
         {}},
        {"PKCS#7, certificate file",
         "/crypto/signfilep7bysoftcert",
         "/crypto/signdatap7bysoftcert",
         with(pfx, {"hashalg=SGD_SHA1"}),
         {"attach=0"}},
        {"raw, store", "/crypto/signfilep1", "/crypto/signdatap1", {"hashalg=SGD_SHA512"}, {}},
        {"PKCS#7, store",
         "/crypto/signfilep7",
         "/crypto/signdatap7",
         {"hashalg=SGD_SHA256"},
         {"attach=0"}},
    };
    std::vector<std::string> signatures;
    for (const signing_case& c : deterministic) {
        SCOPED_TRACE(c.name);
        const std::string from_file = by_file(c.file_route, c.fields);
        // Whole replies are compared, so the PKCS#7 cases also require both routes to make the
        // same bytes.
        EXPECT_EQ(from_file, by_data(c.data_route, with(c.fields, c.data_only)));
        signatures.push_back(member(from_file, "signature"));
        EXPECT_FALSE(signatures.back().empty()) << from_file;
    }
    // Only the raw RSA signatures are compared with openssl's bytes; the PKCS#7 ones are checked
    // through openssl's verification of the content.
    EXPECT_EQ(signatures[0], openssl_rsa_signature(*alice_, content, "sha256"));
    EXPECT_EQ(signatures[3], openssl_rsa_signature(*alice_, content, "sha512"));
    EXPECT_EQ(openssl_p7_content(signatures[2], content), content);
    EXPECT_EQ(openssl_p7_content(signatures[4], content), content);

    // SM2 signatures differ on every call: openssl and the routes judge them.
    const std::string sm2_p1 = member(
        by_file("/crypto/signfilep1bysoftcert", with(sm2, {"hashalg=SGD_SM3"})), "signature");
    EXPECT_TRUE(openssl_sm2_verifies(*sam_, content, sm2_p1));
    const std::string sm2_p7 = member(
        by_file("/crypto/signfilep7bysoftcert", with(sm2, {"hashalg=SGD_SM3"})), "signature");

    // A one-bit change to signatures[0], which both routes must refuse.
    std::string tampered = base64_decode(signatures[0]);
    tampered[5] = static_cast<char>(tampered[5] ^ 1);
    // A detached signature over the content plus "!", so it covers other bytes than the file
    // holds.
    const std::string other_p7 =
        member(post("/crypto/signdatap7bysoftcert",
                    with(pfx, {"hashalg=SGD_SHA1", "attach=0", "sourcedata=" + content + "!"})),
               "signature");
    const std::string bad_sig = error("签名无效。");
    struct verdict_case {
        const char* name;
        const char* file_route;
        const char* data_route;
        std::vector<std::string> fields;
        std::vector<std::string> data_only;
        std::string expected;
    };
    // Each verdict is asked of the file route and then of the data route. The PKCS#7 data cases
    // add attach=0, so the content field serves as the detached content. "raw RSA, other digest"
    // sends SHA-1 for a SHA-256 signature and must be refused.
    const std::vector<verdict_case> verdicts = {
        {"raw RSA",
         "/crypto/verifyfilesignaturep1",
         "/crypto/verifydatasignaturep1",
         {"signature=" + signatures[0], "sigtype=RSA", "hashalg=SGD_SHA256",
          "cert=" + b64(*alice_)},
         {},
         k_ok},
        {"raw RSA, one changed byte",
         "/crypto/verifyfilesignaturep1",
         "/crypto/verifydatasignaturep1",
         {"signature=" + base64_encode(tampered), "sigtype=RSA", "hashalg=SGD_SHA256",
          "cert=" + b64(*alice_)},
         {},
         bad_sig},
        {"raw RSA, other digest",
         "/crypto/verifyfilesignaturep1",
         "/crypto/verifydatasignaturep1",
         {"signature=" + signatures[0], "sigtype=RSA", "hashalg=SGD_SHA1", "cert=" + b64(*alice_)},
         {},
         bad_sig},
        {"raw SM2",
         "/crypto/verifyfilesignaturep1",
         "/crypto/verifydatasignaturep1",
         {"signature=" + sm2_p1, "sigtype=SM2", "hashalg=SGD_SM3", "cert=" + b64(*sam_)},
         {},
         k_ok},
        {"PKCS#7 RSA",
         "/crypto/verifyfilesignaturep7",
         "/crypto/verifydatasignaturep7",
         {"signature=" + signatures[2], "sigtype=RSA"},
         {"attach=0"},
         k_ok},
        {"PKCS#7 SM2",
         "/crypto/verifyfilesignaturep7",
         "/crypto/verifydatasignaturep7",
         {"signature=" + sm2_p7, "sigtype=SM2"},
         {"attach=0"},
         k_ok},
        {"PKCS#7 of other bytes",
         "/crypto/verifyfilesignaturep7",
         "/crypto/verifydatasignaturep7",
         {"signature=" + other_p7, "sigtype=RSA"},
         {"attach=0"},
         bad_sig},
    };
    for (const verdict_case& c : verdicts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(by_file(c.file_route, c.fields), c.expected);
        EXPECT_EQ(by_data(c.data_route, with(c.fields, c.data_only)), c.expected);
    }
}

// A PKCS#7 of 90 valid signers whose RSA-3072 key has a 3000-bit exponent (a request
// that cost a thousand normal verifications) is answered as a bad signature.
TEST_F(CryptoRoutes, CostlySignersAreAnsweredAsABadSignature) {
    // A 3072-bit RSA base key; the test helper then gives it a 3000-bit public exponent.
    run_ok("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " +
           q(*dir_ / "big.key"));
    gmext::ossl_ptr<EVP_PKEY> base = test::load_key(*dir_ / "big.key");
    ASSERT_NE(base, nullptr);
    gmext::ossl_ptr<EVP_PKEY> key = test::rsa_key_with_exponent_bits(base.get(), 3000);
    ASSERT_NE(key, nullptr);
    gmext::ossl_ptr<X509> cert = test::self_signed_cert(key.get(), "Costly");
    ASSERT_NE(cert, nullptr);
    // 90 signers over the content "data", all with this costly key and certificate.
    const std::string p7 = test::pkcs7_with_signers(cert.get(), key.get(), "data", 90);
    ASSERT_FALSE(p7.empty());
    // Every signer here is valid, yet the expected reply is the bad-signature text, not k_ok.
    EXPECT_EQ(
        post("/crypto/verifydatasignaturep7", {"signature=" + base64_encode(p7), "sigtype=RSA"}),
        error("签名无效。"));
}

// One figure of /proc/<pid>/status, in kB (-1 when absent).
long status_kb(pid_t pid, const std::string& name) {
    // Linux status lines read like "VmRSS:     1234 kB".
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // rfind from position 0 only tests the prefix, and the appended ":" keeps a name from matching
    // a longer one that starts the same. std::stol skips the spaces after the colon and stops at "
    // kB", so "VmRSS:     1234 kB" gives 1234.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    // -1 both when the process has no status file and when the name is absent.
    return -1;
}

// Parallel verifications of large files: each file goes through its digest piece by
// piece, so the service's peak memory does not grow with the files' sizes and number
// (read whole, ten files of 32 MB took about ten times that).
TEST_F(CryptoRoutes, ParallelFileVerificationsHoldNoWholeFiles) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer every copy of the 320 MB is checked (minutes of the stage),
    // and its shadow memory would be measured with the service's.
    GTEST_SKIP() << "a bound on resident memory is not measurable under ThreadSanitizer";
#endif
    // Ten 32 MB files, 320 MB in all, checked against a 64 MB bound on the service's growth.
    constexpr int k_files = 10;
    constexpr size_t k_size = size_t{32} << 20;
    constexpr long k_bound_kb = 64 * 1024;
    std::string content(k_size, '\0');
    // A byte pattern computed from the index, so all ten files hold the same bytes and one openssl
    // signature fits every file.
    for (size_t i = 0; i < k_size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<std::string> files;
    for (int i = 0; i < k_files; ++i)
        files.push_back(file_with("large" + std::to_string(i) + ".bin", content));
    // Signed once, before content is freed, since every file holds the same bytes.
    const std::string signature = openssl_rsa_signature(*alice_, content, "sha256");
    // Frees the test's own 32 MB copy. Only the service's memory is measured, but the test no
    // longer needs the copy.
    content.clear();
    content.shrink_to_fit();

    // The peak from here on: writing 5 to clear_refs starts VmHWM again at VmRSS.
    const pid_t pid = service_->pid();
    {
        // On Linux, writing 5 to clear_refs resets VmHWM to the current VmRSS, so the peak read
        // after the requests covers only them.
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5";
        // Without the reset, the peak would include earlier work and the growth would mean
        // nothing, so the test stops here.
        ASSERT_TRUE(clear.flush()) << "cannot reset the peak of the service";
    }
    // Read right after the reset, so that the growth is measured from the same point as the peak.
    const long before_kb = status_kb(pid, "VmRSS");
    std::vector<std::string> replies(k_files);
    std::vector<std::thread> clients;
    for (int i = 0; i < k_files; ++i)
        clients.emplace_back([&, i] {
            replies[static_cast<size_t>(i)] = post("/crypto/verifyfilesignaturep1",
                                                   {"signature=" + signature, "sigtype=RSA",
                                                    "sourcefile=" + files[static_cast<size_t>(i)],
                                                    "hashalg=SGD_SHA256", "cert=" + b64(*alice_)});
        });
    // All threads are joined before the peak is read, so VmHWM covers every request.
    for (std::thread& t : clients) t.join();
    const long peak_kb = status_kb(pid, "VmHWM");
    for (const std::string& reply : replies) EXPECT_EQ(reply, k_ok);
    const long growth_kb = peak_kb - before_kb;
    std::printf(
        "peak of %d parallel verifications of %zu MB files: %ld kB above the %ld kB "
        "before (bound %ld kB)\n",
        k_files, k_size >> 20, growth_kb, before_kb, k_bound_kb);
    EXPECT_LT(growth_kb, k_bound_kb);
    // Removes the 320 MB of files; this runs only if no ASSERT stopped the test.
    for (const std::string& f : files) std::filesystem::remove(f);
}

// A file envelope holds the file and its encryption at once, never more (three and
// four copies before), and opening one holds the envelope and the plaintext: a large
// file grows the service by at most 2.25 times its size either way, under either
// labelling.
TEST_F(CryptoRoutes, FileEnvelopesHoldTheFileAndOneEnvelope) {
#if defined(__SANITIZE_THREAD__)
    // Skipped before any file is made.
    GTEST_SKIP() << "a bound on resident memory is not measurable under ThreadSanitizer";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in its quarantine, so the peak holds copies
    // already released: the envelopes are made and opened, their bound is not checked.
    constexpr bool k_bounds_measurable = false;
#else
    // Without AddressSanitizer, the bounds are checked.
    constexpr bool k_bounds_measurable = true;
#endif
    struct row {
        const char* type;
        std::vector<std::string> sealing;
        std::vector<std::string> opening;
        size_t size;
    };
    // RSA is sealed with RC4 at 64 MB, SM2 with SM4 at 32 MB; each is opened with its certificate
    // file.
    const row rows[] = {
        {"RSA",
         {"cert=" + b64(*alice_), "certtype=RSA", "encryptalg=RC4"},
         {"certfilename=" + path("alice.p12"), "certpassword=pfx-pass", "cmstype=RSA"},
         size_t{64} << 20},
        {"SM2",
         {"cert=" + b64(*sam_), "certtype=SM2", "encryptalg=SM4"},
         {"certfilename=" + path("sam.sm2"), "certpassword=sm2-pass", "cmstype=SM2"},
         size_t{32} << 20},
    };
    const pid_t pid = service_->pid();
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        // 2.25 times the size, in kB: 64 MB gives 67108864 × 9 / 4 / 1024 = 147456 kB, and 32 MB
        // gives 73728 kB. Multiplying before dividing keeps the quarter exact.
        const long bound_kb = static_cast<long>(r.size * 9 / 4 / 1024);
        std::string content(r.size, '\0');
        for (size_t i = 0; i < r.size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
        // big.bin is overwritten for each row.
        const std::string source = file_with("big.bin", content);
        const std::string sealed = path("big.p7e");
        const std::string opened = path("big.out");
        // Both destinations are removed first, because a sealing route refuses to write over an
        // existing file, as the envelope test below shows.
        std::filesystem::remove(sealed);
        std::filesystem::remove(opened);
        // fields is taken by value, and the lambda measures one route per call.
        const auto growth_kb = [&](const std::string& route, std::vector<std::string> fields) {
            {
                // Reset before each route, so sealing and opening each get their own peak.
                std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
                clear << "5";
                EXPECT_TRUE(clear.flush()) << "cannot reset the peak of the service";
            }
            const long before_kb = status_kb(pid, "VmRSS");
            EXPECT_EQ(post(route, fields), k_ok);
            const long growth = status_kb(pid, "VmHWM") - before_kb;
            std::printf(
                "%s %s of a %zu MB file: peak %ld kB above the %ld kB before (bound %ld "
                "kB)\n",
                r.type, route.c_str(), r.size >> 20, growth, before_kb, bound_kb);
            return growth;
        };
        std::vector<std::string> sealing = r.sealing;
        sealing.insert(sealing.end(), {"sourcefile=" + source, "encryptfile=" + sealed});
        const long sealing_kb = growth_kb("/crypto/encfilecmsenvelopebycert", sealing);
        if (k_bounds_measurable) {
            EXPECT_LE(sealing_kb, bound_kb);
        }
        std::vector<std::string> opening = r.opening;
        opening.insert(opening.end(), {"encryptfile=" + sealed, "decryptfile=" + opened});
        const long opening_kb = growth_kb("/crypto/decfilecmsenvelopebysoftcert", opening);
        if (k_bounds_measurable) {
            EXPECT_LE(opening_kb, bound_kb);
        }
        // EXPECT_TRUE on == keeps a mismatch from printing tens of megabytes.
        EXPECT_TRUE(test::read_file(opened) == content);
        for (const std::string& f : {source, sealed, opened}) std::filesystem::remove(f);
    }
}

// openssl cms -decrypt of a base64 or DER envelope (GM/T labels put back to stock).
std::string openssl_open(const std::string& der, const test_cert& c) {
    gmext::bytes stock;
    gmext::content_labels found;
    // relabel_to_stock turns the envelope's GM/T content labels into the stock ones for openssl;
    // found receives the labels it met. A failed relabelling records a failure, but openssl still
    // runs on whatever stock holds.
    EXPECT_TRUE(gmext::relabel_to_stock(der, stock, found));
    temp_dir d;
    test::write_binary(d / "env", test::bytes(stock.begin(), stock.end()));
    // -recip and -inkey choose the recipient whose encrypted key openssl opens; run_ok fails the
    // test if openssl cannot open it.
    run_ok("openssl cms -decrypt -binary -inform DER -in " + q(d / "env") + " -recip " +
           q(c.cert_pem) + " -inkey " + q(c.key_pem) + " -out " + q(d / "out"));
    return test::read_file(d / "out");
}

TEST_F(CryptoRoutes, EnvelopesToGivenCertificatesAndFiles) {
    const std::string pfx = path("alice.p12");
    const std::string sm2 = path("sam.sm2");
    // Plaintext with bytes that are not UTF-8 and a zero byte.
    const std::string plain(
        "ab\xff"
        "cd\xe8\xaf"
        "\0tail",
        10);
    // openssl's envelope of plain. -keyid names the recipient by subject key ID rather than by
    // issuer and serial.
    const std::string openssl_envelope = [&] {
        temp_dir d;
        test::write_binary(d / "data", test::to_bytes(plain));
        run_ok("openssl cms -encrypt -binary -des3 -keyid -outform DER -in " + q(d / "data") +
               " -out " + q(d / "env") + " " + q(alice_->cert_pem));
        return base64_encode(test::read_file(d / "env"));
    }();
    // An RSA envelope to a given certificate with 3DES, opened by openssl.
    const std::string rsa_env = member(
        post("/crypto/encdatacmsenvelopebycert",
             {"cert=" + b64(*alice_), "certtype=RSA", "sourcedata=to alice", "encryptalg=3DES"}),
        "envelope");
    EXPECT_EQ(openssl_open(base64_decode(rsa_env), *alice_), "to alice");
    // The SM2 envelope is made with "rc4": RC4 is accepted in lower case for an SM2 certificate,
    // while SM4 for an RSA certificate is refused below.
    const std::string sm2_env =
        member(post("/crypto/encdatacmsenvelopebycert",
                    {"cert=" + b64(*sam_), "certtype=SM2", "sourcedata=to sam", "encryptalg=rc4"}),
               "envelope");
    EXPECT_EQ(openssl_open(base64_decode(sm2_env), *sam_), "to sam");

    // The first case traces plain: "ab", then the byte 0xFF as U+FFFD, "cd", and the cut sequence
    // E8 AF as a single U+FFFD; the zero byte then ends the text, so "tail" is dropped. cmstype is
    // checked against the envelope's labelling, and a cipher name as cmstype is a format error.
    // certtype SM2 with an RSA certificate is a key algorithm error.
    expect_replies(
        {
            {"openssl's envelope, text made valid",
             "/crypto/decdatacmsenvelopebysoftcert",
             {"certfilename=" + pfx, "certpassword=pfx-pass", "envelope=" + openssl_envelope,
              "cmstype=RSA"},
             "{\"status\":200,\"sourcedata\":\"ab\xef\xbf\xbd"
             "cd\xef\xbf\xbd\"}"},
            {"SM2 envelope",
             "/crypto/decdatacmsenvelopebysoftcert",
             {"certfilename=" + sm2, "certpassword=sm2-pass", "envelope=" + sm2_env, "cmstype=SM2"},
             R"({"status":200,"sourcedata":"to sam"})"},
            {"type against the envelope",
             "/crypto/decdatacmsenvelopebysoftcert",
             {"certfilename=" + pfx, "certpassword=pfx-pass", "envelope=" + sm2_env, "cmstype=rsa"},
             error("无效的数字信封类型")},
            {"cipher name as envelope type",
             "/crypto/decdatacmsenvelopebysoftcert",
             {"certfilename=" + pfx, "certpassword=pfx-pass", "envelope=" + sm2_env, "cmstype=sm4"},
             bad_format("cmstype", 1)},
            {"not an envelope",
             "/crypto/decdatacmsenvelopebysoftcert",
             {"certfilename=" + pfx, "certpassword=pfx-pass", "envelope=QUJD", "cmstype=RSA"},
             error("无效的CMS数字信封格式")},
            {"unknown cipher",
             "/crypto/encdatacmsenvelopebycert",
             {"cert=" + b64(*alice_), "certtype=RSA", "sourcedata=x", "encryptalg=aes"},
             bad_format("encryptalg", 1)},
            {"SM4 for RSA",
             "/crypto/encdatacmsenvelopebycert",
             {"cert=" + b64(*alice_), "certtype=RSA", "sourcedata=x", "encryptalg=SM4"},
             error("参数错误。")},
            {"type against the key",
             "/crypto/encdatacmsenvelopebycert",
             {"cert=" + b64(*alice_), "certtype=SM2", "sourcedata=x", "encryptalg=SM4"},
             error("无效的密钥算法")},
            {"not a certificate",
             "/crypto/encdatacmsenvelopebycert",
             {"cert=MIIabc", "certtype=RSA", "sourcedata=x", "encryptalg=3DES"},
             error("ASN.1解码失败")},
            {"missing data",
             "/crypto/encdatacmsenvelopebycert",
             {"cert=" + b64(*alice_), "certtype=RSA"},
             missing("sourcedata")},
        },
        post);

    // Files: envelope to a given certificate, opened with the certificate file.
    const std::string source = file_with("letter.txt", "a letter");
    // sealed and opened are removed first, because a second sealing to the same path is refused
    // further down.
    const std::string sealed = path("letter.p7e");
    const std::string opened = path("letter.out");
    std::filesystem::remove(sealed);
    std::filesystem::remove(opened);
    EXPECT_EQ(post("/crypto/encfilecmsenvelopebycert",
                   {"cert=" + b64(*sam_), "certtype=SM2", "sourcefile=" + source, "encryptalg=SM4",
                    "encryptfile=" + sealed}),
              k_ok);
    EXPECT_EQ(openssl_open(test::read_file(sealed), *sam_), "a letter");
    // The same destination again: the route answers the file-exists text and leaves the first
    // envelope as it was.
    EXPECT_EQ(post("/crypto/encfilecmsenvelopebycert",
                   {"cert=" + b64(*sam_), "certtype=SM2", "sourcefile=" + source, "encryptalg=SM4",
                    "encryptfile=" + sealed}),
              error("当文件已存在时，无法创建该文件。"));
    // failed is the destination of three failed openings, and none of them may create it.
    const std::string failed = path("failed.out");
    EXPECT_EQ(post("/crypto/decfilecmsenvelopebysoftcert",
                   {"certfilename=" + pfx, "certpassword=pfx-pass", "encryptfile=" + sealed,
                    "cmstype=x", "decryptfile=" + failed}),
              bad_format("cmstype", 1));
    // The RSA type against an SM2-labelled envelope is refused before any opening.
    EXPECT_EQ(post("/crypto/decfilecmsenvelopebysoftcert",
                   {"certfilename=" + pfx, "certpassword=pfx-pass", "encryptfile=" + sealed,
                    "cmstype=RSA", "decryptfile=" + failed}),
              error("无效的数字信封类型"));
    EXPECT_EQ(post("/crypto/decfilecmsenvelopebysoftcert",
                   {"certfilename=" + sm2, "certpassword=sm2-pass", "encryptfile=" + sealed,
                    "cmstype=SM2", "decryptfile=" + opened}),
              k_ok);
    EXPECT_EQ(test::read_file(opened), "a letter");
    const std::string other = path("other.p7e");
    std::filesystem::remove(other);
    test::test_cert_options o;
    o.subject = "/CN=Olga";
    // Olga's certificate is in no store or file the service is given, so Alice's PKCS#12 cannot
    // open an envelope made for her.
    const test_cert olga = test::make_test_cert(*dir_, "olga", o);
    ASSERT_EQ(post("/crypto/encfilecmsenvelopebycert",
                   {"cert=" + b64(olga), "certtype=RSA", "sourcefile=" + source, "encryptalg=3DES",
                    "encryptfile=" + other}),
              k_ok);
    EXPECT_EQ(post("/crypto/decfilecmsenvelopebysoftcert",
                   {"certfilename=" + pfx, "certpassword=pfx-pass", "encryptfile=" + other,
                    "cmstype=rsa", "decryptfile=" + failed}),
              error("无法解密指定的数据。"));
    // Covers all three failed openings above that named failed.
    EXPECT_FALSE(std::filesystem::exists(failed)) << "a failed opening leaves no file";
}

// A form body with every byte of the values percent-encoded, so that it can carry what
// a command-line argument cannot (a zero byte).
using form = std::vector<std::pair<std::string, std::string>>;
// Every value byte becomes %XX in upper-case hex, so "a\0" becomes "%61%00". Names are written as
// they are, so they must need no encoding.
std::string form_body(const form& fields) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string body;
    for (const auto& [name, value] : fields) {
        // '&' separates the fields; none comes before the first.
        if (!body.empty()) body += '&';
        body += name + '=';
        for (unsigned char c : value) {
            body += '%';
            // c is unsigned char, so c >> 4 stays within 0..15 even for bytes above 0x7F.
            body += digits[c >> 4];
            body += digits[c & 0x0F];
        }
    }
    return body;
}

// Paths are used as they were sent or refused, and so are values: a path that is not
// UTF-8 names no file, and a zero byte would cut the value that the route reads.
TEST_F(CryptoRoutes, PathsAndValuesAreUsedAsSentOrRefused) {
    const std::filesystem::path folder = *dir_ / "paths";
    std::filesystem::create_directories(folder / "sub");
    // A real file in a folder that none of the cases may reach.
    const std::filesystem::path decoy = *dir_ / "decoy";
    std::filesystem::create_directories(decoy);
    test::write_file(decoy / "a.txt", "another file");
    const std::string source = file_with("paths-source.txt", "for the paths");
    const auto encrypt_to = [&](const std::string& destination) {
        return form{{"cert", b64(*sam_)},
                    {"certtype", "SM2"},
                    {"sourcefile", source},
                    {"encryptalg", "SM4"},
                    {"encryptfile", destination}};
    };
    const form pfx{{"certfilename", path("alice.p12")},
                   {"certpassword", "pfx-pass"},
                   {"certtype", "RSA"},
                   {"hashalg", "SGD_SHA256"}};
    const auto with = [](form f, const form& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    const std::string bad_path = error("恶意的目标路径或文件名");
    // The literal is split so that 'b' is not read as one more hex digit of "\xB8". The name holds
    // "a", the first two bytes of a three-byte sequence, then "b.txt".
    const std::string truncated_lead =
        "a\xE4\xB8"
        "b.txt";
    struct case_row {
        const char* what;
        const char* route;
        form fields;
        std::string expected;
    };
    // In the zero-byte cases, positions count from 1: "a\0b" gives 2, "0\0" gives 2, and the path
    // case gives the path's length plus one.
    const case_row cases[] = {
        {"a truncated lead followed by an ASCII byte", "/crypto/encfilecmsenvelopebycert",
         encrypt_to((folder / truncated_lead).string()), bad_path},
        {"a byte that is never UTF-8 between two dots", "/crypto/encfilecmsenvelopebycert",
         encrypt_to((folder / "sub" / ".\xFF." / "x.p7e").string()), bad_path},
        {"a source that is not UTF-8", "/crypto/signfilep1bysoftcert",
         with(pfx, {{"sourcefile", (decoy / truncated_lead).string()}}), bad_path},
        {"a zero byte in a path", "/crypto/encfilecmsenvelopebycert",
         encrypt_to((folder / "z.p7e").string() + std::string("\0.txt", 5)),
         bad_format("encryptfile", static_cast<int>((folder / "z.p7e").string().size()) + 1)},
        {"a zero byte in the data", "/crypto/signdatap1bysoftcert",
         with(pfx, {{"sourcedata", std::string("a\0b", 3)}}), bad_format("sourcedata", 2)},
        {"a zero byte in an optional value", "/crypto/signdatap7bysoftcert",
         with(pfx, {{"sourcedata", "x"}, {"attach", std::string("0\0", 2)}}),
         bad_format("attach", 2)},
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply;
        // --data-binary sends the percent-encoded body unchanged. The command must exit 0, so a
        // failure shows up in the reply and not in curl.
        EXPECT_EQ(service_->curl("--data-binary " + shell_quote(form_body(c.fields)) + " " +
                                     shell_quote(service_->url(c.route)),
                                 reply),
                  0);
        EXPECT_EQ(reply, c.expected);
    }
    std::vector<std::string> left;
    // Walks every entry that the cases could have made under folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        left.push_back(e.path().lexically_relative(folder).string());
    // Only the sub folder made above may remain, so no refused request created a file or
    // directory.
    EXPECT_EQ(left, std::vector<std::string>{"sub"}) << "a refused request writes nothing";
}

// Every destination name the file system takes can be written, up to its longest.
TEST_F(CryptoRoutes, LongestFileNamesAreWritten) {
    const std::filesystem::path folder = *dir_ / "long";
    std::filesystem::create_directories(folder);
    const std::string source = file_with("long-source.txt", "a long name");
    // One length below the limit and one at 255 bytes, the usual longest name on Linux file
    // systems; 256 is refused below.
    for (const std::size_t length : {std::size_t{238}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        // A name of exactly length bytes, as one directory entry.
        const std::string sealed = (folder / std::string(length, 's')).string();
        const std::string opened = (folder / std::string(length, 'o')).string();
        EXPECT_EQ(post("/crypto/encfilecmsenvelopebycert",
                       {"cert=" + b64(*sam_), "certtype=SM2", "sourcefile=" + source,
                        "encryptalg=SM4", "encryptfile=" + sealed}),
                  k_ok);
        // openssl opens the envelope written under the long name, so the file holds a whole
        // envelope.
        EXPECT_EQ(openssl_open(test::read_file(sealed), *sam_), "a long name");
        EXPECT_EQ(post("/crypto/decfilecmsenvelopebysoftcert",
                       {"certfilename=" + path("sam.sm2"), "certpassword=sm2-pass",
                        "encryptfile=" + sealed, "cmstype=SM2", "decryptfile=" + opened}),
                  k_ok);
        EXPECT_EQ(test::read_file(opened), "a long name");
    }
    EXPECT_EQ(post("/crypto/encfilecmsenvelopebycert",
                   {"cert=" + b64(*sam_), "certtype=SM2", "sourcefile=" + source, "encryptalg=SM4",
                    "encryptfile=" + (folder / std::string(256, 's')).string()}),
              error("文件名或扩展名太长。"));
    // Exactly four entries remain: the sealed and opened files of both lengths. The refused
    // 256-byte name and the other writes left no extra file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              4)
        << "no temporary file is left";
}

TEST_F(CryptoRoutes, EnvelopesWithTheStoreCertificate) {
    const std::string alice_dn = "CN=Alice,O=Velmora";
    // Lists the store's encryption certificates before the store routes are used.
    ASSERT_EQ(member(post("/crypto/enumcertificate", {"sign=0"}), "message"), "success");
    // The subjectdn field picks Alice as the recipient.
    const std::string to_alice =
        member(post("/crypto/encdatacmsenvelope",
                    {"sourcedata=for alice", "encryptalg=3des", "subjectdn=" + alice_dn}),
               "envelope");
    EXPECT_EQ(openssl_open(base64_decode(to_alice), *alice_), "for alice");

    // Makes openssl -keyid envelopes to any test certificate.
    const auto openssl_envelope = [&](const test_cert& c, const std::string& data) {
        temp_dir d;
        test::write_binary(d / "data", test::to_bytes(data));
        run_ok("openssl cms -encrypt -binary -des3 -keyid -outform DER -in " + q(d / "data") +
               " -out " + q(d / "env") + " " + q(c.cert_pem));
        return base64_encode(test::read_file(d / "env"));
    };
    test::test_cert_options o;
    o.subject = "/CN=Nobody Here";
    // A certificate that no store or key holds.
    const test_cert stranger = test::make_test_cert(*dir_, "stranger", o);
    // The first case's plaintext holds quotes and a newline, and the reply escapes them: the bytes
    // secret "quoted" plus a newline come back as secret \"quoted\"\n. Opening an envelope makes
    // its recipient current, as the getcertinfo case after it shows. An envelope to stranger finds
    // no certificate and key.
    expect_replies(
        {
            {"openssl's envelope",
             "/crypto/decdatacmsenvelope",
             {"envelope=" + openssl_envelope(*alice_, "secret \"quoted\"\n"), "cmstype=RSA"},
             R"({"status":200,"sourcedata":"secret \"quoted\"\n"})"},
            {"the recipient becomes current",
             "/crypto/getcertinfo",
             {"infotype=subjectdn", "sign=0"},
             R"({"status":200, "InfoContent":")" + alice_dn + "\"}"},
            {"our own envelope",
             "/crypto/decdatacmsenvelope",
             {"envelope=" + to_alice, "cmstype=rsa"},
             R"({"status":200,"sourcedata":"for alice"})"},
            {"nobody holds the key",
             "/crypto/decdatacmsenvelope",
             {"envelope=" + openssl_envelope(stranger, "x"), "cmstype=RSA"},
             error("找不到用于解密的证书和私钥。")},
            {"missing type",
             "/crypto/decdatacmsenvelope",
             {"envelope=" + to_alice},
             missing("cmstype")},
            {"SM4 for an RSA certificate",
             "/crypto/encdatacmsenvelope",
             {"sourcedata=x", "encryptalg=SM4", "subjectdn=" + alice_dn},
             error("参数错误。")},
        },
        post);

    const std::string source = file_with("store.txt", "store letter");
    const std::string sealed = path("store.p7e");
    const std::string opened = path("store.out");
    // Removed first, since the sealing route refuses an existing destination.
    std::filesystem::remove(sealed);
    std::filesystem::remove(opened);
    // subjectdn picks Alice for the file envelope. The opening below names no certificate and
    // still finds her key.
    EXPECT_EQ(
        post("/crypto/encfilecmsenvelope", {"sourcefile=" + source, "encryptalg=RC4",
                                            "encryptfile=" + sealed, "subjectdn=" + alice_dn}),
        k_ok);
    EXPECT_EQ(post("/crypto/decfilecmsenvelope",
                   {"encryptfile=" + sealed, "cmstype=RSA", "decryptfile=" + opened}),
              k_ok);
    EXPECT_EQ(test::read_file(opened), "store letter");
    // The SM2 type against an RSA envelope is refused, and the destination x is not created.
    EXPECT_EQ(post("/crypto/decfilecmsenvelope",
                   {"encryptfile=" + sealed, "cmstype=SM2", "decryptfile=" + path("x")}),
              error("无效的数字信封类型"));
    EXPECT_FALSE(std::filesystem::exists(path("x")));
    // Without encryptfile, the request is answered as missing that field.
    EXPECT_EQ(post("/crypto/encfilecmsenvelope", {"sourcefile=" + source, "encryptalg=RC4"}),
              missing("encryptfile"));
}

// One envelope for Alice (RSA, in the store) and Erin (SM2, on the USB key), its
// recipients in DER order and reversed, under both labellings: the first recipient
// is the one matched and its own encrypted key opens the envelope, through the
// provider or through the USB key and its PIN dialog. openssl opens every form with
// either key.
TEST_F(CryptoRoutes, TwoRecipientsOpenWithTheFirstOnesKeyInEitherOrder) {
    const std::string data = "for alice and erin";
    // The certificate list the envelopes are opened against: the store's and the USB
    // key's certificates, as a page would have set and listed them first (the test
    // runs alone in its own process too).
    ASSERT_EQ(post("/crypto/setsm2csplist", {std::string("csplist=") + k_csp}), k_ok);
    ASSERT_EQ(member(post("/crypto/enumcertificate", {"sign=0"}), "message"), "success");
    // envelope_for makes a stock 3DES-CBC envelope to both certificates, its recipients in DER
    // order.
    const std::string sorted = test::envelope_for({alice_, erin_}, data, EVP_des_ede3_cbc());
    const std::string orders[] = {sorted, test::with_recipients_reversed(sorted)};
    // Shows that the reversal changed which recipient comes first; otherwise the loop would test
    // one order twice.
    ASSERT_NE(test::recipient_key_ids(orders[0])[0], test::recipient_key_ids(orders[1])[0]);
    int n = 0;
    for (const std::string& stock : orders) {
        // The first recipient's key ID decides which certificate is expected to become current.
        const bool alice_first = test::recipient_key_ids(stock)[0] == test::subject_key_id(*alice_);
        gmext::bytes gm;
        // The GM/T form of the same envelope, opened with cmstype=SM2, while the stock form is
        // opened with RSA.
        ASSERT_TRUE(gmext::relabel_to_gm(stock, true, gm));
        const std::pair<std::string, const char*> forms[] = {
            {stock, "RSA"}, {std::string(gm.begin(), gm.end()), "SM2"}};
        for (const auto& [der, type] : forms) {
            SCOPED_TRACE(std::string(alice_first ? "Alice" : "Erin") + " first, type " + type);
            EXPECT_EQ(openssl_open(der, *alice_), data);
            EXPECT_EQ(openssl_open(der, *erin_), data);
            // The route opens the envelope with the first recipient's key: Alice's through the
            // store provider, or Erin's through the USB key, whose PIN the pinentry script
            // answers.
            EXPECT_EQ(post("/crypto/decdatacmsenvelope",
                           {"envelope=" + base64_encode(der), std::string("cmstype=") + type}),
                      R"({"status":200,"sourcedata":")" + data + "\"}");
            // The opening made the matched recipient current.
            EXPECT_EQ(member(post("/crypto/getcertinfo", {"infotype=subjectdn", "sign=0"}),
                             "InfoContent"),
                      alice_first ? "CN=Alice,O=Velmora" : "CN=Erin");
            // n gives each of the four forms its own file names. The increment sits in the second
            // name, so sealed and opened share one index.
            const std::string sealed = file_with("two" + std::to_string(n) + ".p7e", der);
            const std::string opened = path("two" + std::to_string(n++) + ".txt");
            // Removed first, since the opening route writes a new file.
            std::filesystem::remove(opened);
            EXPECT_EQ(post("/crypto/decfilecmsenvelope",
                           {"encryptfile=" + sealed, std::string("cmstype=") + type,
                            "decryptfile=" + opened}),
                      k_ok);
            EXPECT_EQ(test::read_file(opened), data);
        }
    }
}

// A page of another origin chooses a certificate, signs, verifies and makes and opens
// an envelope through fetch; it reports the replies it parsed.
TEST_F(CryptoRoutes, BrowserPageOfAnotherOrigin) {
    // Skipped, not failed, where chromium is not installed.
    if (!test::chromium_available()) GTEST_SKIP() << "chromium is not installed";
    // The page comes from another origin and calls the service at this HTTPS address.
    const std::string service = "https://127.0.0.1:" + std::to_string(service_->port());
    // The page posts URLSearchParams bodies, which fetch sends as form data, and reads each reply
    // as JSON; a reply it cannot read ends up as out.error. The signing call goes to
    // /crypto/signdatap1 with Alice current from the selection. The report is posted to /result on
    // the page's own origin.
    const std::string page =
        R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const call = async (route, fields) => {
  const r = await fetch(')" +
        service + R"(' + route, {method: 'POST', body: new URLSearchParams(fields)});
  return await r.json();
};
(async () => {
  const out = {};
  try {
    out.enumerated = (await call('/crypto/enumcertificate', {sign: '0'})).status;
    out.selected = await call('/crypto/selectcertificate', {sign: '0', subjectdn: 'Alice'});
    const cert = (await call('/crypto/getcertinfo', {infotype: 'rawdata', sign: '0'})).InfoContent;
    const signed = await call('/crypto/signdatap1)" +
        signing_route_suffix() + R"(', {
      sourcedata: 'from the page', hashalg: 'SGD_SHA256', certfilename: ')" +
        path("alice.p12") + R"(',
      certpassword: 'pfx-pass', certtype: 'RSA'});
    out.signed = signed.status;
    out.verified = await call('/crypto/verifydatasignaturep1', {signature: signed.signature, sigtype: 'RSA',
      sourcedata: 'from the page', hashalg: 'SGD_SHA256', cert: cert});
    out.tampered = (await call('/crypto/verifydatasignaturep1', {signature: signed.signature, sigtype: 'RSA',
      sourcedata: 'from the page!', hashalg: 'SGD_SHA256', cert: cert})).status;
    const sealed = await call('/crypto/encdatacmsenvelope', {sourcedata: '页面的信封', encryptalg: '3DES'});
    out.opened = await call('/crypto/decdatacmsenvelope', {envelope: sealed.envelope, cmstype: 'RSA'});
  } catch (e) { out.error = String(e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";
    // Waits at most 90 seconds; an empty report means the page sent nothing.
    const std::string report = test::run_page_in_chromium(page, std::chrono::seconds(90));
    ASSERT_FALSE(report.empty()) << "the page sent no report";
    // The expected report lists members in the order the script set them, and "tampered" holds
    // only the status 500.
    EXPECT_EQ(
        report,
        R"({"enumerated":200,"selected":{"status":200,"subjectDN":"CN=Alice,O=Velmora"},"signed":200,)"
        R"("verified":{"status":200,"message":"操作成功完成。"},"tampered":500,)"
        R"("opened":{"status":200,"sourcedata":"页面的信封"}})");
}

}  // namespace
}  // namespace velmora
