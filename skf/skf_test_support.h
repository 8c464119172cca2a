// Test support of the device layer: software USB keys in a fresh folder per test,
// set up through the `softkey` command line, the key's call journal and fault table,
// and the installation settings the layer reads (set once per test program, before
// the settings module takes its snapshot).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/codecs.h"
#include "gmext/bytes.h"
#include "gmext/sm2_keys.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/module_path.h"
#include "resources/dialog_scripts.h"
#include "skf/device_registry.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora::skf_test {

using test::bytes;
using test::shell_quote;

inline constexpr char k_test_module[] = "softkey_test_module";
inline constexpr char k_admin_pin[] = "12345678";
inline constexpr char k_user_pin[] = "87654321";
// Device authentication key as the installation gives it: 8 bytes (16 hex digits).
inline constexpr char k_auth_key_hex[] = "0011223344556677";
inline const std::string k_auth_key("\x00\x11\x22\x33\x44\x55\x66\x77", 8);

/// The SM2 key whose public point is the setting unblock_public_key.
inline gmext::ossl_ptr<EVP_PKEY>& unblock_key() {
    static gmext::ossl_ptr<EVP_PKEY> key = gmext::sm2_generate_key();
    return key;
}

/// Registers the service's dialog templates (the PIN dialog's among them) with this
/// program's module, once per process; whether they are registered.
inline bool dialog_templates_registered() {
    static const bool registered =
        win::register_module_resources(GetModuleHandleW(nullptr),
                                       resources::dialog_script("velmora_host")) == 0;
    return registered;
}

/// Sets the installation settings of the device layer for the whole test program.
class settings_environment : public ::testing::Environment {
  public:
    void SetUp() override {
        gmext::bytes point;
        ASSERT_TRUE(gmext::key_public_point(unblock_key().get(), point));
        setenv("VELMORA_DEVICE_ADMIN_PIN", k_admin_pin, 1);
        setenv("VELMORA_DEVICE_USER_PIN", k_user_pin, 1);
        setenv("VELMORA_DEVICE_AUTH_KEY", k_auth_key_hex, 1);
        setenv("VELMORA_UNBLOCK_PUBLIC_KEY", test::to_hex(point).c_str(), 1);
    }
};

inline ::testing::Environment* const k_settings_environment =
    ::testing::AddGlobalTestEnvironment(new settings_environment);

