// The /csp routes over HTTPS with curl against a running velmora_host, with the real
// import program beside it: the provider list as the installed-provider file gives
// it, and imports checked in the user's store (certstore list), the key container
// (a signature by it verified by openssl pkeyutl) and the failure answers.
#include "service/csp_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "core/codecs.h"
#include "platform/capi/crypt_provider.h"
#include "platform/win/last_error.h"
#include "platform/win/process_api.h"
#include "testsupport/running_service.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::shell_quote;
using test::temp_dir;

constexpr char k_key_file_password[] = "246810";
const std::string k_ok_reply = "{\"status\": 200, \"message\":\"操作成功完成。\"}";

std::string der_base64(const std::filesystem::path& pem_or_der, const char* what) {
    std::string out;
    const std::string cmd = std::string("openssl ") + what + " -in " +
                            shell_quote(pem_or_der.string()) + " -outform DER | base64 -w0";
    EXPECT_EQ(test::run_command(cmd, out), 0) << out;
    return out;
}

std::string pkcs8_base64(const test::test_cert& c) {
    return der_base64(c.key_pem, "pkcs8 -topk8 -nocrypt");
}
std::string cert_base64(const test::test_cert& c) { return der_base64(c.cert_pem, "x509"); }

// Owns a home folder for the service's user data, so the test can read the store.
class CspRoutes : public ::testing::Test {
  protected:
    static test::service_options options(const std::filesystem::path& home,
                                         bool with_helper = true) {
        test::service_options o;
        o.env["VELMORA_HOME"] = home.string();
        o.env["VELMORA_KEY_FILE_PASSWORD"] = k_key_file_password;
        if (with_helper) o.extra_files = {"vaultlink"};
        return o;
    }

    static std::string post(const test::running_service& svc, const std::string& path,
                            const std::vector<std::string>& fields) {
        std::string args;
        for (const auto& f : fields) args += " --data-urlencode " + shell_quote(f);
        std::string out;
        EXPECT_EQ(svc.curl(args + " " + shell_quote(svc.url(path)), out), 0);
        return out;
    }

    std::string certstore_list() const {
        std::string out;
        test::run_command("VELMORA_HOME=" + shell_quote(home_.path().string()) + " " +
                              shell_quote((test::bin_dir() / "certstore").string()) + " list",
                          out);
        return out;
    }

    temp_dir home_;
    temp_dir work_;
};

TEST_F(CspRoutes, ProviderListPutsTheFixedNameFirstAndLeavesOutOtherMicrosoftNames) {
    test::running_service svc(options(home_.path(), false));
    const std::string prefix = R"({"status": 200, "message":"success", "data": ")";
    EXPECT_EQ(post(svc, "/csp/getcsplist", {}),
              prefix + "Microsoft Enhanced Cryptographic Provider v1.0\"}");

    std::filesystem::create_directories(home_ / "csp");
    test::write_file(home_ / "csp" / "providers",
                     "1\tZeta Vendor CSP\n1\tmicrosoft lower case\n1\tMicrosoft Fake "
                     "Provider\n1\tAlpha SM2 CSP\n");
    EXPECT_EQ(post(svc, "/csp/getcsplist", {}),
              prefix +
                  "Microsoft Enhanced Cryptographic Provider v1.0@##@Alpha SM2 CSP@##@microsoft "
                  "lower case@##@Zeta "
                  "Vendor CSP\"}");
}

