// The /skf key and cryptographic routes over HTTPS, with curl against a running
// velmora_host and the software USB key. Fixed replies are compared as exact bytes;
// what the key makes is checked by independent peers: SM2 signatures by `openssl
// pkeyutl -verify -pkeyopt distid:...`, RSA by pkeyutl, requests by `openssl req
// -verify`, SM4 by `openssl enc`, digests by `openssl dgst -sm3` (Z assembled here),
// key files by `openssl pkcs12 -info -legacy`; and the other way round, ciphertexts
// and signatures made by openssl are opened and verified by the routes.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <thread>

#include "core/codecs.h"
#include "testsupport/running_service.h"
#include "testsupport/service_replies.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::shell_quote;

// Test module name; it appears as the provider field of every request and names the
// VELMORA_SOFTKEY_DIR_ variable that points the service at this suite's key directory.
constexpr char k_module[] = "softkey_test_module";
constexpr char k_device[] = "5E01";  // the serial: this module's display name
// The PINs are given both to the soft device when it is made and to the service through its
// environment, so the two agree.
constexpr char k_user_pin[] = "24681357";
constexpr char k_admin_pin[] = "13572468";
// Sixteen hex digits; SymmetricCiphersEqualOpensslEnc pads these with sixteen zero digits to build
// the IV it expects when a request sends no iv.
constexpr char k_default_iv[] = "0102030405060708";
// The password genprvcert falls back to when pass is absent; SoftwareKeyFilesAndRequests opens the
// resulting PKCS#12 file with it.
constexpr char k_file_password[] = "246802";

std::string hex_of(std::string_view s) { return hex_encode(s); }
std::string bytes_text(const test::bytes& b) { return std::string(b.begin(), b.end()); }

// One soft device and one running service are shared by every test in the suite, so state carries
// over: G1 gains a key pair and a certificate, and I1 gains an encryption pair. A test that reuses
// a container must allow for what earlier tests left in it.
class SkfKeyRoutes : public ::testing::Test {
  protected:
    // Order matters: the device and its keys must exist before the service starts and reads the
    // key directory, and the service must be running before the PIN can be verified. The PIN is
    // verified once here, and no test verifies it again.
    static void SetUpTestSuite() {
        dir_ = new test::temp_dir();
        key_dir_ = (dir_->path() / "key").string();
        test::make_soft_device(key_dir_, k_module,
                               {.serial = k_device,
                                .auth_key_hex = "00112233445566778899aabbccddeeff",
                                .admin_pin = k_admin_pin,
                                .user_pin = k_user_pin,
                                .containers = {"S1", "R1", "E1", "G1", "I1"}});
        // S1, R1 and I1 get signing keys; G1 and E1 stay empty, so E1 serves as the "key not
        // found" case and G1 can be filled by gensignkeypair.
        softkey("gen-key DEV1 APP S1 sm2");
        softkey("gen-key DEV1 APP R1 rsa2048");
        softkey("gen-key DEV1 APP I1 sm2");

        test::service_options options;
        // Every setting reaches the service through the environment: the key directory for this
        // module, default_iv, key_file_password and both device PINs.
        options.env = {{"VELMORA_SOFTKEY_DIR_" + std::string(k_module), key_dir_},
                       {"VELMORA_DEFAULT_IV", k_default_iv},
                       {"VELMORA_KEY_FILE_PASSWORD", k_file_password},
                       {"VELMORA_DEVICE_USER_PIN", k_user_pin},
                       {"VELMORA_DEVICE_ADMIN_PIN", k_admin_pin}};
        service_ = new test::running_service(options);
        ASSERT_TRUE(service_->running());
        ASSERT_EQ(post("/skf/verifypin", {std::string("provider=") + k_module, device_field(),
                                          "appname=APP", std::string("pin=") + k_user_pin}),
                  R"({"status": 200, "message":"校验PIN成功!"})");
    }
    // The service is deleted before the temporary directory, so the host stops before its key
    // files are removed.
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static void softkey(const std::string& args) { test::run_softkey(key_dir_, k_module, args); }

    // The device is addressed by its serial, which doubles as the module's display name.
    static std::string device_field() { return std::string("devname=") + k_device; }
    // provider, devname, appname and vecname of a container.
    static std::vector<std::string> at(const std::string& container,
                                       std::vector<std::string> more = {}) {
        // Provider, device and application are the same for every container route; only vecname
        // changes, and extra fields are appended after it.
        std::vector<std::string> f = {std::string("provider=") + k_module, device_field(),
                                      "appname=APP", "vecname=" + container};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }

