// Registration of the module linked into the test, with registry writes made to
// fail one after another: the failing HRESULT comes back, no half-written class key
// stays, and the caller's thread locale is restored on every path.
#include <gtest/gtest.h>

#include "control/control_test_support.h"
#include "control/velmora_module.h"
#include "platform/com/text_convert.h"

namespace velmora::control::testing {
namespace {

using velmora::com::hive;

class RegistrationFault : public registry_fixture {};

bool has_class_key(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.rfind("CLSID\\{6B2E0C41", 0) == 0) return true;
    return false;
}

TEST_F(RegistrationFault, EveryFailingWrite) {
    ASSERT_TRUE(SetThreadLocale(0x0409));
    // The clean run counts the writes.
    ASSERT_EQ(module().DllRegisterServer(), 0);
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
    ASSERT_EQ(module().DllUnregisterServer(), 0);
    ASSERT_FALSE(has_class_key(classes(hive::machine)));

    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        com::fail_registry_write(n, 5);
        HRESULT hr = module().DllRegisterServer();
        com::fail_registry_write(0, 0);
        EXPECT_EQ(GetThreadLocale(), 0x0409u) << "locale restored";
        if (hr == 0) {
            // Past the last write: everything was written.
            EXPECT_GT(n, 30u);
            break;
        }
        EXPECT_EQ(static_cast<uint32_t>(hr), 0x80070005u);
        // A class key that stays is a whole one: only the type library's step can
        // fail after it.
        int class_lines = 0;
        for (const auto& l : classes(hive::machine))
            class_lines += l.rfind("CLSID\\{6B2E0C41", 0) == 0;
        EXPECT_TRUE(class_lines == 0 || class_lines == 17)
            << class_lines << " lines of the class key";
        // DllInstall undoes a failed registration whole (from the same empty start).
        std::filesystem::remove_all(dir_ / "machine");
        com::fail_registry_write(n, 5);
        EXPECT_EQ(static_cast<uint32_t>(module().DllInstall(TRUE, nullptr)), 0x80070005u);
        com::fail_registry_write(0, 0);
        EXPECT_FALSE(has_class_key(classes(hive::machine)));
        EXPECT_EQ(GetThreadLocale(), 0x0409u);
        std::filesystem::remove_all(dir_ / "machine");
    }
    // Removal under a failing write keeps the locale too.
    ASSERT_EQ(module().DllRegisterServer(), 0);
    com::fail_registry_write(1, 5);
    EXPECT_EQ(static_cast<uint32_t>(module().DllUnregisterServer()), 0x80070005u);
    com::fail_registry_write(0, 0);
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
}

}  // namespace
}  // namespace velmora::control::testing
