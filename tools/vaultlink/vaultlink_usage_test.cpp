// vaultlink as a person types it: --help shows the usage (what -t takes) and exits
// 0, a command line it does not understand exits 2 naming what is wrong, without
// echoing a value that may be a password, and import failures keep the Win32 code
// the service explains.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testsupport/test_support.h"

namespace {

using velmora::test::shell_quote;

class VaultlinkUsage : public ::testing::Test {
  protected:
    void SetUp() override { setenv("VELMORA_HOME", home_.path().c_str(), 1); }
    void TearDown() override { unsetenv("VELMORA_HOME"); }

    // Runs vaultlink; standard error joins the output when `with_stderr`.
    int vaultlink(const std::string& args, std::string& out, bool with_stderr = true) {
        // Its log (the crypto library's failures with a bad key file) stays in the test's
        // folder, not the current one.
        return velmora::test::run_command(
            "SERVICE_LOG=" + shell_quote((home_ / "vaultlink.log").string()) + " " +
                shell_quote((velmora::test::bin_dir() / "vaultlink").string()) + " " + args +
                (with_stderr ? "" : " 2>/dev/null"),
            out, with_stderr);
    }

    velmora::test::temp_dir home_;
};

TEST_F(VaultlinkUsage, HelpShowsWhatEachOptionTakes) {
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        std::string out;
        EXPECT_EQ(vaultlink(help, out, false), 0);
        EXPECT_NE(out.find("-t BASE64"), std::string::npos) << out;
        EXPECT_NE(out.find("the key file itself in base64"), std::string::npos) << out;
        EXPECT_NE(out.find("Exit status: 0 imported; 2 the command line"), std::string::npos)
            << out;
    }
}

TEST_F(VaultlinkUsage, ACommandLineItDoesNotUnderstandExits2AndSaysWhy) {
    struct {
        const char* name;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"nothing", "", 2, "vaultlink: -d is missing"},
        {"no key file", "-d pw", 2, "vaultlink: -t is missing"},
        {"option without its value", "-d pw -t", 2, "vaultlink: -t needs a value"},
        {"unknown option", "-x -d pw -t QUJD", 2, "vaultlink: unknown option -x"},
        {"help among other options", "-d pw --help", 2, "vaultlink: unknown option --help"},
        {"stray value, not shown", "-d pw s3cr3t -t QUJD", 2, "vaultlink: unknown argument 3"},
        {"file name for -t", "-d pw -t ./key.p12", 2, "-t takes the key file in base64"},
        {"key file that does not decode", "-d pw -t QUJD", 13, "SM2 key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(vaultlink(c.args, out), c.status) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    }
}

}  // namespace