    // POSTs the form fields (each "name=value", URL-encoded by curl).
    static std::string post(const std::string& path, const std::vector<std::string>& fields) {
        // Returns the raw reply body, so fixed replies can be compared byte for byte, spacing
        // included.
        return service_->post(path, fields);
    }
    // The reply as a JSON object, which must be a success.
    static boost::json::object post_json(const std::string& path,
                                         const std::vector<std::string>& fields) {
        // Uses EXPECT rather than ASSERT, so a failed status is reported and the test still
        // receives the object and carries on.
        boost::json::object reply = test::post_json(*service_, path, fields);
        EXPECT_EQ(reply["status"], 200) << path << ": " << boost::json::serialize(reply);
        return reply;
    }
    static std::string str(const boost::json::value& v) {
        // boost::json's operator[] inserts null for an absent field, so a missing or non-string
        // field becomes visible angle-bracketed text in a failed comparison instead of an
        // exception from as_string.
        return v.is_string() ? std::string(v.as_string()) : "<" + boost::json::serialize(v) + ">";
    }
    // Whether a second request could follow on the connection of the first.
    static bool connection_kept(const std::string& path, const std::vector<std::string>& fields) {
        return service_->connection_kept(path, fields);
    }

    // Paths are shell-quoted because they are pasted into openssl command lines.
    std::string path(const std::string& name) const {
        return shell_quote((dir_->path() / name).string());
    }
    // Writes the content and returns the quoted path, so a file can be written and named inline
    // within a command.
    std::string put(const std::string& name, const std::string& content) const {
        test::write_file(dir_->path() / name, content);
        return path(name);
    }
    // A non-zero exit is recorded as a failure together with the command and its output, but the
    // output is still returned.
    std::string openssl(const std::string& args) const {
        int status = 0;
        std::string out = test::run_openssl(args, status);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        return out;
    }
    // The container's signing public key as PEM (from /skf/exportpublickey).
    std::string public_pem(const std::string& container) const {
        // sign=1 selects the signing key. The DER key is converted to PEM under a per-container
        // file name, so S1 and R1 keys do not overwrite each other.
        auto reply = post_json("/skf/exportpublickey", at(container, {"sign=1"}));
        put(container + ".pub.der", base64_decode(str(reply["pubKey"])));
        openssl("pkey -pubin -inform DER -in " + path(container + ".pub.der") + " -out " +
                path(container + ".pub.pem"));
        return path(container + ".pub.pem");
    }
    // Returns a plain bool rather than failing, so callers can expect either outcome. SM2 uses SM3
    // with the distinguishing ID the service signs with; RSA uses SHA-256, the routes' default
    // hashalg. v.data and v.sig are overwritten on each call, so calls must not overlap.
    bool pkeyutl_verifies(const std::string& pem, const std::string& data,
                          const std::string& signature, bool sm2) const {
        int status = 0;
        std::string out = test::run_openssl(
            "pkeyutl -verify -pubin -inkey " + pem + " -rawin -in " + put("v.data", data) +
                " -sigfile " + put("v.sig", signature) +
                (sm2 ? " -digest sm3 -pkeyopt distid:1234567812345678" : " -digest sha256"),
            status);
        return status == 0 && out.find("Signature Verified Successfully") != std::string::npos;
    }

    static test::temp_dir* dir_;
    static std::string key_dir_;
    static test::running_service* service_;
};
test::temp_dir* SkfKeyRoutes::dir_ = nullptr;
std::string SkfKeyRoutes::key_dir_;
test::running_service* SkfKeyRoutes::service_ = nullptr;

// Fixed replies compared as exact text: the three lookup failures are 404s.
const std::string k_no_device = R"({"status": 404, "message":"设备不存在!"})";
const std::string k_no_app = R"({"status": 404, "message":"应用不存在!"})";
const std::string k_no_container = R"({"status": 404, "message":"容器不存在!"})";
// SAR_INVALIDPARAMERR, whether from a bound check or from the device layer, goes out through
// reply_skf_error as a 500 with this text, not as a 400.
const std::string k_bad_param = R"({"status": 500, "message":"无效的参数!"})";

