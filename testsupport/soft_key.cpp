// Setting up software USB keys with the softkey command line; see soft_key.h.
#include "testsupport/soft_key.h"

#include "testsupport/test_support.h"

namespace velmora::test {

std::string softkey_command(const std::filesystem::path& dir, const std::string& module) {
    // Each part is shell-quoted, so paths with spaces survive. An empty module leaves out the
    // whole --module option, giving softkey --dir DIR.
    return shell_quote((bin_dir() / "softkey").string()) +
           (module.empty() ? "" : " --module " + shell_quote(module)) + " --dir " +
           shell_quote(dir.string());
}

std::string run_softkey(const std::filesystem::path& dir, const std::string& module,
                        const std::string& args) {
    std::string out;
    // args is appended unquoted, so its spaces split it into separate arguments. Standard error is
    // merged, so its messages appear in the failure text.
    EXPECT_EQ(run_command(softkey_command(dir, module) + " " + args, out, true), 0) << args << "\n"
                                                                                    << out;
    return out;
}

void make_soft_device(const std::filesystem::path& dir, const std::string& module,
                      const soft_device& device) {
    // Runs device, application, then one step per container. A failed step fails the test, but the
    // later steps still run. options is added only when non-empty.
    run_softkey(dir, module,
                "create-device " + device.name + " --serial " + device.serial + " --auth-key " +
                    device.auth_key_hex + (device.options.empty() ? "" : " " + device.options));
    run_softkey(dir, module,
                "create-app " + device.name + " APP --admin-pin " + device.admin_pin +
                    " --user-pin " + device.user_pin);
    for (const std::string& c : device.containers)
        run_softkey(dir, module, "create-container " + device.name + " APP " + c);
}

std::string make_import_usb_key(const std::filesystem::path& home) {
    const std::filesystem::path dir = home / "softkey" / "mtoken_gm3000";
    // The empty module makes the folder alone name the key. The empty container list replaces the
    // default C1, so no container is made.
    make_soft_device(dir, "",
                     {.name = "KEY1",
                      .serial = "SN1",
                      .auth_key_hex = "00112233445566778899AABBCCDDEEFF",
                      .admin_pin = "11111111",
                      .user_pin = "12345678",
                      .containers = {}});
    return softkey_command(dir);
}

}  // namespace velmora::test
