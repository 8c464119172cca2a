// The certificate selection dialog with the scripted driver: the chosen certificate
// comes back as a context of the store, the location column can be hidden, and a
// cancelled choice answers NULL with ERROR_CANCELLED.
#include "platform/capi/cert_select_dialog.h"

#include <gtest/gtest.h>

#include "platform/capi/capi_test_fixture.h"
#include "platform/capi/cert_store.h"
#include "platform/win/last_error.h"
#include "platform/win/scripted_driver.h"
#include "base/winerror.h"

using namespace velmora::capi::test;

namespace {

// Each test gets a fresh temporary folder with two RSA certificates, a memory store holding them,
// and the scripted driver installed in place of the current dialog driver, which TearDown puts
// back.
class CertSelectDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        make_rsa_cert(dir_, "a", "Alice");
        make_rsa_cert(dir_, "b", "Bob");
        store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        // "a" is added twice with CERT_STORE_ADD_USE_EXISTING, so the second add finds the first
        // by its SHA-1 and adds nothing; the store ends with two entries in the order Alice, Bob.
        for (const char* n : {"a", "b", "a"}) {
            bytes der = velmora::test::read_binary(dir_ / (std::string(n) + ".cer"));
            ASSERT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_USE_EXISTING, nullptr));
        }
        driver_ = std::make_shared<velmora::win::scripted_driver>();
        // The previous driver is kept so TearDown can restore it and later tests run with the
        // driver they had before.
        previous_ = velmora::win::set_dialog_driver(driver_);
    }
    void TearDown() override {
        velmora::win::set_dialog_driver(previous_);
        CertCloseStore(store_, 0);
    }
    velmora::test::temp_dir dir_;
    HCERTSTORE store_ = nullptr;
    std::shared_ptr<velmora::win::scripted_driver> driver_;
    std::shared_ptr<velmora::win::dialog_driver> previous_;
};

TEST_F(CertSelectDialogTest, ChosenCertificateComesBack) {
    // Choice 1 is the second row; rows follow the store's order, so this picks the certificate
    // read from b.cer.
    driver_->choose(1);
    PCCERT_CONTEXT c = CryptUIDlgSelectCertificateFromStore(
        store_, nullptr, nullptr, nullptr, CRYPTUI_SELECT_LOCATION_COLUMN, 0, nullptr);
    ASSERT_NE(c, nullptr);
    bytes got(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, got,
                        velmora::test::read_binary(dir_ / "b.cer"));
    // The dialog answers a new reference of the caller's own, so freeing it leaves the store's
    // entry in place.
    EXPECT_TRUE(CertFreeCertificateContext(c));
    auto seen = driver_->seen_choices();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].rows.size(), 2u) << "the store holds one copy of a duplicate";
    // CRYPTUI_SELECT_LOCATION_COLUMN drops only the last column, "Location"; the other five keep
    // their order.
    std::vector<std::u16string> expected = {u"Issued to", u"Issued by", u"Intended purposes",
                                            u"Friendly name", u"Expiration date"};
    EXPECT_EQ(seen[0].columns, expected);
    // Rows are indexed [row][column]: row 0 column 0 is the first certificate's "Issued to", row 1
    // column 1 the second one's "Issued by".
    EXPECT_EQ(seen[0].rows[0][0], u"Alice");
    EXPECT_EQ(seen[0].rows[1][1], u"Bob");
}

TEST_F(CertSelectDialogTest, CancelAnswersNull) {
    // The cancelled dialog is still recorded in seen_choices, with its title, columns and rows.
    driver_->cancel();
    EXPECT_EQ(
        CryptUIDlgSelectCertificateFromStore(store_, nullptr, u"Pick", nullptr, 0, 0, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    EXPECT_EQ(driver_->seen_choices().at(0).title, u"Pick");
    EXPECT_EQ(driver_->seen_choices().at(0).columns.back(), u"Location");
    // The location cell of a memory-store certificate is "Memory", the name CertOpenStore gives
    // every memory store.
    EXPECT_EQ(driver_->seen_choices().at(0).rows.at(0).back(), u"Memory");
    // Nobody scripted: cancelled at once.
    EXPECT_EQ(
        CryptUIDlgSelectCertificateFromStore(store_, nullptr, nullptr, nullptr, 0, 0, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
}

}  // namespace
