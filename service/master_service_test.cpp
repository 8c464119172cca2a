// The TLS key password of the service: read once with the key, then gone from memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win/module_path.h"
#include "service/master_service.h"
#include "testsupport/running_service.h"

namespace velmora {
namespace {

TEST(MasterService, KeyPasswordIsWipedOnceTheKeyIsLoaded) {
    namespace fs = std::filesystem;
    // The service looks for its TLS files beside the program: this test program.
    char program[260] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
    const std::string stem = "key-pass-test-" + std::to_string(::getpid());
    std::string crt = stem + ".cer", key = stem + ".pem";
    const fs::path folder = fs::path(program).parent_path();
    fs::copy_file(test::test_tls_files() / "server.cer", folder / crt);
    fs::copy_file(test::test_tls_files() / "server.pem", folder / key);

    char* const saved[] = {var_cfg_crt_file, var_cfg_key_file, var_cfg_key_pass};
    var_cfg_crt_file = crt.data();
    var_cfg_key_file = key.data();
    set_key_pass_default(test::k_test_key_pass);
    ASSERT_STREQ(service_str_config[2].default_value, test::k_test_key_pass);
    // As the framework does when it applies the table: its own copy of the default.
    const size_t length = std::strlen(test::k_test_key_pass);
    char* framework_copy = ::strdup(service_str_config[2].default_value);
    var_cfg_key_pass = framework_copy;

    master_service& service = service_instance();
    service.proc_on_init();
    ASSERT_NE(service.tls(), nullptr);
    EXPECT_TRUE(service.tls()->ready());
    // Both copies are wiped: the framework's buffer holds zeros, the row no password.
    EXPECT_EQ(std::string(framework_copy, length), std::string(length, '\0'));
    EXPECT_STREQ(service_str_config[2].default_value, "");

    service.proc_on_exit();
    std::free(framework_copy);
    var_cfg_crt_file = saved[0];
    var_cfg_key_file = saved[1];
    var_cfg_key_pass = saved[2];
    fs::remove(folder / crt);
    fs::remove(folder / key);
}

}  // namespace
}  // namespace velmora
