// Test fixture of the /skf routes: one velmora_host per test suite, started with the
// installation settings of a test installation and a software USB key folder of its
// own, reached over HTTPS with curl. Each test starts from one fresh key (device
// "DEV1", serial 5A3C0001F00D, application "APP" with container "C1") and a registry
// enumerated anew; the key is changed behind the service with the softkey command line
// and its fault table, as a second process would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testsupport/running_service.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_support.h"

namespace velmora::skf_routes_test {

using test::shell_quote;

inline constexpr char k_provider[] = "softkey_test_module";
inline constexpr char k_serial[] = "5A3C0001F00D";
inline constexpr char k_admin_pin[] = "12345678";
inline constexpr char k_user_pin[] = "87654321";
inline constexpr char k_auth_key_hex[] = "0011223344556677";
inline constexpr char k_sm2_distid[] = "1234567812345678";

// The /skf error reply of a code's text.
inline std::string skf_error(long status, const std::string& text) {
    return "{\"status\": " + std::to_string(status) + ", \"message\":\"" + text + "!\"}";
}
// Texts of the codes the tests meet (the service's message table, language 2052).
inline constexpr char k_text_not_supported[] = "不支持的服务";
inline constexpr char k_text_invalid_param[] = "无效的参数";
inline constexpr char k_text_device_removed[] = "设备已移除";
inline constexpr char k_text_pin_incorrect[] = "PIN不正确";
inline constexpr char k_text_pin_locked[] = "PIN被锁死";
inline constexpr char k_text_no_application[] = "应用不存在";
inline constexpr char k_text_no_file[] = "文件不存在";
inline constexpr char k_text_no_container[] = "容器不存在";
inline constexpr char k_text_no_device[] = "设备不存在";

class skf_routes_fixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_service({}); }
    // Starts the suite's service with `extra_env` added to its environment (made by
    // `make_env` once the suite's folder exists).
    static void start_service(const std::function<std::map<std::string, std::string>()>& make_env) {
        root_ = new test::temp_dir();
        std::string out;
        const std::string key = (*root_ / "unblock.pem").string();
        ASSERT_EQ(
            test::run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " +
                                  shell_quote(key),
                              out, true),
            0)
            << out;
        std::string point;
        ASSERT_EQ(test::run_command(
                      "openssl pkey -in " + shell_quote(key) +
                          " -pubout -outform DER | tail -c 65 | od -An -v -tx1 | tr -d ' \\n'",
                      point),
                  0);
        ASSERT_EQ(point.size(), 130u);
        std::filesystem::create_directories(key_dir());
        test::service_options options;
        options.env = {
            {"VELMORA_SOFTKEY_DIR_" + std::string(k_provider), key_dir().string()},
            {"VELMORA_SOFTKEY_DIR_mtoken_gm3000", key_dir("mtoken_gm3000").string()},
            {"VELMORA_SOFTKEY_FAULTS", faults_path().string()},
            {"VELMORA_DEVICE_ADMIN_PIN", k_admin_pin},
            {"VELMORA_DEVICE_USER_PIN", k_user_pin},
            {"VELMORA_DEVICE_AUTH_KEY", k_auth_key_hex},
            {"VELMORA_UNBLOCK_PUBLIC_KEY", point},
        };
        if (make_env) {
            for (auto& [k, v] : make_env()) options.env[k] = v;
        }
        service_ = new test::running_service(options);
        ASSERT_TRUE(service_->running());
    }
    static void TearDownTestSuite() {
        // A clean exit also means no sanitizer report in the service.
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
        delete service_;
        service_ = nullptr;
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        for (const char* module : {k_provider, "mtoken_gm3000"}) {
            std::filesystem::remove_all(key_dir(module));
            std::filesystem::create_directories(key_dir(module));
        }
        std::filesystem::remove(faults_path());
        test::make_soft_device(
            key_dir(), k_provider,
            {.serial = k_serial,
             .auth_key_hex = k_auth_key_hex,
             .admin_pin = k_admin_pin,
             .user_pin = k_user_pin,
             .options =
                 "--no-dev-auth --manufacturer Velmora --issuer Velmora-CA --label DEV1-LABEL"});
        ASSERT_EQ(
            post("/skf/enumdev", {std::string("provider=") + k_provider}),
            std::string(R"({"status": 200, "message":"success", "data": ")") + k_serial + "\"}");
    }

    static std::filesystem::path key_dir(const std::string& module = k_provider) {
        return *root_ / "keys" / module;
    }
    static std::filesystem::path faults_path() { return *root_ / "faults.txt"; }
    static std::filesystem::path scratch(const std::string& name) { return *root_ / name; }

    // Runs the softkey command line on the service's key folder of `module`.
    static std::string cli(const std::string& args, const std::string& module = k_provider) {
        return test::run_softkey(key_dir(module), module, args);
    }
    // Makes the next `count` calls of the entry point `entry` answer `code`.
    static void fault(const std::string& entry, uint32_t code, int count = 1) {
        std::ofstream out(faults_path(), std::ios::app);
        out << entry << " 0x" << std::hex << code << std::dec << " " << count << "\n";
    }

    // POSTs the form fields ("name=value", URL-encoded by curl) to `path`; the body.
    static std::string post(const std::string& path, const std::vector<std::string>& fields) {
        return service_->post(path, fields);
    }
    // The same fields as a GET query.
    static std::string get(const std::string& path, const std::vector<std::string>& fields) {
        std::string args = " -G";
        for (const auto& f : fields) args += " --data-urlencode " + shell_quote(f);
        std::string out;
        EXPECT_EQ(service_->curl(args + " " + shell_quote(service_->url(path)), out), 0) << path;
        return out;
    }
    // Sends the fields twice on one keep-alive connection: the two bodies, and whether
    // curl could reuse the connection for the second request.
    static bool connection_kept(const std::string& path, const std::vector<std::string>& fields,
                                std::string* bodies = nullptr) {
        std::string args;
        for (const auto& f : fields) args += " --data-urlencode " + shell_quote(f);
        const std::string url = shell_quote(service_->url(path));
        std::string out;
        service_->curl(args + " -w '[%{num_connects}]' " + url + " " + url, out);
        if (bodies) *bodies = out;
        return out.size() >= 6 && out.compare(out.size() - 3, 3, "[0]") == 0 &&
               out.find("[1]") != std::string::npos;
    }

    static std::string dev_fields() { return std::string("provider=") + k_provider; }
    static std::vector<std::string> dev(std::vector<std::string> more = {}) {
        std::vector<std::string> f = {std::string("provider=") + k_provider,
                                      std::string("devname=") + k_serial};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }

    inline static test::running_service* service_ = nullptr;
    inline static test::temp_dir* root_ = nullptr;
};

}  // namespace velmora::skf_routes_test