TEST_F(SkfKeyRoutes, LookupsParametersAndBounds) {
    const std::string provider = std::string("provider=") + k_module;
    // Each row is one request and its exact reply. The bounds are checked on text length: 34 hex
    // digits make 17 key bytes (more than 16), 66 make 33 IV bytes (more than 32), 1048577 is 2^20
    // + 1, and the 23-digit length saturates in leading_number, so it is refused rather than
    // wrapped.
    struct row {
        const char* name;
        const char* path;
        std::vector<std::string> fields;
        std::string expected;
    } rows[] = {
        {"missing provider",
         "/skf/genrandom",
         {device_field(), "length=4"},
         R"({"status": 400, "message":"Missing Parameter:[provider]!"})"},
        {"bad devname",
         "/skf/genrandom",
         {provider, "devname=XYZ", "length=4"},
         R"({"status": 400, "message":"Parameter:[devname] bad format at position [1]!"})"},
        {"bad bitslen", "/skf/gensignkeypair", at("G1", {"bitslen=512"}),
         R"({"status": 400, "message":"Parameter:[bitslen] bad format at position [1]!"})"},
        {"no device", "/skf/genrandom", {provider, "devname=5E99", "length=4"}, k_no_device},
        {"no application",
         "/skf/exportpublickey",
         {provider, device_field(), "appname=NOAPP", "vecname=S1", "sign=1"},
         k_no_app},
        {"no container", "/skf/exportpublickey", at("NOPE", {"sign=1"}), k_no_container},
        {"empty container", "/skf/exportpublickey", at("E1", {"sign=1"}),
         R"({"status": 500, "message":"密钥未发现!"})"},
        {"length above 1 MiB",
         "/skf/genrandom",
         {provider, device_field(), "length=1048577"},
         k_bad_param},
        {"length that overflows",
         "/skf/genrandom",
         {provider, device_field(), "length=99999999999999999999999"},
         k_bad_param},
        {"key above 16 bytes",
         "/skf/encrypt",
         {provider, device_field(), "symalgid=SGD_SM4_ECB", "key=" + std::string(34, 'a'),
          "data=x"},
         k_bad_param},
        {"iv above 32 bytes",
         "/skf/mac",
         {provider, device_field(), "symalgid=SGD_SM4_MAC", "key=00", "iv=" + std::string(66, '0'),
          "data=x"},
         k_bad_param},
        {"sign without key or device", "/skf/ukeysigndata", {provider, "data=x"}, k_bad_param},
        {"verify without key or device",
         "/skf/ukeyverify",
         {provider, "data=x", "signature=AA=="},
         k_bad_param},
        {"unknown hash for PKCS#7", "/skf/pkcs7signdata", at("S1", {"data=x", "hashalg=SGD_X"}),
         k_bad_param},
        {"key file of a certificate that does not decode",
         "/skf/genprvcert",
         {"prvKey=AAAA", "cert=MIIBAAAA"},
         k_bad_param},
    };
    // The trace name identifies which row failed, because all rows share one expectation.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(post(r.path, r.fields), r.expected);
    }
    // A missing device makes the handler return false, so the connection is not kept; a successful
    // genrandom keeps it.
    EXPECT_FALSE(connection_kept("/skf/genrandom", {provider, "devname=5E99", "length=4"}));
    EXPECT_TRUE(connection_kept("/skf/genrandom", {provider, device_field(), "length=4"}));
}

