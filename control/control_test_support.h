// Shared set-up of the control's tests: a private registry and user folder per
// test, and the one loaded Velmora of the process.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "control/script_host.h"
#include "platform/com/registry.h"
#include "testsupport/test_support.h"

namespace velmora::control::testing {

// The library as a browser would load it, once per process.
inline script_host& velmora_library() {
    static script_host host(velmora::test::bin_dir() / "Velmora.so");
    return host;
}

inline std::string library_path() { return (velmora::test::bin_dir() / "Velmora.so").string(); }

// Each test gets an empty user hive and machine hive of its own.
class registry_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VELMORA_HOME", (dir_ / "home").c_str(), 1);
        setenv("VELMORA_REGISTRY", (dir_ / "machine").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VELMORA_HOME");
        unsetenv("VELMORA_REGISTRY");
    }
    static std::vector<std::string> classes(velmora::com::hive which) {
        return velmora::com::dump_hive(which, u"Software\\Classes");
    }
    velmora::test::temp_dir dir_;
};

}  // namespace velmora::control::testing