/// Every device-layer test starts with an empty registry and fresh key folders (one
/// per module), with the journal and the fault table in the test's folder.
class skf_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* m : {"mtoken_gm3000", "ShuttleCsp11_3000GM", "CFCA_UKEY_GMAPI",
                              k_test_module, "softkey_test_no_ext_ecc"}) {
            std::filesystem::create_directories(module_dir(m));
            setenv(("VELMORA_SOFTKEY_DIR_" + std::string(m)).c_str(), module_dir(m).c_str(), 1);
        }
        setenv("VELMORA_SOFTKEY_JOURNAL", journal_path().c_str(), 1);
        setenv("VELMORA_SOFTKEY_JOURNAL_SECRETS", "1", 1);
        setenv("VELMORA_SOFTKEY_FAULTS", faults_path().c_str(), 1);
        reset_registry();
    }
    void TearDown() override { reset_registry(); }

    static void reset_registry() {
        std::lock_guard<boost::recursive_mutex> hold(device_list_lock());
        for (skf_device& d : device_list()) {
            if (d.is_connected()) d.disconnect();
        }
        device_list().clear();
        skf_cert_list().clear();
        skf_current_cert() = cert_info{};
    }

    std::filesystem::path module_dir(const std::string& module) const { return dir_ / module; }
    std::filesystem::path journal_path() const { return dir_ / "journal.txt"; }
    std::filesystem::path faults_path() const { return dir_ / "faults.txt"; }
    const test::temp_dir& dir() const { return dir_; }

    /// Runs `softkey --module M --dir <M's folder> args`; the test fails when it does.
    std::string cli(const std::string& args, const std::string& module = k_test_module) {
        return test::run_softkey(module_dir(module), module, args);
    }

    /// A device with one application "APP" (the settings' PINs) and container "C1".
    /// It is a test key that manages applications without device authentication
    /// unless `extra` is "--dev-auth".
    void make_device(const std::string& name, const std::string& serial,
                     const std::string& module = k_test_module,
                     std::string extra = "--no-dev-auth") {
        if (extra == "--dev-auth") extra.clear();
        test::make_soft_device(module_dir(module), module,
                               {.name = name,
                                .serial = serial,
                                .auth_key_hex = k_auth_key_hex,
                                .admin_pin = k_admin_pin,
                                .user_pin = k_user_pin,
                                .options = extra});
    }

    /// Enumerates `module` and answers the device with that display name.
    skf_device* device(const std::string& display, const std::string& module = k_test_module) {
        std::vector<std::string> names;
        EXPECT_EQ(enumerate_devices(module, names), RESULT_OK);
        return find_device(module, display);
    }

    /// Makes the next `count` calls of `entry` answer `code`.
    void fault(const std::string& entry, uint32_t code, int count = 1) {
        std::ofstream out(faults_path(), std::ios::app);
        out << entry << " 0x" << std::hex << code << std::dec << " " << count << "\n";
    }

    /// Journal lines of `entry` since the last clear_journal.
    std::vector<std::string> journal(const std::string& entry) const {
        std::ifstream in(journal_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, entry.size() + 1, entry + " ") == 0) lines.push_back(line);
        }
        return lines;
    }
    void clear_journal() const { std::filesystem::remove(journal_path()); }

    /// Value of `field` in a journal line ("" when absent).
    static std::string field(const std::string& line, const std::string& name) {
        std::istringstream in(line);
        for (std::string token; in >> token;) {
            if (token.compare(0, name.size() + 1, name + "=") == 0)
                return token.substr(name.size() + 1);
        }
        return {};
    }

    /// The DER of a PEM key (PKCS#8) made by openssl.
    std::string pkcs8_der(const std::filesystem::path& key_pem) {
        std::filesystem::path out = dir_ / (key_pem.filename().string() + ".p8.der");
        int status = 0;
        std::string text =
            test::run_openssl("pkcs8 -topk8 -nocrypt -in " + shell_quote(key_pem.string()) +
                                  " -outform DER -out " + shell_quote(out.string()),
                              status);
        EXPECT_EQ(status, 0) << text;
        return test::read_file(out);
    }

  private:
    test::temp_dir dir_;
};

/// A device "DEV1" (serial "SER1", made by make_device) with application "APP" open,
/// the user logged in, and its container "C1"; files for the openssl command line go
/// into the test's folder.
class logged_in_fixture : public skf_fixture {
  protected:
    void SetUp() override {
        skf_fixture::SetUp();
        make_device("DEV1", "SER1");
        dev_ = device("SER1");
        ASSERT_NE(dev_, nullptr);
        app_ = dev_->find_application("APP");
        ASSERT_NE(app_, nullptr);
        ULONG retry = 0;
        ASSERT_EQ(app_->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
        c1_ = app_->find_container("C1");
        ASSERT_NE(c1_, nullptr);
    }

    /// The quoted path of `name` in the test's folder.
    std::string path(const std::string& name) const { return shell_quote((dir() / name).string()); }
    /// Writes `content` to `name` in the test's folder; its quoted path.
    std::string put(const std::string& name, const std::string& content) {
        test::write_file(dir() / name, content);
        return path(name);
    }

    skf_device* dev_ = nullptr;
    skf_application* app_ = nullptr;
    skf_container* c1_ = nullptr;
};

/// The bytes of a record as it lies in memory, for the packed structures of the
/// interface.
template <class T>
std::string bytes_of(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>, "a record of plain bytes");
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

/// The four bytes of `v`, least significant first, as the interface's records hold a ULONG.
inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

/// Lower-case hex, as the journal writes bytes.
inline std::string hex(std::string_view s) { return hex_encode_lower(s); }

/// Bytes of a hex text.
inline std::string unhex(const std::string& h) {
    bytes b = test::from_hex(h);
    return std::string(b.begin(), b.end());
}

}  // namespace velmora::skf_test