// Random lengths, software digests, refused zero bytes, and the container digest compared with one
// built step by step through openssl.
TEST_F(SkfKeyRoutes, RandomAndDigests) {
    const std::string provider = std::string("provider=") + k_module;
    // Leading digits only; none ask for nothing.
    EXPECT_EQ(
        str(post_json("/skf/genrandom", {provider, device_field(), "length=16"})["data"]).size(),
        32u);
    // leading_number stops at the first non-digit, so "4abc" asks for 4 bytes and gets 8 hex
    // digits.
    EXPECT_EQ(
        str(post_json("/skf/genrandom", {provider, device_field(), "length=4abc"})["data"]).size(),
        8u);
    // "ab" has no leading digit, so the length is 0; the test accepts either an empty data field
    // or a device failure for a zero-length request.
    const std::string random = post("/skf/genrandom", {provider, device_field(), "length=ab"});
    EXPECT_TRUE(random == R"({"status": 200, "message":"success", "data": ""})" ||
                random.find(R"("status": 500)") != std::string::npos)
        << random;

    // Software: the named digest of the data (SHA-256 by default).
    EXPECT_EQ(
        post("/skf/digest", {provider, "data=abc"}),
        R"({"status": 200, "message":"success", "data":"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"})");
    const std::string sm3_abc = "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0";
    // 616263 is abc in hex, so coding=hex feeds the same three bytes as plain data while hashalg
    // selects SM3.
    EXPECT_EQ(post("/skf/digest", {provider, "data=616263", "coding=hex", "hashalg=SGD_SM3"}),
              R"({"status": 200, "message":"success", "data":")" + sm3_abc + "\"}");
    // Plain data is read up to a zero byte, so one there is refused, not digested in part.
    const struct {
        const char* body;
        const char* reply;
    } cut[] = {
        {"data=a%00b",
         R"({"status": 400, "message":"Parameter:[data] bad format at position [2]!"})"},
        {"data=ab&coding=plain%00hex",
         R"({"status": 400, "message":"Parameter:[coding] bad format at position [6]!"})"},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.body);
        std::string reply;
        // The body is sent raw with --data-binary, so the %00 escape reaches the service exactly
        // as written instead of passing through the post helper's field encoding.
        EXPECT_EQ(service_->curl("--data-binary " + shell_quote(provider + "&" + c.body) + " " +
                                     shell_quote(service_->url("/skf/digest")),
                                 reply),
                  0);
        EXPECT_EQ(reply, c.reply);
    }

    // With the container: SM3 over Z of its key and the data, whatever hashalg says.
    test::write_file(
        dir_->path() / "s1.der",
        base64_decode(str(post_json("/skf/exportpublickey", at("S1", {"sign=1"}))["pubKey"])));
    const std::string der = test::read_file(dir_->path() / "s1.der");
    // The uncompressed point ends the DER key, and each coordinate of a 256-bit key is 32 bytes,
    // so the last 64 bytes are the point.
    const std::string point = der.substr(der.size() - 64);  // X || Y
    // 0x0080 is 128, the bit length of the 16-character ID that follows; the fixed bytes and the
    // point complete the input Z is hashed from.
    const std::string z_input =
        std::string("\x00\x80", 2) + "1234567812345678" +
        bytes_text(
            test::from_hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                           "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                           "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                           "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0")) +
        point;
    openssl("dgst -sm3 -binary -out " + path("z.bin") + " " + put("z.in", z_input));
    const std::string z = test::read_file(dir_->path() / "z.bin");
    // The expected digest is SM3 over Z followed by the data. With -r, openssl prints the hex
    // digest first, so its first 64 characters are the value.
    const std::string expected = openssl("dgst -sm3 -r " + put("zm.in", z + "message"));
    // Uppercased because the route's hex output is uppercase and the comparison is exact.
    const std::string upper = [&] {
        std::string h = expected.substr(0, 64);
        for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return h;
    }();
    // hashalg=SGD_SHA1 is ignored here: with devname and vecname present, the container path
    // produces the SM3 digest over Z.
    EXPECT_EQ(post("/skf/digest", at("S1", {"data=message", "hashalg=SGD_SHA1"})),
              R"({"status": 200, "message":"success", "data":")" + upper + "\"}");
    // The same key given as pubKey gives the same digest without a device.
    EXPECT_EQ(post("/skf/digest", {provider, "data=message", "pubKey=" + base64_encode(der)}),
              R"({"status": 200, "message":"success", "data":")" + upper + "\"}");
}

// SM4 through the device routes, checked against openssl enc in both directions.
TEST_F(SkfKeyRoutes, SymmetricCiphersEqualOpensslEnc) {
    const std::string provider = std::string("provider=") + k_module;
    // Thirty-two hex digits, exactly the 16-byte key bound.
    const std::string key = "0123456789ABCDEFFEDCBA9876543210";
    // Twenty-five bytes is not a multiple of the 16-byte block, so padding is exercised: CBC
    // output is two blocks.
    const std::string data = "sixteen byte blk and more";
    // Every call rewrites p.bin and c.bin, so each result must be read before the next call.
    const auto enc = [&](const std::string& mode, const std::string& iv) {
        openssl("enc -e -sm4-" + mode + " -K " + key + (iv.empty() ? "" : " -iv " + iv) + " -in " +
                put("p.bin", data) + " -out " + path("c.bin"));
        return test::read_file(dir_->path() / "c.bin");
    };
    const std::string default_iv16 = std::string(k_default_iv) + "0000000000000000";
    const std::vector<std::string> common = {provider, device_field(), "key=" + key};
    auto with = [&](std::vector<std::string> more) {
        auto f = common;
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // ECB takes no IV, so none is sent to either side.
    EXPECT_EQ(
        post("/skf/encrypt", with({"symalgid=SGD_SM4_ECB", "data=" + data})),
        R"({"status": 200, "message":"success", "data":")" + base64_encode(enc("ecb", "")) + "\"}");
    // Without iv: the setting default_iv, extended with zeros.
    const std::string cbc = enc("cbc", default_iv16);
    // The data travels hex-coded and no iv is sent, so the route uses the default_iv setting.
    EXPECT_EQ(
        post("/skf/encrypt", with({"symalgid=SGD_SM4_CBC", "data=" + hex_of(data), "coding=hex"})),
        R"({"status": 200, "message":"success", "data":")" + base64_encode(cbc) + "\"}");
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    // The test expects the MAC to equal the last CBC block: 25 bytes pad to 32, and substr(16)
    // keeps the second block.
    EXPECT_EQ(post("/skf/mac", with({"symalgid=SGD_SM4_MAC", "iv=" + iv, "data=" + data})),
              R"({"status": 200, "message":"success", "data":")" +
                  hex_of(enc("cbc", iv).substr(16)) + "\"}");

    // openssl's ciphertext opened by the device, with and without a text view.
    EXPECT_EQ(post("/skf/decrypt", with({"symalgid=SGD_SM4_CBC", "data=" + base64_encode(cbc)})),
              R"({"status":200,"message":"success","data":")" + base64_encode(data) +
                  R"(","text":")" + data + "\"}");
    // Byte 0xFF never occurs in UTF-8, so this plaintext comes back without a text field.
    openssl("enc -e -sm4-ecb -K " + key + " -in " + put("b.bin", "\xB2\xE2\xFF") + " -out " +
            path("b.enc"));
    EXPECT_EQ(
        post("/skf/decrypt",
             with({"symalgid=SGD_SM4_ECB",
                   "data=" + base64_encode(test::read_file(dir_->path() / "b.enc"))})),
        R"({"status":200,"message":"success","data":")" + base64_encode("\xB2\xE2\xFF") + "\"}");
}

