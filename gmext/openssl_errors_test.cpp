// The crypto library's error queue at the GM/T layer's boundary: a failure is logged
// a line per entry and leaves the queue empty, a success leaves it empty too, and no
// line carries the data of an entry (which may quote what the call was given).
#include "gmext/openssl_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <string>
#include <vector>

#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/sm2_keys.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

class OpensslErrorsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gm_init());
        ERR_clear_error();
        set_openssl_error_sink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    void TearDown() override { set_openssl_error_sink({}); }
    bool logged(std::string_view text) const {
        for (const std::string& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines_;
};

TEST_F(OpensslErrorsTest, FailuresLogEachEntryOnceAndLeaveTheQueueEmpty) {
    struct row {
        const char* where;
        std::function<bool()> fails;
    };
    const row rows[] = {
        {"decode_pkcs7",
         [] {
             // A ContentInfo of signedData whose content is an empty OCTET STRING.
             const std::string der = std::string("\x30\x0f\x06\x09\x2a\x86\x48\x86\xf7\x0d") +
                                     std::string("\x01\x07\x02\xa0\x02\x04\x00", 7);
             content_labels found;
             return decode_pkcs7(der, found) == nullptr;
         }},
        {"sm2_key_from_point",
         [] {
             bytes not_on_curve(65, 0x01);
             not_on_curve[0] = 0x04;
             return sm2_key_from_point(not_on_curve) == nullptr;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.where);
        lines_.clear();
        EXPECT_TRUE(r.fails());
        EXPECT_EQ(ERR_peek_error(), 0u);
        ASSERT_FALSE(lines_.empty());
        for (const std::string& line : lines_) {
            EXPECT_EQ(line.rfind(std::string(r.where) + ": ", 0), 0u) << line;
            EXPECT_NE(line.find(".c:"), std::string::npos) << line;  // the entry's place
        }
    }
}

TEST_F(OpensslErrorsTest, SuccessesLeaveTheQueueCleanEvenAfterACarelessCaller) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    ASSERT_NE(key, nullptr);
    bytes spki;
    ASSERT_TRUE(key_to_spki(key.get(), spki));
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(lines_.empty());

    // An entry some earlier caller left behind is not handed on to the next one.
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    ASSERT_TRUE(key_to_spki(key.get(), spki));
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("key_to_spki: ", 0), 0u) << lines_[0];

    // Without a sink the queue is still cleared.
    set_openssl_error_sink({});
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    EXPECT_EQ(drain_openssl_errors("quiet"), 1u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(OpensslErrorsTest, LinesNameLibraryAndReasonButNeverTheEntryData) {
    const std::string secret = "Tr0ub4dor&3";
    ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "password=%s", secret.c_str());
    EXPECT_EQ(drain_openssl_errors("here"), 1u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("here: ", 0), 0u) << lines_[0];
    EXPECT_TRUE(logged("bad decrypt")) << lines_[0];
    EXPECT_FALSE(logged(secret));

    // A key file opened with the wrong password: the failure is logged, the password
    // is not.
    test::temp_dir dir;
    int status = 0;
    const std::string pem = (dir.path() / "k.pem").string();
    test::run_openssl(
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -aes-256-cbc -pass "
        "pass:right-one -out " +
            test::shell_quote(pem),
        status);
    ASSERT_EQ(status, 0);
    lines_.clear();
    ossl_ptr<BIO> in(BIO_new_file(pem.c_str(), "r"));
    char wrong[] = "Wr0ng-Passw0rd";
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, wrong));
    EXPECT_EQ(key, nullptr);
    EXPECT_GT(drain_openssl_errors("open key"), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_FALSE(lines_.empty());
    EXPECT_FALSE(logged(wrong));
    EXPECT_FALSE(logged("right-one"));
}

}  // namespace
}  // namespace velmora::gmext
