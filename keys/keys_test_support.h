// Test support of keys/: a user of their own per test (VELMORA_HOME with the stores
// and the software provider's containers, and software USB keys), set up with the
// platform's own tools (`certstore`, `softkey`), the certificate list emptied, and the
// scripted dialog driver installed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "keys/cert_list.h"
#include "gmext/gm_init.h"
#include "platform/win/dialog_driver.h"
#include "platform/win/scripted_driver.h"
#include "skf/skf_test_support.h"
#include "testsupport/test_certs.h"

namespace velmora::keys_test {

using skf_test::shell_quote;

inline constexpr char k_pfx_password[] = "pfx-pass-1";
inline constexpr char k_usb_module[] = "CFCA_UKEY_GMAPI";
inline constexpr char k_usb_csp[] = "CFCA FOR UKEY CSP v1.1.0";
inline constexpr char k_soft_csp[] = "Microsoft Enhanced Cryptographic Provider v1.0";

class user_fixture : public skf_test::skf_fixture {
  protected:
    void SetUp() override {
        skf_fixture::SetUp();
        ASSERT_TRUE(gmext::gm_init());
        setenv("VELMORA_HOME", (dir() / "home").c_str(), 1);
        setenv("VELMORA_TEST_PFX_PASSWORD", k_pfx_password, 1);
        reset_cert_list();
        driver_ = std::make_shared<win::scripted_driver>();
        previous_ = win::set_dialog_driver(driver_);
    }
    void TearDown() override {
        win::set_dialog_driver(previous_);
        reset_cert_list();
        skf_fixture::TearDown();
    }
    static void reset_cert_list() {
        cert_list().clear();
        set_current_cert(std::nullopt);
        sm2_module_list().clear();
    }

    /// Runs `certstore args`; the test fails when it does.
    std::string certstore(const std::string& args) {
        std::string out;
        int rc = test::run_command(
            shell_quote((test::bin_dir() / "certstore").string()) + " " + args, out, true);
        EXPECT_EQ(rc, 0) << args << "\n" << out;
        return out;
    }

    /// A certificate with its key in a PKCS#12 file (`legacy`: the 3DES/RC2 form of
    /// older tools; else OpenSSL 3's PBES2/AES form), imported into "MY" and a new
    /// container of the software provider.
    test::test_cert store_cert_with_key(const std::string& name, const test::test_cert_options& o,
                                        bool legacy, const std::string& import_options = "") {
        test::test_cert c = test::make_test_cert(dir(), name, o);
        std::string pfx = (dir() / (name + ".p12")).string();
        int status = 0;
        std::string out = test::run_openssl(
            std::string("pkcs12 -export") + (legacy ? " -legacy" : "") + " -in " +
                shell_quote(c.cert_pem.string()) + " -inkey " + shell_quote(c.key_pem.string()) +
                " -out " + shell_quote(pfx) + " -passout env:VELMORA_TEST_PFX_PASSWORD",
            status);
        EXPECT_EQ(status, 0) << out;
        certstore("import-pfx " + shell_quote(pfx) + " --password-env VELMORA_TEST_PFX_PASSWORD " +
                  import_options);
        return c;
    }

    /// A certificate without key in `store`.
    test::test_cert store_cert(const std::string& name, const test::test_cert_options& o,
                               const std::string& store = "MY") {
        test::test_cert c = test::make_test_cert(dir(), name, o);
        certstore("add --store " + store + " " + shell_quote(c.cert_der_path.string()));
        return c;
    }

    /// An SM2 (or RSA) certificate with its key in container `container` of
    /// application "APP" on the software USB key `device` of `module`.
    test::test_cert usb_cert(const std::string& device, const std::string& container,
                             const std::string& name, test::test_cert_options o,
                             const std::string& module = k_usb_module) {
        test::test_cert c = test::make_test_cert(this->dir(), name, o);
        cli("import-key " + device + " APP " + container + " sign " +
                shell_quote(c.key_pem.string()),
            module);
        cli("import-cert " + device + " APP " + container + " sign " +
                shell_quote(c.cert_pem.string()),
            module);
        return c;
    }

    static std::string der_of(const test::test_cert& c) {
        return std::string(c.der.begin(), c.der.end());
    }

    std::shared_ptr<win::scripted_driver> driver_;

  private:
    std::shared_ptr<win::dialog_driver> previous_;
};

inline test::test_cert_options cert_options(test::test_key key, const std::string& subject,
                                            const std::string& serial,
                                            const std::string& key_usage = "") {
    test::test_cert_options o;
    o.key = key;
    o.subject = subject;
    o.serial = serial;
    o.extensions = "subjectKeyIdentifier=hash";
    if (!key_usage.empty()) o.extensions += "\nkeyUsage=critical," + key_usage;
    return o;
}

}  // namespace velmora::keys_test