TEST_F(CspRoutes, AnRsaPairLandsInTheStoreWithAKeyThatSigns) {
    const test::test_cert alice =
        test::make_test_cert(work_, "alice", {.subject = "/CN=Alice Import"});
    test::running_service svc(options(home_.path()));
    const std::string container = "my \"box\" \\ {1}";
    EXPECT_EQ(post(svc, "/csp/importcertstore",
                   {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice),
                    "vecname=" + container}),
              k_ok_reply);
    const std::string listed = certstore_list();
    EXPECT_NE(listed.find("Alice Import"), std::string::npos) << listed;
    EXPECT_NE(listed.find(container), std::string::npos) << listed;

    // The container's key signs, and openssl verifies the signature with the certificate.
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    const std::u16string container16 = velmora::utf8_to_utf16(container);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, container16.c_str(), nullptr, PROV_RSA_AES, 0))
        << GetLastError();
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    const std::string message = "imported through vaultlink";
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()),
                              static_cast<DWORD>(message.size()), 0));
    DWORD len = 0;
    ASSERT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
    test::bytes sig(len);
    ASSERT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    ::unsetenv("VELMORA_HOME");
    std::reverse(sig.begin(), sig.end());
    test::write_binary(work_ / "sig.bin", sig);
    test::write_file(work_ / "msg.txt", message);
    std::string out;
    const std::string pub = shell_quote((work_ / "pub.pem").string());
    test::run_command("openssl x509 -in " + shell_quote(alice.cert_pem.string()) +
                          " -pubkey -noout > " + pub + " && openssl dgst -sha256 -verify " + pub +
                          " -signature " + shell_quote((work_ / "sig.bin").string()) + " " +
                          shell_quote((work_ / "msg.txt").string()),
                      out, true);
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

TEST_F(CspRoutes, FailuresAnswerWithTheirTexts) {
    const test::test_cert alice = test::make_test_cert(work_, "alice", {});
    const test::test_cert bob = test::make_test_cert(work_, "bob", {});
    test::running_service svc(options(home_.path()));
    // make_pfx refuses a key that is not the certificate's.
    EXPECT_EQ(post(svc, "/csp/importcertstore",
                   {"prvKey=" + pkcs8_base64(bob), "cert=" + cert_base64(alice)}),
              "{\"status\": 500, \"message\":\"无效的参数!\"}");
    // The import program refuses a container that exists: the second import fails.
    const std::vector<std::string> fields = {"prvKey=" + pkcs8_base64(alice),
                                             "cert=" + cert_base64(alice), "vecname=taken"};
    EXPECT_EQ(post(svc, "/csp/importcertstore", fields), k_ok_reply);
    EXPECT_EQ(post(svc, "/csp/importcertstore", fields),
              "{\"status\": 500, \"message\":\"文件存在。\"}");
    // Parameter rules: cert must look like a certificate.
    EXPECT_EQ(post(svc, "/csp/importcertstore", {"prvKey=" + pkcs8_base64(alice), "cert=abc"})
                  .substr(0, 15),
              "{\"status\": 400,");

    test::running_service without_helper(options(home_.path(), false));
    EXPECT_EQ(post(without_helper, "/csp/importcertstore",
                   {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice)}),
              "{\"status\": 500, \"message\":\"系统找不到指定的文件。\"}");

    // Without a logon session (no runtime folder of the user's own) nothing is started.
    temp_dir shared_runtime;
    ::chmod(shared_runtime.path().c_str(), 0755);
    test::service_options no_session = options(home_.path());
    no_session.env["XDG_RUNTIME_DIR"] = shared_runtime.path().string();
    test::running_service outside(no_session);
    EXPECT_EQ(post(outside, "/csp/importcertstore",
                   {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice)}),
              "{\"status\": 500, \"message\":\"操作无法完成。应该重试。\"}");
}

