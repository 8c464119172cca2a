// The /skf application, container and certificate routes over HTTPS with curl against a
// running velmora_host and the software USB key: exact replies for successes, rules,
// missing objects and failed operations; key pairs and certificates made by the openssl
// command line go in, and what comes out is compared with what openssl reads from them.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <set>

#include "core/codecs.h"
#include "service/skf_routes_fixture.h"
#include "testsupport/test_certs.h"

namespace velmora::skf_routes_test {
namespace {

// The common start of most success replies; it has a space after each colon, unlike the compact
// form the createcontainer replies are compared with (e.g. {"status":200,"message":...}), so each
// route's exact form is checked.
const std::string k_ok_head = R"({"status": 200, "message":")";

// Returns a JSON string's text and, for any other value, a marked serialization, so a comparison
// against an expected name fails with a readable value instead of throwing from as_string.
std::string str(const boost::json::value& v) {
    return v.is_string() ? std::string(v.as_string())
                         : "<not a string: " + boost::json::serialize(v) + ">";
}

// Fixture for these routes; its helpers run openssl through the shell and parse replies, reporting
// failures with EXPECT so that the test continues and the command output shows up.
class SkfAppRoutes : public skf_routes_fixture {
  protected:
    // Containers are made and filled under the user's login.
    void login() {
        // ASSERT_EQ in a void helper returns only from login(), so the calling test goes on and a
        // failed login shows up in the later replies.
        ASSERT_EQ(post("/skf/verifypin", dev({std::string("pin=") + k_user_pin})),
                  k_ok_head + "校验PIN成功!\"}");
    }
    // Base64 of DER bytes, the form the routes take certificates in and give them back in; it
    // builds cert= fields and predicts exportcertificate's data.
    static std::string der_b64(const test::bytes& der) {
        return base64_encode(std::string(der.begin(), der.end()));
    }
    // The base64 DER PKCS#8 of a PEM key, by openssl.
    static std::string pkcs8_b64(const std::filesystem::path& key_pem) {
        std::string out;
        // -A keeps the base64 on one line, so the output can go into a single form field as it is.
        EXPECT_EQ(
            test::run_command("openssl pkcs8 -topk8 -nocrypt -in " + shell_quote(key_pem.string()) +
                                  " -outform DER | openssl base64 -A",
                              out, true),
            0)
            << out;
        return out;
    }
    // Runs a shell command and strips trailing CR and LF, so a one-line answer such as a subject
    // DN can be compared exactly.
    static std::string openssl_line(const std::string& command) {
        std::string out;
        EXPECT_EQ(test::run_command(command, out, true), 0) << command << "\n" << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // A parse error is recorded as a failure, and a non-object yields an empty object; a later
    // operator[] lookup then inserts a null member, so checks see null values.
    static boost::json::object parse(const std::string& body) {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(body, ec);
        EXPECT_FALSE(ec) << body;
        return v.is_object() ? v.as_object() : boost::json::object{};
    }
};

// The cases run in order against one service state and depend on earlier ones: "two applications"
// expects the APP2 made just before, the second deleteapplication of APP3 finds it gone, and
// createcontainer fails until the "login" case verifies the user PIN.
TEST_F(SkfAppRoutes, RepliesByteForByte) {
    const std::string prov = std::string("provider=") + k_provider;
    struct route_case {
        const char* name;
        const char* path;
        std::vector<std::string> fields;
        std::string expected;
    } cases[] = {
        {"enumapplication", "/skf/enumapplication", dev(),
         R"({"status": 200, "message":"success", "data": "APP"})"},
        {"enumapplication unknown device",
         "/skf/enumapplication",
         {prov, "devname=AA"},
         skf_error(404, k_text_no_device)},
        {"createapplication", "/skf/createapplication",
         dev({"appname=APP2", "adminpin=11112222", "userpin=33334444"}),
         k_ok_head + "创建应用成功!\", \"data\": \"APP2\"}"},
        {"createapplication without appname", "/skf/createapplication", dev(),
         R"({"status": 400, "message":"Missing Parameter:[appname]!"})"},
        {"two applications", "/skf/enumapplication", dev(),
         R"({"status": 200, "message":"success", "data": "APP@##@APP2"})"},
        {"new application's PIN", "/skf/verifypin", dev({"appname=APP2", "pin=33334444"}),
         k_ok_head + "校验PIN成功!\"}"},
        {"createapplication with the settings' PINs", "/skf/createapplication",
         dev({"appname=APP3"}), k_ok_head + "创建应用成功!\", \"data\": \"APP3\"}"},
        {"settings' user PIN", "/skf/verifypin",
         dev({"appname=APP3", std::string("pin=") + k_user_pin}), k_ok_head + "校验PIN成功!\"}"},
        {"settings' admin PIN", "/skf/verifypin",
         dev({"appname=APP3", std::string("pin=") + k_admin_pin, "pintype=ADMIN_TYPE"}),
         k_ok_head + "校验PIN成功!\"}"},
        {"deleteapplication", "/skf/deleteapplication", dev({"appname=APP3"}),
         k_ok_head + "删除应用成功!\", \"data\": \"APP3\"}"},
        {"deleteapplication of a missing name is 500", "/skf/deleteapplication",
         dev({"appname=APP3"}), skf_error(500, k_text_no_application)},
        {"enumcontainer", "/skf/enumcontainer", dev(),
         R"({"status": 200, "message":"success", "data": "C1"})"},
        {"enumcontainer without containers", "/skf/enumcontainer", dev({"appname=APP2"}),
         skf_error(404, k_text_no_container)},
        {"enumcontainer unknown application", "/skf/enumcontainer", dev({"appname=NOAPP"}),
         skf_error(404, k_text_no_application)},
        {"getcontainertype empty", "/skf/getcontainertype", dev({"vecname=C1"}),
         R"({"status": 200, "message":"success", "data": "CONTAINERTYPE_EMPTY"})"},
        {"getcontainertype unknown container", "/skf/getcontainertype", dev({"vecname=C9"}),
         skf_error(404, k_text_no_container)},
        {"getcontainertype without vecname", "/skf/getcontainertype", dev(),
         R"({"status": 400, "message":"Missing Parameter:[vecname]!"})"},
        {"createcontainer without the login", "/skf/createcontainer", dev({"vecname=C2"}),
         skf_error(500, "用户没有登录")},
        {"login", "/skf/verifypin", dev({std::string("pin=") + k_user_pin}),
         k_ok_head + "校验PIN成功!\"}"},
        {"createcontainer named", "/skf/createcontainer", dev({"vecname=C2"}),
         R"({"status":200,"message":"创建容器成功!","data":"C2"})"},
        {"createcontainer existing name", "/skf/createcontainer", dev({"vecname=C2"}),
         skf_error(500, "容器已存在")},
        {"deletecontainer", "/skf/deletecontainer", dev({"vecname=C2"}),
         k_ok_head + "删除容器成功!\", \"data\": \"C2\"}"},
        {"deletecontainer unknown application", "/skf/deletecontainer",
         dev({"vecname=C2", "appname=NOAPP"}), skf_error(404, k_text_no_application)},
        {"exportcertificate of an empty container", "/skf/exportcertificate",
         dev({"vecname=C1", "sign=1"}), skf_error(500, "证书未发现")},
        {"exportcertificate sign bad format", "/skf/exportcertificate",
         dev({"vecname=C1", "sign=2"}),
         R"({"status": 400, "message":"Parameter:[sign] bad format at position [1]!"})"},
        {"exportcertificate unknown container", "/skf/exportcertificate",
         dev({"vecname=C9", "sign=1"}), skf_error(404, k_text_no_container)},
        {"importcertificate not a certificate", "/skf/importcertificate",
         dev({"vecname=C1", "sign=1", "cert=MIIBAAAA"}), skf_error(500, k_text_invalid_param)},
        {"importextkeypair not a key", "/skf/importextkeypair",
         dev({"vecname=C1", "sign=1", "prvKey=AAAA"}), skf_error(500, k_text_invalid_param)},
        {"importextkeypair without prvKey", "/skf/importextkeypair", dev({"vecname=C1", "sign=1"}),
         R"({"status": 400, "message":"Missing Parameter:[prvKey]!"})"},
        {"enumcertificate without certificates",
         "/skf/enumcertificate",
         {prov},
         skf_error(404, "证书未发现")},
        {"enumcertificate unknown device",
         "/skf/enumcertificate",
         {prov, "devname=AA"},
         skf_error(404, k_text_no_device)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE tags each mismatch with its case name, since every case shares this one
        // EXPECT.
        EXPECT_EQ(post(c.path, c.fields), c.expected);
    }
}

TEST_F(SkfAppRoutes, CreateContainerNamesAndKeyPairs) {
    login();
    // Without vecname: a new GUID text each time, and the container bears it.
    const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::set<std::string> names;
    // Two creations without vecname; the set must end with two members, so the names differ.
    for (int i = 0; i < 2; ++i) {
        auto reply = parse(post("/skf/createcontainer", dev()));
        ASSERT_EQ(reply["status"], 200);
        const std::string name(reply["data"].as_string());
        EXPECT_TRUE(std::regex_match(name, guid)) << name;
        // Without bitslen no key pair is made, so the reply carries no pubKey member.
        EXPECT_FALSE(reply.contains("pubKey"));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 2u);
    const std::string listed = post("/skf/enumcontainer", dev());
    // Each generated name must appear in enumcontainer's "@##@"-joined data.
    for (const auto& n : names) EXPECT_NE(listed.find(n), std::string::npos) << listed;

    // With bitslen: RSA above 512 bits, else SM2; the public key as openssl reads it.
    struct row {
        const char* bitslen;
        const char* type;
        const char* openssl_says;
    } rows[] = {
        {"1024", "CONTAINERTYPE_RSA", "Public-Key: (1024 bit)"},
        {"256", "CONTAINERTYPE_ECC", "ASN1 OID: SM2"},
        {"x", "CONTAINERTYPE_ECC", "ASN1 OID: SM2"},
    };
    // The counter names the containers K0, K1 and K2, one per row; the "x" row shows that a
    // bitslen which is not a number gives SM2.
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bitslen);
        const std::string name = "K" + std::to_string(n++);
        const std::string body = post(
            "/skf/createcontainer", dev({"vecname=" + name, std::string("bitslen=") + r.bitslen}));
        auto reply = parse(body);
        std::vector<std::string> keys;
        // boost::json::object keeps members in insertion order, so the collected keys also check
        // the reply's order: pubKey comes before data.
        for (const auto& m : reply) keys.emplace_back(m.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "pubKey", "data"})) << body;
        EXPECT_EQ(str(reply["data"]), name);
        // pubKey is saved, base64-decoded and read by openssl as a DER public key; the row's text
        // (the RSA bit size or the SM2 curve name) must occur in openssl's dump.
        test::write_file(scratch("pub.b64"), std::string(reply["pubKey"].as_string()));
        const std::string text =
            openssl_line("openssl base64 -d -A -in " + shell_quote(scratch("pub.b64").string()) +
                         " | openssl pkey -pubin -inform DER -noout -text");
        EXPECT_NE(text.find(r.openssl_says), std::string::npos) << text;
        EXPECT_EQ(
            post("/skf/getcontainertype", dev({"vecname=" + name})),
            std::string(R"({"status": 200, "message":"success", "data": ")") + r.type + "\"}");
    }
    // A size the key refuses leaves the container on the key.
    const std::string refused =
        post("/skf/createcontainer", dev({"vecname=BIG", "bitslen=99999999999"}));
    // A refused size gives the invalid-parameter reply, yet BIG is listed afterwards: the
    // container is created before the key pair fails and stays.
    EXPECT_EQ(refused, skf_error(500, k_text_invalid_param));
    EXPECT_NE(post("/skf/enumcontainer", dev()).find("BIG"), std::string::npos);
}