// A failure of the crypto library inside the USB-key module reaches the service's log:
// a block that decrypts to no valid padding.
TEST_F(SkfKeyRoutes, TheModulesCryptoFailuresReachTheLog) {
    const std::string key = "0123456789ABCDEFFEDCBA9876543210";
    // Sixteen zero bytes encrypted without padding decrypt to a block whose last byte is zero,
    // which is not valid padding, so the module's decrypt fails inside its crypto library.
    openssl("enc -e -sm4-ecb -nopad -K " + key + " -in " + put("z.bin", std::string(16, '\0')) +
            " -out " + path("z.enc"));
    // Only the text added after this point is searched, because the log is shared by the whole
    // suite.
    const std::string before = service_->log_text();
    EXPECT_EQ(
        post("/skf/decrypt", {std::string("provider=") + k_module, device_field(), "key=" + key,
                              "symalgid=SGD_SM4_ECB",
                              "data=" + base64_encode(test::read_file(dir_->path() / "z.enc"))}),
        R"({"status": 500, "message":"解密时做补丁错误!"})");
    // The reply is written before the request ends; the line is written while the module
    // runs, before the reply.
    const std::string log = service_->log_text();
    // The log only grows, so the new part is the suffix beyond the earlier length.
    ASSERT_GE(log.size(), before.size());
    const std::string added = log.substr(before.size());
    EXPECT_NE(added.find("openssl_error: "), std::string::npos) << added;
    EXPECT_NE(added.find("bad decrypt"), std::string::npos) << added;
}

// Device and software signatures verified by openssl, and openssl signatures verified by the
// routes.
TEST_F(SkfKeyRoutes, SignaturesBothWays) {
    const std::string provider = std::string("provider=") + k_module;
    const std::string data = "to be signed";
    // Both PEM files are made before any signing, from the keys the routes will sign with.
    const std::string sm2_pem = public_pem("S1");
    const std::string rsa_pem = public_pem("R1");

    // In the device, even with a software key given too.
    auto sm2 = post_json("/skf/ukeysigndata",
                         at("S1", {"data=" + data, "prvKey=" + std::string(64, '1')}));
    EXPECT_TRUE(pkeyutl_verifies(sm2_pem, data, base64_decode(str(sm2["signature"])), true));
    // R1 is RSA; with no hashalg the default is SHA-256, which is what pkeyutl_verifies uses for
    // RSA.
    auto rsa = post_json("/skf/ukeysigndata", at("R1", {"data=" + hex_of(data), "coding=hex"}));
    EXPECT_TRUE(pkeyutl_verifies(rsa_pem, data, base64_decode(str(rsa["signature"])), false));
    EXPECT_EQ(str(rsa["message"]), "success");

    // In software with a PKCS#8 key; openssl verifies it.
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + path("soft.pem"));
    openssl("pkey -in " + path("soft.pem") + " -pubout -out " + path("soft.pub"));
    openssl("pkcs8 -topk8 -nocrypt -in " + path("soft.pem") + " -outform DER -out " +
            path("soft.p8"));
    const std::string soft_key = base64_encode(test::read_file(dir_->path() / "soft.p8"));
    // soft_sign receives the base64 PKCS#8 DER exactly as sent.
    auto soft = post_json("/skf/ukeysigndata",
                          {provider, "data=" + data, "hashalg=SGD_SM3", "prvKey=" + soft_key});
    EXPECT_TRUE(
        pkeyutl_verifies(path("soft.pub"), data, base64_decode(str(soft["signature"])), true));

    // openssl's signatures verified by the routes: on the device with the container's
    // key, and in software with pubKey even when a device is named.
    const std::string verified = R"({"status": 200, "message":"验证签名通过！"})";
    // openssl signs with the same distinguishing ID the routes use, so Z agrees on both sides.
    openssl("pkeyutl -sign -inkey " + path("soft.pem") +
            " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + put("d.txt", data) +
            " -out " + path("d.sig"));
    const std::string soft_sig = base64_encode(test::read_file(dir_->path() / "d.sig"));
    openssl("pkey -pubin -in " + path("soft.pub") + " -outform DER -out " + path("soft.spki"));
    const std::string soft_spki = base64_encode(test::read_file(dir_->path() / "soft.spki"));
    // Although S1 is named, pubKey is present, so verification runs in software with openssl's
    // key.
    EXPECT_EQ(post("/skf/ukeyverify", at("S1", {"data=" + data, "signature=" + soft_sig,
                                                "hashalg=SGD_SM3", "pubKey=" + soft_spki})),
              verified);
    // Without pubKey, the container's key on the device verifies the signature the device made
    // earlier.
    EXPECT_EQ(
        post("/skf/ukeyverify", at("S1", {"data=" + data, "signature=" + str(sm2["signature"])})),
        verified);
    // Only the status prefix is checked; the message text comes from the device's code.
    EXPECT_EQ(post("/skf/ukeyverify",
                   at("S1", {"data=" + data + "!", "signature=" + str(sm2["signature"])}))
                  .find(R"({"status": 500, "message":")"),
              0u);
    // No device is named, so the software path fails with its own fixed text.
    EXPECT_EQ(post("/skf/ukeyverify", {provider, "data=" + data + "!", "signature=" + soft_sig,
                                       "hashalg=SGD_SM3", "pubKey=" + soft_spki}),
              R"({"status": 500, "message":"HASH值不相等!"})");
}

