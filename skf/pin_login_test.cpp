// The PIN dialog and the PIN login loop on a software USB key, answered by the
// scripted driver: what the dialog shows, a wrong PIN then the right one, and every
// way the loop ends (cancel, close box, missing device or application, a locked PIN,
// a pulled key).
#include "skf/pin_login.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/win/dialog_resources.h"
#include "platform/win/module_path.h"
#include "platform/win/scripted_driver.h"
#include "resources/dialog_scripts.h"
#include "skf/pin_dialog.h"
#include "skf/skf_test_support.h"

namespace velmora {
namespace {

using skf_test::k_test_module;
using skf_test::k_user_pin;

std::u16string pin16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string control_text(const win::scripted_driver::seen_dialog& d, int id) {
    for (const auto& c : d.controls)
        if (c.id == id) return c.text;
    return u"<none>";
}

class PinLoginTest : public skf_test::skf_fixture {
  protected:
    void SetUp() override {
        skf_fixture::SetUp();
        ASSERT_TRUE(skf_test::dialog_templates_registered());
        driver_ = std::make_shared<win::scripted_driver>();
        previous_ = win::set_dialog_driver(driver_);
        record_.csp_name = k_test_module;
    }
    void TearDown() override {
        win::set_dialog_driver(previous_);
        skf_fixture::TearDown();
    }
    std::shared_ptr<win::scripted_driver> driver_;
    std::shared_ptr<win::dialog_driver> previous_;
    cert_info record_;
};

TEST_F(PinLoginTest, WrongPinThenRightOneWithLabelAndRetriesShown) {
    make_device("DEV1", "SN0001", k_test_module, "--label 中文钥匙");
    ASSERT_NE(device("SN0001"), nullptr);
    driver_->answer({{k_pin_edit_id, u"00000000"}});
    driver_->answer({{k_pin_edit_id, pin16(k_user_pin)}});
    ASSERT_EQ(pin_login(record_, "SN0001", "APP"), RESULT_OK);
    auto seen = driver_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].caption, u"登录");
    EXPECT_EQ(control_text(seen[0], k_pin_label_id), u"中文钥匙");
    EXPECT_EQ(control_text(seen[0], k_pin_retries_id), u"8");
    EXPECT_EQ(control_text(seen[1], k_pin_retries_id), u"7")
        << "the count the key reports after the wrong PIN";
    auto verifies = journal("SKF_VerifyPIN");
    ASSERT_EQ(verifies.size(), 2u);
    EXPECT_EQ(field(verifies[1], "szPIN"), skf_test::hex(k_user_pin));
}

TEST_F(PinLoginTest, EveryOtherEndingStopsTheLoop) {
    make_device("DEV1", "SN0001");
    cli("create-app DEV1 FEW --admin-pin 12345678 --user-pin 87654321 --retries 2");
    ASSERT_NE(device("SN0001"), nullptr);
    struct ending {
        const char* name;
        std::function<void()> script;
        std::string device, application;
        result_code rc;
        size_t dialogs;
    };
    auto wrong = [this] { driver_->answer({{k_pin_edit_id, u"00000000"}}); };
    const ending endings[] = {
        {"cancel", [this] { driver_->cancel(); }, "SN0001", "APP", NTE_PERM, 1},
        {"close box", [this] { driver_->close_box(); }, "SN0001", "APP", NTE_PERM, 1},
        {"no such device", [] {}, "SN9999", "APP", NTE_PERM, 0},
        {"no such application", [] {}, "SN0001", "NOAPP", NTE_PERM, 0},
        // The key locks the PIN: the loop ends with its code, the script's third
        // answer is never asked for.
        {"locked PIN",
         [&] {
             wrong();
             wrong();
             wrong();
         },
         "SN0001", "FEW", SAR_PIN_LOCKED, 2},
        {"locked stays locked",
         [&] {
             driver_->answer({{k_pin_edit_id, pin16(k_user_pin)}});
         },
         "SN0001", "FEW", SAR_PIN_LOCKED, 1},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.name);
        auto fresh = std::make_shared<win::scripted_driver>();
        driver_ = fresh;
        win::set_dialog_driver(fresh);
        e.script();
        EXPECT_EQ(pin_login(record_, e.device, e.application), e.rc);
        EXPECT_EQ(fresh->seen().size(), e.dialogs);
    }
}