TEST_F(SkfAppRoutes, ContainerLimit) {
    login();
    // Alongside C1, which the enumcontainer case shows is present at the start, C2 through C16
    // must each succeed with the compact reply; C17 must then get the container-limit message.
    for (int i = 2; i <= 16; ++i)
        ASSERT_EQ(post("/skf/createcontainer", dev({"vecname=C" + std::to_string(i)})),
                  "{\"status\":200,\"message\":\"创建容器成功!\",\"data\":\"C" + std::to_string(i) +
                      "\"}");
    EXPECT_EQ(post("/skf/createcontainer", dev({"vecname=C17"})),
              skf_error(500, "已达到最大可管理容器数"));
}

TEST_F(SkfAppRoutes, KeyPairsAndCertificatesInAndOut) {
    login();
    // Holds the keys and certificates that make_test_cert generates for this test.
    test::temp_dir dir;
    struct row {
        const char* name;
        test::test_key key;
        const char* subject;
        const char* sig_alg;
        const char* type;
    } rows[] = {
        {"SM2", test::test_key::sm2, "/C=CN/O=Velmora/CN=SM2 User", "1.2.156.10197.1.501",
         "CONTAINERTYPE_ECC"},
        {"RSA", test::test_key::rsa2048, "/C=CN/O=Velmora/CN=RSA User", "1.2.840.113549.1.1.11",
         "CONTAINERTYPE_RSA"},
    };
    std::vector<std::string> subjects;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The containers are named KSM2 and KRSA; the later checks use these names.
        const std::string container = std::string("K") + r.name;
        test::test_cert_options options;
        options.key = r.key;
        options.subject = r.subject;
        const test::test_cert cert = test::make_test_cert(dir, r.name, options);
        test::test_cert_options other_options;
        other_options.key = r.key;
        // A second certificate with the same key type but default options; the assertion treats it
        // as one of another key, refused with the key-usage error before the matching certificate
        // goes in.
        const test::test_cert other =
            test::make_test_cert(dir, std::string(r.name) + "other", other_options);

        ASSERT_EQ(post("/skf/createcontainer", dev({"vecname=" + container})),
                  "{\"status\":200,\"message\":\"创建容器成功!\",\"data\":\"" + container + "\"}");
        EXPECT_EQ(post("/skf/verifypin", dev({std::string("pin=") + k_user_pin})),
                  k_ok_head + "校验PIN成功!\"}");
        EXPECT_EQ(post("/skf/importextkeypair", dev({"vecname=" + container, "sign=1",
                                                     "prvKey=" + pkcs8_b64(cert.key_pem)})),
                  k_ok_head + "密钥对导入成功!\"}");
        EXPECT_EQ(
            post("/skf/getcontainertype", dev({"vecname=" + container})),
            std::string(R"({"status": 200, "message":"success", "data": ")") + r.type + "\"}");
        // The foreign certificate is tried first, so a refusal is shown to leave the container
        // able to take the matching one.
        EXPECT_EQ(post("/skf/importcertificate",
                       dev({"vecname=" + container, "sign=1", "cert=" + der_b64(other.der)})),
                  skf_error(500, "密钥用途错误"))
            << "a certificate of another key";
        EXPECT_EQ(post("/skf/importcertificate",
                       dev({"vecname=" + container, "sign=1", "cert=" + der_b64(cert.der)})),
                  k_ok_head + "证书导入成功!\"}");
        EXPECT_EQ(post("/skf/exportcertificate", dev({"vecname=" + container, "sign=1"})),
                  R"({"status": 200, "message":"success", "data":")" + der_b64(cert.der) + "\"}");
        // sign=0 asks for the encryption certificate; only a signing one was imported, so the
        // reply is certificate-not-found.
        EXPECT_EQ(post("/skf/exportcertificate", dev({"vecname=" + container, "sign=0"})),
                  skf_error(500, "证书未发现"))
            << "no fallback to the signing certificate";
        // Subjects in RFC 2253 form with multibyte characters unescaped, pushed in row order (SM2,
        // then RSA), which is the order the joined data must follow.
        subjects.push_back(
            openssl_line("openssl x509 -in " + shell_quote(cert.cert_pem.string()) +
                         " -noout -subject -nameopt RFC2253,-esc_msb | sed 's/^subject=//'"));
    }

    // The certificates of the provider's keys: signing ones, and for sign 0 the signing
    // ones again, as no container holds an encryption certificate.
    for (const char* sign : {"1", "0"}) {
        SCOPED_TRACE(sign);
        const std::string body =
            post("/skf/enumcertificate",
                 {std::string("provider=") + k_provider, std::string("sign=") + sign});
        auto reply = parse(body);
        std::vector<std::string> keys;
        for (const auto& m : reply) keys.emplace_back(m.key());
        // Member order matters here too: data comes before certs.
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "data", "certs"}));
        EXPECT_EQ(str(reply["data"]), subjects[0] + "@##@" + subjects[1]);
        const auto& certs = reply["certs"].as_array();
        ASSERT_EQ(certs.size(), 2u);
        const auto& first = certs[0].as_object();
        std::vector<std::string> entry_keys;
        for (const auto& m : first) entry_keys.emplace_back(m.key());
        // Each entry's members must come in exactly this order, devname first and pubKey last.
        EXPECT_EQ(entry_keys, (std::vector<std::string>{"devname", "vecname", "version", "sigalg",
                                                        "serialNumber", "subjectDN", "issuerDN",
                                                        "notBefore", "notAfter", "pubKey"}));
        // An entry's devname is the device serial k_serial, and its vecname is the container the
        // certificate was imported into.
        EXPECT_EQ(first.at("devname"), k_serial);
        EXPECT_EQ(first.at("vecname"), "KSM2");
        EXPECT_EQ(first.at("sigalg"), rows[0].sig_alg);
        // The second entry carries the RSA row's OID, so the entries follow the order of the
        // containers, SM2 then RSA.
        EXPECT_EQ(certs[1].as_object().at("sigalg"), rows[1].sig_alg);
        // The first entry's serialNumber must be the text 0A1B.
        EXPECT_EQ(first.at("serialNumber"), "0A1B");
    }
    // One device named: with one certificate the data stands alone. (The listing
    // above enumerated the devices anew, which ended the login.)
    login();
    // Deleting KRSA leaves only the SM2 certificate, so data holds one subject with no "@##@"
    // separator and certs has one entry.
    EXPECT_EQ(post("/skf/deletecontainer", dev({"vecname=KRSA"})),
              k_ok_head + "删除容器成功!\", \"data\": \"KRSA\"}");
    auto one = parse(post("/skf/enumcertificate", dev()));
    EXPECT_EQ(str(one["data"]), subjects[0]);
    EXPECT_EQ(one["certs"].as_array().size(), 1u);
}

}  // namespace
}  // namespace velmora::skf_routes_test
