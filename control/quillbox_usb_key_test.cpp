// The methods through the loaded library against a software USB key: its SM2
// certificate joins the list once the page names the key's provider, the PIN is
// asked for through pinentry (a scripted one here), and a failure code of the key
// reaches the script as a failure.
#include <gtest/gtest.h>

#include "control/control_test_support.h"
#include "core/codecs.h"
#include "keys/keys_test_support.h"

namespace velmora::control::testing {
namespace {

using keys_test::cert_options;
using test::shell_quote;
using test::test_key;

class QuillboxUsbKey : public control_fixture {
  protected:
    void SetUp() override {
        control_fixture::SetUp();
        // A pinentry that types the user PIN into every prompt.
        const std::string script =
            test::write_pinentry(dir() / "pinentry.sh", skf_test::k_user_pin);
        setenv("VELMORA_PINENTRY", script.c_str(), 1);
        make_device("DEV1", "S1", keys_test::k_usb_module);
        erin_ = usb_cert("DEV1", "C1", "erin", cert_options(test_key::sm2, "/CN=Erin", "0x0F"));
        create_control();
    }
    void TearDown() override {
        unsetenv("VELMORA_PINENTRY");
        control_fixture::TearDown();
    }

    test::test_cert erin_;
};

TEST_F(QuillboxUsbKey, SignWithTheKeyAndItsFailureCode) {
    std::u16string csp(keys_test::k_usb_csp,
                       keys_test::k_usb_csp + std::strlen(keys_test::k_usb_csp));
    EXPECT_EQ(call(u"SetSM2CSPList", {csp}).flag, std::optional<bool>(true));
    script_result picked = call(u"SelectCertificate", {u"", u"", u""});
    ASSERT_TRUE(picked.text) << std::hex << picked.code;
    EXPECT_EQ(*picked.text, u"CN=Erin");
    EXPECT_EQ(call(u"GetSignCertInfo", {u"certtype"}).text, std::optional<std::u16string>(u"SM2"));

    // A code of the key has its top bit clear: the script still sees a failure, and
    // the description names the key's code itself. The login's verification of the
    // PIN answers a locked PIN here.
    fault("SKF_VerifyPIN", 0x0A000025u);
    script_result failed = call(u"SignDataP1", {u"usb data", u"SGD_SM3"});
    EXPECT_TRUE(failed.exception);
    EXPECT_EQ(failed.code, E_FAIL);
    EXPECT_FALSE(failed.text);
    script_result text = call(u"GetLastErrorDesc", {});
    ASSERT_TRUE(text.text);
    EXPECT_EQ(*text.text, u"服务器内部错误(0xa000025)")
        << "neither table has a text for the key's code";

    // The key signs after the PIN typed into pinentry; openssl checks the signature.
    script_result sig = call(u"SignDataP1", {u"usb data", u"SGD_SM3"});
    ASSERT_TRUE(sig.text) << std::hex << sig.code;
    test::write_file(dir() / "sig.bin",
                     base64_decode(std::string(sig.text->begin(), sig.text->end())));
    test::write_file(dir() / "data.txt", "usb data");
    int status = 0;
    std::string pub = (dir() / "erin_pub.pem").string();
    test::run_openssl("x509 -in " + shell_quote(erin_.cert_pem.string()) + " -pubkey -noout -out " +
                          shell_quote(pub),
                      status);
    std::string out = test::run_openssl("dgst -sm3 -verify " + shell_quote(pub) +
                                            " -sigopt distid:1234567812345678 -signature " +
                                            shell_quote((dir() / "sig.bin").string()) + " " +
                                            shell_quote((dir() / "data.txt").string()),
                                        status);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace velmora::control::testing
