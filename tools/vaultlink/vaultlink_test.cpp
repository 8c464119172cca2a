// The vaultlink program as the service starts it, against the software USB key and
// the user's store: a failure injected after the import made its container (through
// the key's fault table, or a store that cannot take the certificate) leaves the
// key and the store as they were, and when the removal of the container fails too
// the exit code says so and the service's log names the container left behind. A
// PKCS#12 imported again leaves one container, the one its certificate points at.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "core/cert_files.h"
#include "core/codecs.h"
#include "gmext/gm_init.h"
#include "platform/capi/capi_test_fixture.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/user_paths.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"
#include "tools/certstore/store_access.h"
#include "tools/vaultlink/vaultlink_import.h"

namespace velmora::vaultlink {
namespace {

using test::shell_quote;
namespace fs = std::filesystem;

constexpr char k_password[] = "246810";
constexpr char k_provider[] = "Longmai mToken GM3000 CSP V1.1";
constexpr char k_sar_fail[] = "0x0A000001";

std::string q(const fs::path& p) { return shell_quote(p.string()); }

secure_bytes pkcs8_of(const test::test_cert& c) {
    std::string out;
    EXPECT_EQ(test::run_command("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + q(c.key_pem) +
                                    " | base64 -w0",
                                out),
              0);
    return base64_decode_secret(out);
}

// The key file the service hands to vaultlink for this pair, in base64 as -t takes it.
std::string key_file_base64(const test::test_cert& c) {
    std::string file;
    EXPECT_EQ(make_pfx(k_password, pkcs8_of(c), std::string(c.der.begin(), c.der.end()), file),
              RESULT_OK);
    return base64_encode(file);
}

std::string sha1_hex(const test::bytes& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

class VaultlinkTest : public capi::test::capi_home_fixture {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gmext::gm_init());
        certs_ = new test::temp_dir;
        sm2_ = new test::test_cert(test::make_test_cert(
            *certs_, "sm2", {.key = test::test_key::sm2, .subject = "/CN=Vaultlink SM2"}));
        rsa_ = new test::test_cert(
            test::make_test_cert(*certs_, "rsa", {.subject = "/CN=Vaultlink RSA"}));
    }
    static void TearDownTestSuite() {
        delete sm2_;
        delete rsa_;
        delete certs_;
    }

    void SetUp() override {
        capi_home_fixture::SetUp();
        test::make_import_usb_key(home());
        ASSERT_FALSE(HasFailure());
        test::write_pinentry(work_ / "pinentry", "12345678");
    }

    fs::path home() const { return home_ / "home"; }
    fs::path log() const { return work_ / "acl_service.log"; }

    std::string softkey() const {
        return test::softkey_command(home() / "softkey" / "mtoken_gm3000");
    }

    // Makes the next call of `entry` in the software key fail.
    void fault(const std::string& entry) {
        std::string out;
        ASSERT_EQ(test::run_command("VELMORA_SOFTKEY_FAULTS=" + q(work_ / "faults") + " " +
                                        softkey() + " fault " + entry + " " + k_sar_fail,
                                    out, true),
                  0)
            << out;
    }

    // Runs vaultlink with the environment the service gives it; answers its exit code.
    int vaultlink(const std::string& args, std::string& output) {
        return test::run_command(
            "VELMORA_HOME=" + q(home()) + " VELMORA_PINENTRY=" + q(work_ / "pinentry") +
                " VELMORA_SOFTKEY_FAULTS=" + q(work_ / "faults") + " SERVICE_LOG=" + q(log()) +
                " " + q(test::bin_dir() / "vaultlink") + " " + args,
            output, true);
    }

    // The software key's applications, files and containers as its tool shows them
    // (the device line, with its write counter, left out).
    std::string key_state() const {
        std::string out;
        EXPECT_EQ(test::run_command(softkey() + " show KEY1", out, true), 0) << out;
        return out.substr(std::min(out.size(), out.find('\n') + 1));
    }

    std::vector<std::string> rsa_containers() const {
        capi::provider_info prov;
        EXPECT_EQ(capi::find_provider(capi::k_default_rsa_provider, prov), 0u);
        return capi::list_containers(prov);
    }

