// import_pfx when a step after the container fails (the key write, the store's write
// of the certificate) and when the removal that rolls it back fails as well; and a
// certificate imported again, whose old container goes once nothing points at it.
// The store's failure is real (a folder where the certificate's file belongs); the
// key write and the removal fail through the import's replaceable container calls,
// as the tests run as a user whom file modes do not stop.
#include "tools/certstore/pfx_transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "core/codecs.h"
#include "platform/capi/capi_test_fixture.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"
#include "gmext/gm_content_types.h"
#include "testsupport/pfx_cases.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"
#include "tools/certstore/store_access.h"

namespace velmora::certstore {
namespace {

using capi::test::make_rsa_cert;
using capi::test::must_run;
using test::shell_quote;
namespace fs = std::filesystem;

DWORD refuse_key(const capi::provider_info&, std::string_view, DWORD, EVP_PKEY*) {
    return NTE_FAIL;
}
DWORD refuse_removal(const capi::provider_info&, std::string_view) { return NTE_FAIL; }

class PfxTransferTest : public capi::test::capi_home_fixture {
  protected:
    static void SetUpTestSuite() {
        files_ = new test::temp_dir;
        make_rsa_cert(*files_, "user", "Rollback User");
        make_rsa_cert(*files_, "other", "Other User");
        const std::string base = shell_quote((*files_ / "user").string());
        must_run("openssl pkcs12 -export -in " + base + ".pem -inkey " + base + ".key -out " +
                 base + ".p12 -passout pass:s3cret");
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    static pfx_import_request request() {
        pfx_import_request req;
        test::bytes file = test::read_binary(*files_ / "user.p12");
        req.file.assign(file.begin(), file.end());
        req.password = "s3cret";
        return req;
    }
    static test::bytes der(const char* name) {
        return test::read_binary(*files_ / (std::string(name) + ".cer"));
    }
    static std::string sha1_hex(const test::bytes& der) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
        return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

    static std::vector<std::string> containers() {
        capi::provider_info prov;
        EXPECT_EQ(capi::find_provider(capi::k_default_rsa_provider, prov), 0u);
        return capi::list_containers(prov);
    }
    static std::vector<listed_certificate> listed(const std::string& store) {
        std::vector<listed_certificate> out;
        std::string error;
        EXPECT_EQ(list_certificates(store, out, error), RESULT_OK) << error;
        return out;
    }
    // Makes the store's write of the user's certificate fail: its file's place is a
    // folder, which the atomic rename cannot replace.
    static void block_store_write(const fs::path& home) {
        fs::create_directories(home / "stores" / win::hex_path_component("MY") /
                               (sha1_hex(der("user")) + ".cer"));
    }

    static test::temp_dir* files_;
};

test::temp_dir* PfxTransferTest::files_ = nullptr;

TEST_F(PfxTransferTest, FailuresAfterTheContainerRollBackOrNameWhatTheyLeft) {
    struct failure_case {
        const char* name;
        bool key_write_fails;
        bool store_write_fails;
        bool removal_fails;
        result_code expected;
    };
    const failure_case cases[] = {
        {"key write", true, false, false, ERROR_WRITE_FAULT},
        {"store write", false, true, false, ERROR_WRITE_FAULT},
        {"key write, then the removal", true, false, true, ERROR_CURRENT_DIRECTORY},
        {"store write, then the removal", false, true, true, ERROR_CURRENT_DIRECTORY},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = home_ / ("case" + std::to_string(++number));
        setenv("VELMORA_HOME", home.c_str(), 1);
        if (c.store_write_fails) block_store_write(home);
        container_calls calls;
        if (c.key_write_fails) calls.save_key = refuse_key;
        if (c.removal_fails) calls.remove = refuse_removal;
        pfx_import_result result;
        std::string message;
        EXPECT_EQ(import_pfx(request(), result, message, calls), c.expected) << message;
        EXPECT_TRUE(listed("MY").empty());
        if (c.expected == ERROR_CURRENT_DIRECTORY) {
            // What is left is said: the container's name, in the answer and the text.
            EXPECT_EQ(containers(), std::vector<std::string>{result.container});
            EXPECT_EQ(result.provider, capi::k_default_rsa_provider);
            EXPECT_NE(message.find(result.container + " of " + result.provider), std::string::npos)
                << message;
            EXPECT_NE(message.find("left behind"), std::string::npos) << message;
        } else {
            EXPECT_TRUE(containers().empty());
        }
    }
}

TEST_F(PfxTransferTest, AnImportAgainRetiresTheContainerNothingPointsAt) {
    pfx_import_result first, second;
    std::string message;
    ASSERT_EQ(import_pfx(request(), first, message), RESULT_OK) << message;
    EXPECT_TRUE(first.retired_container.empty());
    ASSERT_EQ(import_pfx(request(), second, message), RESULT_OK) << message;
    EXPECT_EQ(second.retired_container, first.container);
    EXPECT_EQ(containers(), std::vector<std::string>{second.container});
    const auto my = listed("MY");
    ASSERT_EQ(my.size(), 1u);
    ASSERT_TRUE(my[0].link);
    EXPECT_EQ(my[0].link->container, second.container);

    // Another certificate that points at the current container keeps it through the
    // next import.
    const std::u16string container16 = velmora::utf8_to_utf16(second.container);
    const std::u16string provider16 =
        velmora::utf8_to_utf16(std::string(capi::k_default_rsa_provider));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<char16_t*>(container16.c_str());
    info.pwszProvName = const_cast<char16_t*>(provider16.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    const test::bytes other = der("other");
    std::string thumbprint, error;
    ASSERT_EQ(add_certificate("ADDRESSBOOK", std::vector<uint8_t>(other.begin(), other.end()),
                              &info, thumbprint, error),
              RESULT_OK)
        << error;
    pfx_import_result third;
    ASSERT_EQ(import_pfx(request(), third, message), RESULT_OK) << message;
    EXPECT_TRUE(third.retired_container.empty());
    auto now = containers();
    std::sort(now.begin(), now.end());
    std::vector<std::string> want{second.container, third.container};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(now, want);
}

// The PKCS#12 table every reader shares, imported: a key without its certificate,
// or no key, cannot be imported; a safe list that does not decode is no PKCS#12.
TEST_F(PfxTransferTest, ImportsThePkcs12CaseTable) {
    const test::pfx_table table = test::make_pfx_table(*files_);
    const test::test_cert& user = table.user;
    int number = 0;
    for (const test::pfx_case& c : table.cases) {
        SCOPED_TRACE(c.name);
        result_code expected = RESULT_OK;
        switch (c.expected) {
            case test::pfx_outcome::ok:
                expected = RESULT_OK;
                break;
            case test::pfx_outcome::not_pkcs12:
            case test::pfx_outcome::malformed:
                expected = ERROR_INVALID_DATA;
                break;
            case test::pfx_outcome::bad_password:
                expected = ERROR_INVALID_PASSWORD;
                break;
            case test::pfx_outcome::ok_without_certificate:
            case test::pfx_outcome::no_key:
                expected = ERROR_INVALID_DATA;
                break;
        }
        setenv("VELMORA_HOME", (home_ / ("table" + std::to_string(++number))).c_str(), 1);
        pfx_import_request req;
        req.file.assign(c.file.begin(), c.file.end());
        req.password.assign(c.password.begin(), c.password.end());
        pfx_import_result result;
        std::string message;
        EXPECT_EQ(import_pfx(req, result, message), expected)
            << test::pfx_outcome_name(c.expected) << ": " << message;
        if (expected != RESULT_OK) {
            EXPECT_TRUE(containers().empty());
            continue;
        }
        EXPECT_EQ(result.thumbprint, sha1_hex(user.der));
        EXPECT_EQ(result.ca_certificates, c.ca_certificates);
        EXPECT_EQ(listed("CA").size(), c.ca_certificates);
    }
}

TEST_F(PfxTransferTest, CertstoreImportingTheSameFileTwiceLeavesOneContainer) {
    test::write_file(*files_ / "password", "s3cret\n");
    const std::string command = shell_quote((test::bin_dir() / "certstore").string()) +
                                " import-pfx " + shell_quote((*files_ / "user.p12").string()) +
                                " --password-file " + shell_quote((*files_ / "password").string());
    for (int i = 0; i < 2; ++i) must_run(command);
    const auto my = listed("MY");
    ASSERT_EQ(my.size(), 1u);
    ASSERT_TRUE(my[0].link);
    EXPECT_EQ(containers(), std::vector<std::string>{my[0].link->container});
}

}  // namespace
}  // namespace velmora::certstore
