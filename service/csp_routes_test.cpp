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
#include <map>
#include <optional>
#include <thread>

#include "core/codecs.h"
#include "platform/capi/crypt_provider.h"
#include "platform/win/command_line.h"
#include "platform/win/last_error.h"
#include "testsupport/running_service.h"
#include "testsupport/soft_key.h"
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

    std::string certstore_list() const {
        std::string out;
        test::run_command("VELMORA_HOME=" + shell_quote(home_.path().string()) + " " +
                              shell_quote((test::bin_dir() / "certstore").string()) + " list",
                          out);
        return out;
    }

    // A software USB key KEY1 with application APP (user PIN 12345678) of the module
    // the provider "Longmai mToken GM3000 CSP V1.1" maps to; the softkey command for it.
    std::string make_usb_key() const { return test::make_import_usb_key(home_.path()); }

    temp_dir home_;
    temp_dir work_;
};

// The targets of a process's descriptors that are sockets, from an `ls -l /proc/N/fd`.
std::vector<std::string> socket_targets(const std::string& listing) {
    std::vector<std::string> out;
    for (size_t at = listing.find("socket:["); at != std::string::npos;
         at = listing.find("socket:[", at + 1))
        out.push_back(listing.substr(at, listing.find(']', at) - at + 1));
    return out;
}

// The import program and the PIN dialog it shows, as seen from inside them while the
// import waits for the PIN: no socket of the service, no secret on the command line, no
// installation setting in any environment, the service's own included.
TEST_F(CspRoutes, AnImportAndItsDialogSeeNoSecretAndNoSocketOfTheService) {
    const test::test_cert sm2 = test::make_test_cert(
        work_, "sm2seen", {.key = test::test_key::sm2, .subject = "/CN=SM2 Seen"});
    make_usb_key();
    const std::string seen = (work_ / "seen").string();
    // The stand-in pinentry looks at itself, its parent (vaultlink) and the service
    // (vaultlink's parent) before it answers the PIN.
    test::service_options o = options(home_.path());
    o.env["VELMORA_PINENTRY"] =
        test::write_pinentry(work_ / "pinentry", "12345678",
                             "seen=" + shell_quote(seen) +
                                 "\nsvc=$(cut -d' ' -f4 /proc/$PPID/stat)\n"
                                 "ls -l /proc/$$/fd > \"$seen.pinentry_fds\"\n"
                                 "env > \"$seen.pinentry_env\"\n"
                                 "ls -l /proc/$PPID/fd > \"$seen.import_fds\"\n"
                                 "tr '\\0' '\\n' < /proc/$PPID/cmdline > \"$seen.import_cmdline\"\n"
                                 "tr '\\0' '\\n' < /proc/$PPID/environ > \"$seen.import_environ\"\n"
                                 "ls -l /proc/$svc/fd > \"$seen.service_fds\"\n");
    // Every secret setting, each with a value found nowhere else.
    const std::map<std::string, std::string> secrets = {
        {"VELMORA_KEY_PASS", test::k_test_key_pass},
        {"VELMORA_KEY_FILE_PASSWORD", k_key_file_password},
        {"VELMORA_DEVICE_AUTH_KEY", "A1B2C3D4E5F60718"},
        {"VELMORA_DEVICE_ADMIN_PIN", "86420975"},
        {"VELMORA_DEVICE_USER_PIN", "97531864"},
        {"VELMORA_DEFAULT_IV", "0F1E2D3C4B5A6978"},
    };
    for (const auto& [name, value] : secrets) o.env[name] = value;
    test::running_service svc(o);
    EXPECT_EQ(svc.post("/csp/importcertstore",
                       {"prvKey=" + pkcs8_base64(sm2), "cert=" + cert_base64(sm2),
                        "vecname=seenbox", "provider=Longmai mToken GM3000 CSP V1.1"}),
              k_ok_reply);

    const std::string service_environ =
        test::read_file("/proc/" + std::to_string(svc.pid()) + "/environ");
    const std::string pinentry_env = test::read_file(seen + ".pinentry_env");
    const std::string import_environ = test::read_file(seen + ".import_environ");
    ASSERT_FALSE(pinentry_env.empty());
    ASSERT_FALSE(import_environ.empty());
    struct {
        const char* name;
        const std::string& text;
    } environments[] = {{"the service", service_environ},
                        {"the import program", import_environ},
                        {"the PIN dialog", pinentry_env}};
    for (const auto& e : environments) {
        SCOPED_TRACE(e.name);
        for (const auto& [name, value] : secrets) {
            EXPECT_EQ(e.text.find(name), std::string::npos) << e.text;
            EXPECT_EQ(e.text.find(value), std::string::npos) << name;
        }
    }
    EXPECT_EQ(pinentry_env.find("VELMORA_"), std::string::npos) << pinentry_env;
    EXPECT_NE(import_environ.find("VELMORA_HOME=" + home_.path().string() + "\n"),
              std::string::npos)
        << "the import program finds the user's store";

    EXPECT_EQ(test::read_file(seen + ".import_cmdline"),
              (svc.program_dir() / "vaultlink").string() +
                  "\n-c\nseenbox\n-p\nLongmai mToken GM3000 CSP V1.1\n-i\n");

    const auto service_sockets = socket_targets(test::read_file(seen + ".service_fds"));
    ASSERT_FALSE(service_sockets.empty()) << "the service listens and holds the connection";
    for (const char* child : {".import_fds", ".pinentry_fds"}) {
        SCOPED_TRACE(child);
        const std::string listing = test::read_file(seen + child);
        for (const std::string& s : socket_targets(listing))
            EXPECT_EQ(std::find(service_sockets.begin(), service_sockets.end(), s),
                      service_sockets.end())
                << s << " of the service is open in\n"
                << listing;
    }
}