    std::vector<certstore::listed_certificate> my_store() const {
        std::vector<certstore::listed_certificate> listed;
        std::string error;
        EXPECT_EQ(certstore::list_certificates("MY", listed, error), RESULT_OK) << error;
        return listed;
    }

    static test::temp_dir* certs_;
    static test::test_cert* sm2_;
    static test::test_cert* rsa_;
    test::temp_dir work_;
};

test::temp_dir* VaultlinkTest::certs_ = nullptr;
test::test_cert* VaultlinkTest::sm2_ = nullptr;
test::test_cert* VaultlinkTest::rsa_ = nullptr;

TEST_F(VaultlinkTest, UsbKeyFailuresAfterTheContainerRollBackOrNameWhatTheyLeft) {
    struct failure_case {
        const char* name;
        std::vector<const char*> faults;
        int exit_code;
        bool left_behind;
    };
    const failure_case cases[] = {
        {"key write", {"SKF_ImportExtECCKeyPair"}, k_exit_write_fault, false},
        {"certificate import", {"SKF_ImportCertificate"}, k_exit_write_fault, false},
        {"key write, then the removal",
         {"SKF_ImportExtECCKeyPair", "SKF_DeleteContainer"},
         k_exit_rollback_failed,
         true},
        {"certificate import, then the removal",
         {"SKF_ImportCertificate", "SKF_DeleteContainer"},
         k_exit_rollback_failed,
         true},
    };
    const std::string key_file = key_file_base64(*sm2_);
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string container = "box" + std::to_string(++number);
        const std::string before = key_state();
        for (const char* entry : c.faults) fault(entry);
        std::string out;
        EXPECT_EQ(vaultlink("-c " + container + " -p " + shell_quote(k_provider) + " -d " +
                                k_password + " -t " + key_file,
                            out),
                  c.exit_code)
            << out;
        const std::string log_text = fs::exists(log()) ? test::read_file(log()) : "";
        if (c.left_behind) {
            EXPECT_NE(key_state().find(container), std::string::npos) << key_state();
            EXPECT_NE(out.find("left behind"), std::string::npos) << out;
            EXPECT_NE(log_text.find("\"" + container + "\""), std::string::npos) << log_text;
            EXPECT_NE(log_text.find("KEY1"), std::string::npos) << log_text;
        } else {
            EXPECT_EQ(key_state(), before);
            EXPECT_EQ(log_text.find(container), std::string::npos) << log_text;
        }
        EXPECT_FALSE(fs::exists(work_ / "faults") && !test::read_file(work_ / "faults").empty())
            << "every injected failure was met";
    }
}

// The crypto library's failures inside the program reach the log it was given: a key
// file that is no PKCS#12 is first tried as one.
TEST_F(VaultlinkTest, CryptoFailuresReachTheLog) {
    std::string out;
    EXPECT_NE(vaultlink("-d " + std::string(k_password) + " -t " + base64_encode("not a key"), out),
              k_exit_ok)
        << out;
    const std::string log_text = fs::exists(log()) ? test::read_file(log()) : "";
    EXPECT_NE(log_text.find("openssl_error: is_pkcs12: "), std::string::npos) << log_text;
}

TEST_F(VaultlinkTest, AStoreThatRefusesTheCertificateLeavesNoContainer) {
    // A folder where the certificate's file belongs: the store's write fails after the
    // key is in its container.
    fs::create_directories(home() / "stores" / win::hex_path_component("MY") /
                           (sha1_hex(rsa_->der) + ".cer"));
    std::string out;
    EXPECT_EQ(vaultlink("-d " + std::string(k_password) + " -t " + key_file_base64(*rsa_), out),
              k_exit_write_fault)
        << out;
    EXPECT_TRUE(rsa_containers().empty());
    EXPECT_TRUE(my_store().empty());
}

TEST_F(VaultlinkTest, TheSamePkcs12ImportedAgainLeavesOneContainer) {
    const std::string key_file = key_file_base64(*rsa_);
    for (int i = 0; i < 3; ++i) {
        std::string out;
        ASSERT_EQ(vaultlink("-d " + std::string(k_password) + " -t " + key_file, out), k_exit_ok)
            << out;
    }
    const auto listed = my_store();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].link);
    EXPECT_EQ(rsa_containers(), std::vector<std::string>{listed[0].link->container});
}

}  // namespace
}  // namespace velmora::vaultlink