// Public-key encryption and private-key decryption for both SM2 (S1) and RSA (R1).
TEST_F(SkfKeyRoutes, PublicKeyCiphers) {
    const std::string plain = "opened in the key";
    for (const char* c : {"S1", "R1"}) {
        SCOPED_TRACE(c);
        // Encrypted by the route in software, opened in the device.
        auto ct = post_json("/skf/ukeyencrypt", at(c, {"sign=1", "plaintext=" + plain}));
        // ukeydecrypt builds its reply with hex data, whereas /skf/decrypt uses base64.
        EXPECT_EQ(post("/skf/ukeydecrypt", at(c, {"sign=1", "ciphertext=" + str(ct["data"])})),
                  R"({"status":200,"message":"success","data":")" + hex_of(plain) +
                      R"(","text":")" + plain + "\"}");
        // Encrypted by openssl to the exported key.
        openssl("pkeyutl -encrypt -pubin -inkey " + public_pem(c) + " -in " + put("pt", plain) +
                " -out " + path("ct"));
        auto opened = post_json(
            "/skf/ukeydecrypt",
            at(c, {"sign=1", "ciphertext=" + base64_encode(test::read_file(dir_->path() / "ct"))}));
        EXPECT_EQ(str(opened["text"]), plain);
    }
}

