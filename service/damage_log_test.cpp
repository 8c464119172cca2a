// Damaged files behind the routes are written to the service's log, each named with
// what is wrong, while the routes answer as they would without those files: a store
// manifest that does not read (/crypto/enumcertificate: no certificate in the store),
// a certificate file the manifest lists that is missing, and a software key's device
// file that does not read (/skf/enumdev lists the other devices).
#include <filesystem>

#include "core/codecs.h"

#include "testsupport/running_service.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::shell_quote;

constexpr char k_module[] = "softkey_test_module";

TEST(DamageLog, DamagedFilesAreNamedInTheLogAndTheAnswersStay) {
    test::temp_dir dir;
    const auto home = dir / "home";
    const auto keys = dir / "keys";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(keys);
    test::service_options o;
    o.env["VELMORA_HOME"] = home.string();
    o.env[std::string("VELMORA_SOFTKEY_DIR_") + k_module] = keys.string();
    test::running_service svc(o);
    ASSERT_TRUE(svc.running());
    auto post = [&](const std::string& path, const std::string& fields) {
        std::string out;
        EXPECT_EQ(svc.curl("--data " + shell_quote(fields) + " " + shell_quote(svc.url(path)), out),
                  0);
        return out;
    };
    auto tool = [](const std::string& command) {
        std::string out;
        EXPECT_EQ(test::run_command(command, out, true), 0) << command << "\n" << out;
    };

    // A store "MY" (hex 4d59) with one certificate, whose manifest is then damaged.
    test::test_cert cert = test::make_test_cert(dir, "user", {});
    tool("VELMORA_HOME=" + shell_quote(home.string()) + " " +
         shell_quote((test::bin_dir() / "certstore").string()) + " add " +
         shell_quote(cert.cert_pem.string()));
    const auto store = home / "stores" / "4d59";
    const std::string manifest = test::read_file(store / "manifest");
    test::write_file(store / "manifest", manifest + "0123 not a line\n");
    const std::string no_cert = "证书库中没有可用的证书";
    EXPECT_NE(post("/crypto/enumcertificate", "sign=0").find(no_cert), std::string::npos);
    EXPECT_NE(
        svc.log_text().find("store MY: line 3 of " + (store / "manifest").string() + " is damaged"),
        std::string::npos)
        << svc.log_text();

    // The manifest whole again, the certificate file gone.
    test::write_file(store / "manifest", manifest);
    std::filesystem::path cer;
    for (const auto& e : std::filesystem::directory_iterator(store))
        if (e.path().extension() == ".cer") cer = e.path();
    ASSERT_FALSE(cer.empty());
    std::filesystem::remove(cer);
    EXPECT_NE(post("/crypto/enumcertificate", "sign=0").find(no_cert), std::string::npos);
    EXPECT_NE(svc.log_text().find("store MY: certificate file " + cer.string() + " is missing"),
              std::string::npos)
        << svc.log_text();

    // Two keys, one of whose files is cut in half.
    const std::string softkey = shell_quote((test::bin_dir() / "softkey").string()) + " --dir " +
                                shell_quote(keys.string()) + " ";
    tool(softkey + "create-device DEV1 --serial 5A3C00000001 --auth-key 01");
    tool(softkey + "create-device DEV2 --serial 5A3C00000002 --auth-key 01");
    const auto dev1 = keys / "44455631.dev";  // hex of DEV1
    const std::string record = test::read_file(dev1);
    test::write_file(dev1, record.substr(0, record.size() / 2));
    const std::string devices = post("/skf/enumdev", std::string("provider=") + k_module);
    EXPECT_NE(devices.find("5A3C00000002"), std::string::npos) << devices;
    EXPECT_EQ(devices.find("5A3C00000001"), std::string::npos) << devices;
    EXPECT_NE(svc.log_text().find("device file " + dev1.string() + " is not a whole device record"),
              std::string::npos)
        << svc.log_text();
    EXPECT_EQ(svc.stop(), 0);
}

// The crypto library's complaints about a damaged certificate file are logged while
// the listing that met it runs, never by the next request the same worker serves.
TEST(DamageLog, TheCryptoLibraryComplaintsStayWithTheRequestThatMetThem) {
    test::temp_dir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    test::service_options o;
    o.env["VELMORA_HOME"] = home.string();
    test::running_service svc(o);
    ASSERT_TRUE(svc.running());
    test::test_cert damaged = test::make_test_cert(dir, "damaged", {});
    test::test_cert clean = test::make_test_cert(dir, "clean", {});
    std::string out;
    ASSERT_EQ(test::run_command("VELMORA_HOME=" + shell_quote(home.string()) + " " +
                                    shell_quote((test::bin_dir() / "certstore").string()) +
                                    " add " + shell_quote(damaged.cert_pem.string()),
                                out, true),
              0)
        << out;
    std::filesystem::path cer;
    for (const auto& e : std::filesystem::directory_iterator(home / "stores" / "4d59"))
        if (e.path().extension() == ".cer") cer = e.path();
    ASSERT_FALSE(cer.empty());
    test::write_file(cer, test::read_file(cer).substr(0, 100));

    auto post = [&](const std::string& path, const std::string& args) {
        std::string reply;
        EXPECT_EQ(svc.curl(args + " " + shell_quote(svc.url(path)), reply), 0);
        return reply;
    };
    EXPECT_NE(post("/crypto/enumcertificate", "--data sign=0").find("证书库中没有可用的证书"),
              std::string::npos);
    // The same lane, so the same worker thread: a clean envelope for a good certificate.
    const std::string envelope = post(
        "/crypto/encdatacmsenvelopebycert",
        "--data-urlencode " +
            shell_quote("cert=" + base64_encode(std::string(clean.der.begin(), clean.der.end()))) +
            " --data certtype=rsa --data sourcedata=Secret --data encryptalg=3des");
    EXPECT_NE(envelope.find("\"envelope\""), std::string::npos) << envelope;

    const std::string log = svc.log_text();
    const size_t listing = log.find("doPost: /crypto/enumcertificate");
    const size_t next = log.find("doPost: /crypto/encdatacmsenvelopebycert");
    ASSERT_NE(listing, std::string::npos) << log;
    ASSERT_NE(next, std::string::npos) << log;
    const size_t first_complaint = log.find("openssl_error: ");
    ASSERT_NE(first_complaint, std::string::npos) << "the damage is logged\n" << log;
    EXPECT_GT(first_complaint, listing) << log;
    EXPECT_EQ(log.find("openssl_error: ", next), std::string::npos)
        << "logged again under the next request\n"
        << log.substr(next);
    EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
}  // namespace velmora