// The command-line form stays for a caller that uses it; -i reads the same options
// from standard input.
TEST_F(CspRoutes, VaultlinkTakesItsOptionsOnTheCommandLineOrStandardInput) {
    const test::test_cert bob = test::make_test_cert(work_, "bob", {.subject = "/CN=Bob Form"});
    const std::string pfx = (work_ / "bob.p12").string();
    std::string out;
    ASSERT_EQ(
        test::run_command("openssl pkcs12 -export -inkey " + shell_quote(bob.key_pem.string()) +
                              " -in " + shell_quote(bob.cert_pem.string()) +
                              " -passout pass:" + k_key_file_password + " -out " + shell_quote(pfx),
                          out, true),
        0)
        << out;
    std::string b64;
    ASSERT_EQ(test::run_command("base64 -w0 " + shell_quote(pfx), b64), 0);
    const std::string vaultlink = "VELMORA_HOME=" + shell_quote(home_.path().string()) + " " +
                                  shell_quote((test::bin_dir() / "vaultlink").string());
    // The store keeps one copy of the certificate, linked to the container of the last
    // import that succeeded.
    struct {
        const char* name;
        std::string command;
        int exit_code;
        const char* linked_container;
    } rows[] = {
        {"command line", vaultlink + " -c by-line -d " + k_key_file_password + " -t " + b64, 0,
         "by-line"},
        {"standard input",
         "printf '%s\\0%s\\0%s\\0%s\\0' -d " + std::string(k_key_file_password) + " -t " + b64 +
             " | " + vaultlink + " -c by-input -i",
         0, "by-input"},
        {"input not ended by a zero byte", "printf '%s' -d | " + vaultlink + " -c cut -i", 2,
         "by-input"},
        {"no key file on input", "printf '%s\\0' -d 1 | " + vaultlink + " -c none -i", 2,
         "by-input"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(test::run_command(r.command, out, true), r.exit_code) << out;
        const std::string listed = certstore_list();
        EXPECT_NE(listed.find(std::string("container \"") + r.linked_container + "\""),
                  std::string::npos)
            << listed;
    }
}

TEST_F(CspRoutes, ProviderListPutsTheFixedNameFirstAndLeavesOutOtherMicrosoftNames) {
    test::running_service svc(options(home_.path(), false));
    const std::string prefix = R"({"status": 200, "message":"success", "data": ")";
    EXPECT_EQ(svc.post("/csp/getcsplist", {}),
              prefix + "Microsoft Enhanced Cryptographic Provider v1.0\"}");

    std::filesystem::create_directories(home_ / "csp");
    test::write_file(home_ / "csp" / "providers",
                     "1\tZeta Vendor CSP\n1\tmicrosoft lower case\n1\tMicrosoft Fake "
                     "Provider\n1\tAlpha SM2 CSP\n");
    EXPECT_EQ(svc.post("/csp/getcsplist", {}),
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
    EXPECT_EQ(
        svc.post("/csp/importcertstore", {"prvKey=" + pkcs8_base64(alice),
                                          "cert=" + cert_base64(alice), "vecname=" + container}),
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
    EXPECT_EQ(svc.post("/csp/importcertstore",
                       {"prvKey=" + pkcs8_base64(bob), "cert=" + cert_base64(alice)}),
              "{\"status\": 500, \"message\":\"无效的参数!\"}");
    // The import program refuses a container that exists: the second import fails.
    const std::vector<std::string> fields = {"prvKey=" + pkcs8_base64(alice),
                                             "cert=" + cert_base64(alice), "vecname=taken"};
    EXPECT_EQ(svc.post("/csp/importcertstore", fields), k_ok_reply);
    EXPECT_EQ(svc.post("/csp/importcertstore", fields),
              "{\"status\": 500, \"message\":\"文件存在。\"}");
    // Parameter rules: cert must look like a certificate.
    EXPECT_EQ(svc.post("/csp/importcertstore", {"prvKey=" + pkcs8_base64(alice), "cert=abc"})
                  .substr(0, 15),
              "{\"status\": 400,");

    test::running_service without_helper(options(home_.path(), false));
    EXPECT_EQ(without_helper.post("/csp/importcertstore",
                                  {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice)}),
              "{\"status\": 500, \"message\":\"系统找不到指定的文件。\"}");

    // Without a logon session (no runtime folder of the user's own) nothing is started.
    temp_dir shared_runtime;
    ::chmod(shared_runtime.path().c_str(), 0755);
    test::service_options no_session = options(home_.path());
    no_session.env["XDG_RUNTIME_DIR"] = shared_runtime.path().string();
    test::running_service outside(no_session);
    EXPECT_EQ(outside.post("/csp/importcertstore",
                           {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice)}),
              "{\"status\": 500, \"message\":\"操作无法完成。应该重试。\"}");
}