TEST_F(CspRoutes, ImportsRunSideBySideAndBlockNothingElse) {
    const test::test_cert alice = test::make_test_cert(work_, "alice", {});
    // A slow stand-in for the import program first: other routes answer meanwhile.
    test::write_file(work_ / "vaultlink", "#!/bin/sh\nsleep 3\nexit 13\n");
    ::chmod((work_ / "vaultlink").c_str(), 0755);
    test::service_options o = options(home_.path(), false);
    o.extra_files = {work_ / "vaultlink"};
    {
        test::running_service slow(o);
        auto import = std::async(std::launch::async, [&] {
            return post(slow, "/csp/importcertstore",
                        {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice)});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(post(slow, "/util/b64encode", {"data=x"}),
                  R"({"status": 200, "message":"success", "data": "eA=="})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(import.get(), "{\"status\": 500, \"message\":\"数据无效。\"}");
    }
    // The real program, four imports at once: each its own answer and container.
    test::running_service svc(options(home_.path()));
    std::vector<test::test_cert> certs;
    for (int i = 0; i < 4; ++i)
        certs.push_back(test::make_test_cert(work_, "p" + std::to_string(i),
                                             {.subject = "/CN=P" + std::to_string(i)}));
    std::vector<std::future<std::string>> imports;
    for (int i = 0; i < 4; ++i)
        imports.push_back(std::async(std::launch::async, [&, i] {
            return post(svc, "/csp/importcertstore",
                        {"prvKey=" + pkcs8_base64(certs[i]), "cert=" + cert_base64(certs[i]),
                         "vecname=parallel-" + std::to_string(i)});
        }));
    for (auto& f : imports) EXPECT_EQ(f.get(), k_ok_reply);
    const std::string listed = certstore_list();
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(listed.find("parallel-" + std::to_string(i)), std::string::npos) << listed;
}

// An SM2 pair goes into the software USB key of the provider's module, the PIN typed
// into the import program's PIN dialog (a pinentry stand-in answers it).
TEST_F(CspRoutes, AnSm2PairLandsInTheUsbKey) {
    const test::test_cert sm2 = test::make_test_cert(
        work_, "sm2user", {.key = test::test_key::sm2, .subject = "/CN=SM2 User"});
    const std::string softkey = shell_quote((test::bin_dir() / "softkey").string()) + " --dir " +
                                shell_quote((home_ / "softkey" / "mtoken_gm3000").string());
    std::string out;
    ASSERT_EQ(
        test::run_command(
            softkey +
                " create-device KEY1 --serial SN1 --auth-key 00112233445566778899AABBCCDDEEFF && " +
                softkey + " create-app KEY1 APP --admin-pin 11111111 --user-pin 12345678",
            out, true),
        0)
        << out;
    test::write_file(
        work_ / "pinentry",
        "#!/bin/sh\necho 'OK ready'\nwhile read -r cmd rest; do\n  case \"$cmd\" in\n"
        "    GETPIN) echo 'D 12345678'; echo OK;;\n    BYE) echo OK; exit 0;;\n    *) echo OK;;\n"
        "  esac\ndone\n");
    ::chmod((work_ / "pinentry").c_str(), 0755);
    test::service_options o = options(home_.path());
    o.env["VELMORA_PINENTRY"] = (work_ / "pinentry").string();
    test::running_service svc(o);
    EXPECT_EQ(post(svc, "/csp/importcertstore",
                   {"prvKey=" + pkcs8_base64(sm2), "cert=" + cert_base64(sm2), "vecname=sm2box",
                    "provider=Longmai mToken GM3000 CSP V1.1"}),
              k_ok_reply);
    ASSERT_EQ(test::run_command(softkey + " export-cert KEY1 APP sm2box sign", out), 0) << out;
    EXPECT_EQ(out, test::read_file(sm2.cert_pem));
    std::string pub;
    ASSERT_EQ(test::run_command(softkey + " export-pubkey KEY1 APP sm2box sign", pub), 0) << pub;
    std::string cert_pub;
    test::run_command("openssl x509 -in " + shell_quote(sm2.cert_pem.string()) + " -pubkey -noout",
                      cert_pub);
    EXPECT_EQ(pub, cert_pub);
    // A provider without a USB-key module is refused by the import program.
    EXPECT_EQ(
        post(svc, "/csp/importcertstore",
             {"prvKey=" + pkcs8_base64(sm2), "cert=" + cert_base64(sm2), "provider=Nobody's CSP"}),
        "{\"status\": 500, \"message\":\"参数错误。\"}");
}

TEST(ImportCommandLine, EachValueIsOneArgumentInOrder) {
    std::vector<std::string> args;
    secure_string pass("12\"34 5");
    auto line = [&](const std::string& container, const std::string& provider) {
        const secure_string made =
            import_helper_command_line("/opt/v/vaultlink", container, provider, pass, "QUJD");
        return std::string(made.begin(), made.end());
    };
    ASSERT_TRUE(win::split_command_line(line("", ""), args));
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/v/vaultlink", "-d", "12\"34 5", "-t", "QUJD"}));
    ASSERT_TRUE(win::split_command_line(line("a \"b\"", "Vendor CSP\\"), args));
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/v/vaultlink", "-c", "a \"b\"", "-p",
                                              "Vendor CSP\\", "-d", "12\"34 5", "-t", "QUJD"}));
}

}  // namespace
}  // namespace velmora