TEST_F(PinLoginTest, APulledKeyEndsTheLoginWithItsCode) {
    make_device("DEV1", "SN0001");
    ASSERT_NE(device("SN0001"), nullptr);
    ASSERT_NE(device_list().front().find_application("APP"), nullptr);
    cli("remove-device DEV1");
    driver_->answer({{k_pin_edit_id, pin16(k_user_pin)}});
    driver_->answer({{k_pin_edit_id, pin16(k_user_pin)}});
    // The device and its application are still listed, so the dialog opens once; the
    // PIN's check then opens the application on the pulled key, which fails with the
    // layer's code for an application that cannot be opened, and the loop ends with it.
    EXPECT_EQ(pin_login(record_, "SN0001", "APP"), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(driver_->seen().size(), 1u);
}

TEST_F(PinLoginTest, TheDialogReadsAtMost63Units) {
    make_device("DEV1", "SN0001");
    ASSERT_NE(device("SN0001"), nullptr);
    std::u16string typed(70, u'7');
    driver_->answer({{k_pin_edit_id, typed}});
    pin_dialog_state state;
    device_list_guard hold(device_list_lock());
    ASSERT_TRUE(show_pin_dialog(k_test_module, "SN0001", "APP", state));
    EXPECT_EQ(std::u16string(state.pin), typed.substr(0, 63));
}

// Two keys hold certificates with one subject DN: the key of the chosen one signs.
TEST_F(PinLoginTest, CertificateLoginSignsWithTheChosenRecord) {
    std::vector<test::test_cert> certs;
    for (const char* serial : {"SN0001", "SN0002"}) {
        std::string name = std::string("D") + serial;
        make_device(name, serial);
        test::test_cert_options o;
        o.subject = "/CN=Same";
        certs.push_back(test::make_test_cert(dir(), name, o));
        cli("import-key " + name + " APP C1 sign " +
            skf_test::shell_quote(certs.back().key_pem.string()));
        cli("import-cert " + name + " APP C1 sign " +
            skf_test::shell_quote(certs.back().cert_pem.string()));
    }
    std::vector<std::string> subjects;
    ASSERT_EQ(enum_provider_certificates(k_test_module, 1, subjects), RESULT_OK);
    ASSERT_EQ(skf_cert_list().size(), 2u);
    const size_t second = skf_cert_list()[0].device_name == "SN0002" ? 0 : 1;

    driver_->choose(second);
    driver_->answer({{k_pin_edit_id, pin16(k_user_pin)}});
    std::string signature;
    ASSERT_EQ(cert_login(k_test_module, "the nonce", signature), RESULT_OK);
    EXPECT_EQ(skf_current_cert().device_name, "SN0002");
    test::write_file(dir() / "nonce", "the nonce");
    test::write_file(dir() / "login.p7", signature);
    int status = 0;
    std::string out = test::run_openssl(
        "smime -verify -noverify -binary -inform DER -in " +
            skf_test::shell_quote((dir() / "login.p7").string()) + " -content " +
            skf_test::shell_quote((dir() / "nonce").string()) + " -signer " +
            skf_test::shell_quote((dir() / "signer.pem").string()) + " -out /dev/null",
        status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(test::read_file(dir() / "signer.pem"), test::read_file(certs[1].cert_pem));

    // Cancelling the choice or the PIN dialog: SAR_FAIL, nothing signed.
    driver_->cancel();
    EXPECT_EQ(cert_login(k_test_module, "n", signature), SAR_FAIL);
    driver_->choose(0);
    driver_->cancel();
    EXPECT_EQ(cert_login(k_test_module, "n", signature), SAR_FAIL);
    EXPECT_EQ(cert_login("no_such_module", "n", signature), SAR_NOTSUPPORTYETERR);
}

}  // namespace
}  // namespace velmora