// Key generation, export, a certificate request, issuance and PKCS#7 signing, all on G1.
TEST_F(SkfKeyRoutes, KeyPairsRequestsAndPkcs7) {
    // A new SM2 signing key pair, then the same key exported.
    auto made = post_json("/skf/gensignkeypair", at("G1", {"bitslen=256"}));
    auto exported = post_json("/skf/exportpublickey", at("G1", {"sign=1"}));
    // Generation and export must return the same DER key.
    EXPECT_EQ(made["pubKey"], exported["pubKey"]);
    EXPECT_EQ(exported["bitslen"], 256);
    // boost::json keeps insertion order, so the reply begins with status, message, bitslen and
    // pubKey in that order.
    EXPECT_EQ(boost::json::serialize(exported).find(
                  R"({"status":200,"message":"success","bitslen":256,"pubKey":")"),
              0u);

    // A request signed in the device, issued by a CA, the certificate imported; then
    // PKCS#7 signatures with it.
    auto csr = post_json("/skf/gensigncsr", at("G1", {"subject=CN=Route Holder,O=Org"}));
    test::write_file(dir_->path() / "g1.csr", base64_decode(str(csr["data"])));
    EXPECT_TRUE(test::openssl_request_verifies(dir_->path() / "g1.csr", true, true));
    test::test_cert_options ca_options;
    ca_options.key = test::test_key::sm2;
    ca_options.subject = "/CN=Route CA";
    const auto ca = test::make_test_cert(*dir_, "ca", ca_options);
    // The CA signs the request with SM3 and the same distinguishing ID on both signing and
    // verification.
    openssl("x509 -req -inform DER -in " + path("g1.csr") + " -CA " +
            shell_quote(ca.cert_pem.string()) + " -CAkey " + shell_quote(ca.key_pem.string()) +
            " -set_serial 9 -days 9 -sm3 -sigopt distid:1234567812345678 -vfyopt "
            "distid:1234567812345678 -out " +
            path("g1.crt"));
    // The issued certificate is placed in G1's signing slot before any PKCS#7 signature is
    // requested.
    softkey("import-cert DEV1 APP G1 sign " + (dir_->path() / "g1.crt").string());
    openssl("x509 -in " + path("g1.crt") + " -pubkey -noout -out " + path("g1.pub"));
    const std::string data = "pkcs7 content";
    auto attached = post_json("/skf/pkcs7signdata", at("G1", {"data=" + data, "attached=1"}));
    test::write_file(dir_->path() / "att.p7", base64_decode(str(attached["signature"])));
    const std::string dump = openssl("asn1parse -inform DER -in " + path("att.p7"));
    EXPECT_NE(dump.find(":1.2.156.10197.6.1.4.2.2"), std::string::npos) << dump;
    EXPECT_NE(dump.find(data), std::string::npos) << dump;
    // The test expects "0x" to be read as 0, giving a detached signature.
    auto detached = post_json("/skf/pkcs7signdata", at("G1", {"data=" + data, "attached=0x"}));
    const std::string p7 = base64_decode(str(detached["signature"]));
    // Detached: the content is not in it; the last OCTET STRING is the signature.
    EXPECT_EQ(p7.find(data), std::string::npos);
    const std::string ddump = openssl("asn1parse -inform DER -in " + put("det.p7", p7));
    const size_t last = ddump.rfind("OCTET STRING");
    ASSERT_NE(last, std::string::npos);
    // asn1parse lines begin with the byte offset; stoul skips the leading spaces and stops at the
    // colon.
    const size_t offset = std::stoul(ddump.substr(ddump.rfind('\n', last) + 1));
    // -strparse parses the OCTET STRING's contents, which is the DER signature verified below.
    openssl("asn1parse -inform DER -in " + path("det.p7") + " -strparse " + std::to_string(offset) +
            " -noout -out " + path("det.sig"));
    EXPECT_TRUE(
        pkeyutl_verifies(path("g1.pub"), data, test::read_file(dir_->path() / "det.sig"), true));
}

// Software-only routes: a request with a made or given key, and PKCS#12 key files.
TEST_F(SkfKeyRoutes, SoftwareKeyFilesAndRequests) {
    // /skf/genextsigncsr: a made SM2 key and a given RSA key.
    auto made = post_json("/skf/genextsigncsr", {"subject=CN=Soft,O=Org", "bitslen=256"});
    test::write_file(dir_->path() / "soft.csr", base64_decode(str(made["signCSR"])));
    EXPECT_TRUE(test::openssl_request_verifies(dir_->path() / "soft.csr", true, true));
    EXPECT_FALSE(str(made["prvKey"]).empty());
    test::test_cert_options rsa_options;
    rsa_options.subject = "/CN=RSA File";
    const auto rsa = test::make_test_cert(*dir_, "rsafile", rsa_options);
    openssl("pkcs8 -topk8 -nocrypt -in " + shell_quote(rsa.key_pem.string()) +
            " -outform DER -out " + path("rsa.p8"));
    const std::string rsa_key = base64_encode(test::read_file(dir_->path() / "rsa.p8"));
    const std::string given =
        post("/skf/genextsigncsr", {"subject=CN=Given", "bitslen=1024", "prvkey=" + rsa_key});
    EXPECT_EQ(given.find(R"({"status":200,"message":"success","prvKey":")" + rsa_key +
                         R"(","signCSR":")"),
              0u)
        << given;

    // /skf/genprvcert: a PKCS#12 file for the RSA certificate, read by openssl with the
    // algorithms it must carry; without pass the setting protects it.
    const std::string cert = base64_encode(std::string(rsa.der.begin(), rsa.der.end()));
    // Two cases: an explicit pass, and no pass, where key_file_password applies.
    for (const auto& [fields, password] :
         {std::pair<std::vector<std::string>, std::string>{
              {"prvKey=" + rsa_key, "cert=" + cert, "pass=778899"}, "778899"},
          {{"prvKey=" + rsa_key, "cert=" + cert}, k_file_password}}) {
        auto file = post_json("/skf/genprvcert", fields);
        test::write_file(dir_->path() / "k.p12", base64_decode(str(file["data"])));
        const std::string info = openssl("pkcs12 -info -legacy -noout -in " + path("k.p12") +
                                         " -passin pass:" + password);
        EXPECT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
        EXPECT_NE(info.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos)
            << info;
        EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos)
            << info;
    }
    // A key that is not the certificate's: the code make_pfx gave.
    const std::string other =
        post("/skf/genprvcert", {"prvKey=" + str(made["prvKey"]), "cert=" + cert});
    // A key that is not the certificate's is a library failure for a PKCS#12 file;
    // a certificate that does not decode is bad input (0x0A000006).
    EXPECT_EQ(other, R"({"status": 500, "message":"失败!"})");
    // The same truncated certificate as the bounds table, here with a real key: it is still bad
    // input.
    EXPECT_EQ(post("/skf/genprvcert", {"prvKey=" + rsa_key, "cert=MIIBAAAA"}), k_bad_param);
}