TEST_F(CspRoutes, ImportsRunSideBySideAndBlockNothingElse) {
    const test::test_cert alice = test::make_test_cert(work_, "alice", {});
    // A slow stand-in for the import program first: other routes answer meanwhile.
    const auto started = work_ / "import_started";
    test::write_file(work_ / "vaultlink",
                     "#!/bin/sh\ntouch " + shell_quote(started.string()) + "\nsleep 3\nexit 13\n");
    ::chmod((work_ / "vaultlink").c_str(), 0755);
    test::service_options o = options(home_.path(), false);
    o.extra_files = {work_ / "vaultlink"};
    {
        test::running_service slow(o);
        auto import = std::async(std::launch::async, [&] {
            return slow.post("/csp/importcertstore",
                             {"prvKey=" + pkcs8_base64(alice), "cert=" + cert_base64(alice)});
        });
        // The claim is about a route answered while an import runs: it must be running.
        ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(started); }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(slow.post("/util/b64encode", {"data=x"}),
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
            return svc.post("/csp/importcertstore",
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
    const std::string softkey = make_usb_key();
    std::string out;
    test::service_options o = options(home_.path());
    o.env["VELMORA_PINENTRY"] = test::write_pinentry(work_ / "pinentry", "12345678");
    test::running_service svc(o);
    EXPECT_EQ(svc.post("/csp/importcertstore",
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
        svc.post("/csp/importcertstore", {"prvKey=" + pkcs8_base64(sm2), "cert=" + cert_base64(sm2),
                                          "provider=Nobody's CSP"}),
        "{\"status\": 500, \"message\":\"参数错误。\"}");
}

// One certificate imported again and again: each import takes a new container and
// retires the one before, so one container is left, the one the store points at.
TEST_F(CspRoutes, TheSameCertificateImportedAgainLeavesOneContainer) {
    const test::test_cert bob = test::make_test_cert(work_, "bob", {.subject = "/CN=Bob Again"});
    test::running_service svc(options(home_.path()));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(svc.post("/csp/importcertstore",
                           {"prvKey=" + pkcs8_base64(bob), "cert=" + cert_base64(bob)}),
                  k_ok_reply);
    std::string containers;
    ASSERT_EQ(
        test::run_command("VELMORA_HOME=" + shell_quote(home_.path().string()) + " " +
                              shell_quote((test::bin_dir() / "certstore").string()) + " containers",
                          containers),
        0);
    ASSERT_EQ(std::count(containers.begin(), containers.end(), '\n'), 1) << containers;
    const std::string name = containers.substr(0, containers.size() - 1);
    EXPECT_NE(certstore_list().find(name), std::string::npos) << certstore_list();
}

// A USB-key import whose certificate import fails and whose container then cannot be
// removed: the answer carries the import program's code for it, and the service's
// log names the container left behind.
TEST_F(CspRoutes, AContainerThatCannotBeRolledBackIsNamedInTheLog) {
    const test::test_cert sm2 = test::make_test_cert(
        work_, "sm2user", {.key = test::test_key::sm2, .subject = "/CN=SM2 User"});
    const std::string softkey = make_usb_key();
    ASSERT_FALSE(HasFailure());
    const std::string faults = "VELMORA_SOFTKEY_FAULTS=" + shell_quote((work_ / "faults").string());
    std::string out;
    ASSERT_EQ(
        test::run_command(faults + " " + softkey + " fault SKF_ImportCertificate 0x0A000001 && " +
                              faults + " " + softkey + " fault SKF_DeleteContainer 0x0A000001",
                          out, true),
        0)
        << out;
    test::service_options o = options(home_.path());
    o.env["VELMORA_PINENTRY"] = test::write_pinentry(work_ / "pinentry", "12345678");
    o.env["VELMORA_SOFTKEY_FAULTS"] = (work_ / "faults").string();
    test::running_service svc(o);
    EXPECT_EQ(svc.post("/csp/importcertstore",
                       {"prvKey=" + pkcs8_base64(sm2), "cert=" + cert_base64(sm2),
                        "vecname=stuckbox", "provider=Longmai mToken GM3000 CSP V1.1"}),
              "{\"status\": 500, \"message\":\"无法删除目录。\"}");
    ASSERT_EQ(test::run_command(softkey + " show KEY1", out, true), 0) << out;
    EXPECT_NE(out.find("stuckbox"), std::string::npos) << out;
    EXPECT_NE(svc.log_text().find("key container \"stuckbox\""), std::string::npos)
        << svc.log_text();
}

TEST(ImportCommandLine, EachValueIsOneArgumentInOrderAndNoSecret) {
    std::vector<std::string> args;
    ASSERT_TRUE(
        win::split_command_line(import_helper_command_line("/opt/v/vaultlink", "", ""), args));
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/v/vaultlink", "-i"}));
    ASSERT_TRUE(win::split_command_line(
        import_helper_command_line("/opt/v/vaultlink", "a \"b\"", "Vendor CSP\\"), args));
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/v/vaultlink", "-c", "a \"b\"", "-p",
                                              "Vendor CSP\\", "-i"}));
    const secure_string input = import_helper_input(secure_string("12\"34 5"), "QUJD");
    EXPECT_EQ(std::string(input.begin(), input.end()), std::string("-d\0"
                                                                   "12\"34 5\0-t\0QUJD\0",
                                                                   19));
}

}  // namespace
}  // namespace velmora
