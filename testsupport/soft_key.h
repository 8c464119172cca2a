// The software USB key as tests set it up: through its own command line (`softkey`), on
// a key folder of the test's, the way a second process changes a key behind the code
// under test.
//
//   velmora::test::soft_device d;
//   d.serial = "5E01";
//   d.auth_key_hex = "0011223344556677";
//   d.admin_pin = "12345678";
//   d.user_pin = "87654321";
//   velmora::test::make_soft_device(dir / "key", "softkey_test_module", d);
//   velmora::test::run_softkey(dir / "key", "softkey_test_module", "gen-key DEV1 APP C1 sm2");
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

// The shell command that runs the built softkey program on the key folder `dir`, with
// `--module module` unless `module` is empty (then the folder alone names the key).
// Arguments follow it.
std::string softkey_command(const std::filesystem::path& dir, const std::string& module = "");

// Runs `softkey [--module module] --dir dir args` (standard error merged); the test
// fails (not fatally) unless it exits 0, and the message names the arguments and what
// it wrote. Returns the output either way.
std::string run_softkey(const std::filesystem::path& dir, const std::string& module,
                        const std::string& args);

// One device of the software key: an application "APP" with the two PINs, and empty
// containers. Every member has a default, so that a designated initializer may leave
// any out.
struct soft_device {
    std::string name = "DEV1";
    std::string serial = "";
    std::string auth_key_hex = "";
    std::string admin_pin = "";
    std::string user_pin = "";
    // More create-device options ("--no-dev-auth", "--label L", ...).
    std::string options = "";
    std::vector<std::string> containers = {"C1"};
};

// Makes `device` in the key folder `dir` of `module` (as run_softkey: a failing step
// fails the test).
void make_soft_device(const std::filesystem::path& dir, const std::string& module,
                      const soft_device& device);

// The software USB key the import program (vaultlink) finds in the user folder `home`
// for the provider "Longmai mToken GM3000 CSP V1.1" (module mtoken_gm3000): device KEY1
// (serial SN1) with application APP, admin PIN 11111111, user PIN 12345678 and no
// container. Returns the softkey command for its folder (as softkey_command).
std::string make_import_usb_key(const std::filesystem::path& home);

}  // namespace velmora::test