// A raw SM2 scalar is imported as I1's encryption pair, then used to open openssl's ciphertext.
TEST_F(SkfKeyRoutes, ImportEncryptionKeyPair) {
    // The raw SM2 scalar of an encryption certificate, wrapped by the device layer.
    test::test_cert_options o;
    o.key = test::test_key::sm2;
    o.subject = "/CN=Enc";
    const auto enc = test::make_test_cert(*dir_, "enc", o);
    const std::string text =
        openssl("pkey -in " + shell_quote(enc.key_pem.string()) + " -text -noout");
    // "priv:" then the scalar in colon-separated hex lines, up to "pub:".
    std::string digits;
    // Collects the hex digits between "priv:" and "pub:", skipping the colons and line breaks.
    for (size_t i = text.find("priv:") + 5; i < text.find("pub:"); ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
    std::string scalar = bytes_text(test::from_hex(digits));
    // openssl may print a leading zero byte when the scalar's top bit is set; dropping it leaves
    // 32 bytes.
    if (scalar.size() == 33 && scalar[0] == '\0') scalar.erase(0, 1);
    ASSERT_EQ(scalar.size(), 32u);
    const std::string cert = base64_encode(std::string(enc.der.begin(), enc.der.end()));
    EXPECT_EQ(post("/skf/importenckeypair",
                   at("I1", {"prvKey=" + base64_encode(scalar), "cert=" + cert})),
              R"({"status": 200, "message":"导入加密密钥对成功!"})");
    openssl("x509 -in " + shell_quote(enc.cert_pem.string()) + " -pubkey -noout -out " +
            path("enc.pub"));
    openssl("pkeyutl -encrypt -pubin -inkey " + path("enc.pub") + " -in " +
            put("e.txt", "for enc") + " -out " + path("e.ct"));
    // sign=0 selects the encryption key that was just imported.
    auto opened = post_json(
        "/skf/ukeydecrypt",
        at("I1",
           {"sign=0", "ciphertext=" + base64_encode(test::read_file(dir_->path() / "e.ct"))}));
    EXPECT_EQ(str(opened["text"]), "for enc");
    // An encryption certificate with an RSA key.
    test::test_cert_options r;
    const auto rsa = test::make_test_cert(*dir_, "encrsa", r);
    // The SM2 scalar paired with a certificate from default options is refused with a key-type
    // error.
    EXPECT_EQ(
        post("/skf/importenckeypair",
             at("I1", {"prvKey=" + base64_encode(scalar),
                       "cert=" + base64_encode(std::string(rsa.der.begin(), rsa.der.end()))})),
        R"({"status": 500, "message":"密钥类型错误!"})");
}

// Two threads drive one key at once.
TEST_F(SkfKeyRoutes, TwoClientsSerialiseOnTheKey) {
    // Signatures and digests from two clients at once: every reply is whole and right.
    const std::string sm2_pem = public_pem("S1");
    // Each vector is written by only one thread, and b is read only after join.
    std::vector<std::string> a, b;
    std::thread other([&] {
        for (int i = 0; i < 15; ++i)
            b.push_back(post("/skf/digest", at("S1", {"data=m" + std::to_string(i)})));
    });
    for (int i = 0; i < 15; ++i)
        a.push_back(post("/skf/ukeysigndata", at("S1", {"data=m" + std::to_string(i)})));
    other.join();
    for (int i = 0; i < 15; ++i) {
        // SM2 signatures differ from run to run, so they are verified rather than compared.
        boost::json::object sig = boost::json::parse(a[i]).as_object();
        EXPECT_TRUE(pkeyutl_verifies(sm2_pem, "m" + std::to_string(i),
                                     base64_decode(str(sig["signature"])), true));
        // The digest is deterministic, so a fresh request afterwards must return exactly the reply
        // produced under contention.
        EXPECT_EQ(b[i], post("/skf/digest", at("S1", {"data=m" + std::to_string(i)})));
    }
}

}  // namespace
}  // namespace velmora
