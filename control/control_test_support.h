// Shared set-up of the control's tests: a private registry and user folder per
// test, and the one loaded Velmora of the process.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "control/script_host.h"
#include "keys/keys_test_support.h"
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
class registry_fixture : public velmora::test::hives_fixture {
  protected:
    static std::vector<std::string> classes(velmora::com::hive which) {
        return velmora::com::dump_hive(which, u"Software\\Classes");
    }
};

// A user of their own (the fixture of keys/) with a machine hive of the test's and
// the English texts, and the control as a page gets it from the loaded
// library once create_control() ran (after what the test puts in place first).
class control_fixture : public keys_test::user_fixture {
  protected:
    void SetUp() override {
        user_fixture::SetUp();
        setenv("VELMORA_REGISTRY", (dir() / "machine").c_str(), 1);
        setenv("VELMORA_LANG", "1033", 1);
    }
    void TearDown() override {
        control_.reset();
        unsetenv("VELMORA_REGISTRY");
        unsetenv("VELMORA_LANG");
        user_fixture::TearDown();
    }
    // Registers the library and creates the control; a failure fails the test.
    void create_control() {
        ASSERT_EQ(velmora_library().DllRegisterServer(), 0);
        control_ = velmora_library().create();
    }
    // Calls the control's method `name` as a page's script does.
    script_result call(const std::u16string& name, std::vector<script_arg> args) {
        return script_host::call(control_.get(), name, std::move(args));
    }

    velmora::com::com_ptr<IDispatch> control_;
};

}  // namespace velmora::control::testing
